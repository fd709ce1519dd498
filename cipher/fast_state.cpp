#include "cipher/fast_state.h"
#include "cipher/processor.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KVT_X86_64 1
#endif

void load_fast_state(FastKeyState& state, const RunningKey& key) {
    state.n = key.length;
    std::memset(state.key, 0, sizeof state.key);
    std::memset(state.shifted, 0, sizeof state.shifted);
    std::memcpy(state.key, key.key_bytes, static_cast<std::size_t>(state.n) + 1);
    state.tail = key.key_bytes[state.n];
    // At the start the prefix XOR is computed once and held in shifted itself.
    std::uint8_t prefix = 0;
    std::int32_t sum = 0;
    for (int i = 0; i < state.n; ++i) {
        prefix ^= state.key[i];
        state.shifted[i] = prefix;
        sum += static_cast<std::int8_t>(state.key[i]);
    }
    state.base = 0;
    state.even_fill = 0;
    state.last_prefix = prefix;
    state.signed_sum = sum;
    state.feedback = key.feedback;
}

void store_fast_state(FastKeyState& state, RunningKey& key, std::uint64_t bytes_done) {
    std::memcpy(key.key_bytes, state.key, static_cast<std::size_t>(state.n));
    key.feedback = state.feedback;
    key.updates += bytes_done;
    explicit_bzero(&state, sizeof state);
}

const std::uint8_t* key_value_table(int n) {
    static std::uint8_t table[255 * 511 + 1];
    static int built_for = 0;
    if (built_for != n) {
        const Divisor divisor = divisor_for(n);
        for (int total = 0; total <= 255 * n; ++total)
            table[total] = key_value_byte(total - 128 * n, divisor);
        built_for = n;
    }
    return table;
}

const std::uint64_t* spread_key_value_table(int n) {
    static std::uint64_t table[255 * 15 + 1];
    static int built_for = 0;
    if (n > 15) return nullptr;
    if (built_for != n) {
        const std::uint8_t* values = key_value_table(n);
        for (int total = 0; total <= 255 * n; ++total)
            table[total] = 0x0101010101010101ull * values[total];
        built_for = n;
    }
    return table;
}

namespace {

// Deeper than the frames of any engine's pass: the long-key span's three
// buffers (1.5 KiB) and spilled vectors, the state below it (1.1 KiB), and
// the progress callback's frames, many times over.
constexpr std::size_t stack_to_clear = 16384;

[[gnu::noinline]] void clear_stack_below() {
    unsigned char region[stack_to_clear];
    explicit_bzero(region, sizeof region);
}

#ifdef KVT_X86_64

[[gnu::noinline]] void clear_sse_registers() {
    __asm__ volatile(
        "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\t"
        "xorps %%xmm3, %%xmm3\n\txorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\t"
        "xorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7\n\txorps %%xmm8, %%xmm8\n\t"
        "xorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
        "xorps %%xmm12, %%xmm12\n\txorps %%xmm13, %%xmm13\n\txorps %%xmm14, %%xmm14\n\t"
        "xorps %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// All of ymm0 to ymm15 (and of zmm0 to zmm15 where there are such:
// vzeroall clears them whole).
__attribute__((target("avx"), noinline)) void clear_avx_registers() {
    _mm256_zeroall();
}

// The 16 more vector registers of AVX-512, which the C library's string
// functions use where they are (a copy of the key through memcpy passes
// there), and the mask registers k0 to k7, in which the AVX-512 engine
// holds bits of the key. A 16-bit mask write clears the whole mask
// register.
__attribute__((target("avx512f"), noinline)) void clear_avx512_registers() {
    __asm__ volatile(
        "kxorw %%k0, %%k0, %%k0\n\tkxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\t"
        "kxorw %%k3, %%k3, %%k3\n\tkxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\t"
        "kxorw %%k6, %%k6, %%k6\n\tkxorw %%k7, %%k7, %%k7"
        :
        :
        : "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7");
    __asm__ volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
        :
        :
        : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
          "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

struct VectorRegisters {
    bool avx;
    bool avx512;
};

void clear_registers() {
    static const VectorRegisters present = {__builtin_cpu_supports("avx") != 0,
                                            this_processor().avx512_registers};
    if (present.avx512) clear_avx512_registers();
    if (present.avx)
        clear_avx_registers();
    else
        clear_sse_registers();
    // The general registers that a call may change: the word path keeps the
    // key in them.
    __asm__ volatile(
        "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\t"
        "xorl %%esi, %%esi\n\txorl %%edi, %%edi\n\txorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\txorl %%r11d, %%r11d"
        :
        :
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
}

#else

void clear_registers() {}

#endif

}  // namespace

void clear_engine_traces() {
    clear_stack_below();
    clear_registers();
}
