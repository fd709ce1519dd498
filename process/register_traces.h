#pragma once
// Clearing what an operation on a secret leaves outside memory the program
// names: the vector registers and the general ones a call may change, and a
// region of the stack below the caller's frame.
//
// Why: the C library's string functions (strlen, strcmp, memcpy, memset's
// neighbours) leave a key's bytes in vector registers, up to the AVX-512
// ones, and nothing the program does afterwards need overwrite them. The
// dynamic linker's lazy binding then saves every vector register on the
// stack (_dl_runtime_resolve_xsavec) at the first call through a library's
// own PLT, and the key's bytes stay in that stack memory. Linking the
// program with -z now binds only the program's own calls at start: the
// dynamic linker honours BIND_NOW per object, and libc.so.6 and
// libstdc++.so.6 are built without it, so their calls to each other (and to
// their own ifunc'd string functions) are still bound lazily, each at its
// first use. LD_BIND_NOW binds them all at start, but the dynamic linker
// reads it only before main: setting it in the running process changes
// nothing. So the registers are cleared after each operation on the key.

// Zeroes the vector registers the processor has (xmm/ymm 0-15, and 16-31
// with AVX-512), the call-clobbered general registers, and 16 KiB of stack
// below the caller. Async-signal-safe: no locks, no allocation.
void clear_register_traces();
