#include "cipher/processor.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>
#include <cstdint>

namespace {

struct CpuidRegisters {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(unsigned leaf, unsigned subleaf = 0) {
    CpuidRegisters r;
    if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) return {};
    return r;
}

bool bit(unsigned word, int position) {
    return ((word >> position) & 1u) != 0;
}

// The state components the operating system saves (XCR0): bit 1 SSE, 2 AVX,
// 5 the mask registers, 6 the upper halves of zmm0-15, 7 zmm16-31.
std::uint64_t saved_state() {
    std::uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

Processor ask_processor() {
    Processor p;
    const CpuidRegisters vendor = cpuid(0);
    // "AuthenticAMD" and "GenuineIntel", as EBX, EDX, ECX hold them.
    if (vendor.ebx == 0x68747541 && vendor.edx == 0x69746e65 && vendor.ecx == 0x444d4163)
        p.vendor = Vendor::Amd;
    else if (vendor.ebx == 0x756e6547 && vendor.edx == 0x49656e69 && vendor.ecx == 0x6c65746e)
        p.vendor = Vendor::Intel;
    const CpuidRegisters version = cpuid(1);
    // Family: bits 8-11, plus bits 20-27 when the former are all ones;
    // model: bits 4-7, with bits 16-19 in front for families 6 and 15 on.
    const int base_family = static_cast<int>((version.eax >> 8) & 0xF);
    const int base_model = static_cast<int>((version.eax >> 4) & 0xF);
    p.family = base_family == 0xF ? base_family + static_cast<int>((version.eax >> 20) & 0xFF)
                                  : base_family;
    p.model = base_family == 0x6 || base_family == 0xF
                  ? (static_cast<int>((version.eax >> 16) & 0xF) << 4) + base_model
                  : base_model;
    if (vendor.eax < 7 || !bit(version.ecx, 27)) return p;  // no leaf 7, or no XGETBV
    const std::uint64_t state = saved_state();
    const bool avx_state = (state & 0x6) == 0x6;
    const bool avx512_state = avx_state && (state & 0xE0) == 0xE0;
    const CpuidRegisters features = cpuid(7);
    p.avx2 = avx_state && bit(version.ecx, 28) && bit(features.ebx, 5);
    const bool avx512f = bit(features.ebx, 16);
    p.avx512_registers = avx512_state && avx512f;
    p.avx512 = p.avx512_registers && p.avx2 && bit(features.ebx, 30) /* BW */ &&
               bit(features.ebx, 31) /* VL */ && bit(features.ecx, 1) /* VBMI */ &&
               bit(features.ecx, 8) /* GFNI */ && bit(features.ecx, 11) /* VNNI */ &&
               bit(features.ecx, 12) /* BITALG */ && bit(features.ecx, 14) /* VPOPCNTDQ */;
    return p;
}

}  // namespace

const Processor& this_processor() {
    static const Processor processor = ask_processor();
    return processor;
}

#else

const Processor& this_processor() {
    static const Processor processor;
    return processor;
}

#endif
