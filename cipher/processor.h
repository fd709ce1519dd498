#pragma once
// What the processor the program runs on offers the engines: its vendor and
// family (by which the measured engine choices are looked up) and whether
// it and the operating system run AVX2 and the AVX-512 the engines use.

enum class Vendor { Other, Amd, Intel };

struct Processor {
    Vendor vendor = Vendor::Other;
    int family = 0;  // the family as CPUID gives it, extended family added
    int model = 0;   // likewise, extended model included
    bool avx2 = false;
    // AVX-512 F, BW, VL, VBMI, VNNI, BITALG, VPOPCNTDQ and GFNI, with the operating
    // system saving the mask registers and all 32 zmm registers (XGETBV).
    bool avx512 = false;
    // AVX-512 F with that state saved: the registers exist and are in use
    // by the C library, so the key-trace clearing must reach them.
    bool avx512_registers = false;
};

// Asked once; all false on a build for anything but x86-64.
const Processor& this_processor();
