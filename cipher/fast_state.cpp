#include "cipher/fast_state.h"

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

// All of ymm0 to ymm15 (and of zmm0 to zmm15 where there are such).
__attribute__((target("avx"), noinline)) void clear_avx_registers() {
    _mm256_zeroall();
}

// The 16 more vector registers of AVX-512, which the C library's string
// functions use where they are (a copy of the key through memcpy passes
// there). A 128-bit write clears the whole register.
__attribute__((target("avx512f,avx512vl"), noinline)) void clear_avx512_registers() {
    __asm__ volatile(
        "vpxord %%xmm16, %%xmm16, %%xmm16\n\tvpxord %%xmm17, %%xmm17, %%xmm17\n\t"
        "vpxord %%xmm18, %%xmm18, %%xmm18\n\tvpxord %%xmm19, %%xmm19, %%xmm19\n\t"
        "vpxord %%xmm20, %%xmm20, %%xmm20\n\tvpxord %%xmm21, %%xmm21, %%xmm21\n\t"
        "vpxord %%xmm22, %%xmm22, %%xmm22\n\tvpxord %%xmm23, %%xmm23, %%xmm23\n\t"
        "vpxord %%xmm24, %%xmm24, %%xmm24\n\tvpxord %%xmm25, %%xmm25, %%xmm25\n\t"
        "vpxord %%xmm26, %%xmm26, %%xmm26\n\tvpxord %%xmm27, %%xmm27, %%xmm27\n\t"
        "vpxord %%xmm28, %%xmm28, %%xmm28\n\tvpxord %%xmm29, %%xmm29, %%xmm29\n\t"
        "vpxord %%xmm30, %%xmm30, %%xmm30\n\tvpxord %%xmm31, %%xmm31, %%xmm31"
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
    static const VectorRegisters present = {
        __builtin_cpu_supports("avx") != 0,
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0};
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
