#include "cipher/engine.h"
#include "cipher/fast_state.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <array>
#include <cstring>
#include <immintrin.h>
#include <utility>

#define KVT_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int max_vectors = 16;

KVT_AVX2 inline std::uint32_t lane_total(__m256i sums) {
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
}

// Adds the M vectors pairwise, so that the sum's latency grows with log M.
template <int M>
KVT_AVX2 inline __m256i tree_total(__m256i* sums) {
    for (int width = 1; width < M; width *= 2)
        for (int j = 0; j + width < M; j += 2 * width) sums[j] = _mm256_add_epi64(sums[j], sums[j + width]);
    return sums[0];
}

// Bytes 1 to 32 of the pair (low, high): the right-hand neighbours of low.
KVT_AVX2 inline __m256i neighbours(__m256i low, __m256i high) {
    __m256i middle = _mm256_permute2x128_si256(low, high, 0x21);
    return _mm256_alignr_epi8(middle, low, 1);
}

// The key and its shifted copy live in M vectors of 32 bytes; the last one
// holds the tail at position n and zeros behind it, and its bytes from n on
// are masked out of every sum.
template <int M, bool encrypt>
KVT_AVX2 void run_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    __m256i key[M], shifted[M];
    for (int j = 0; j < M; ++j) {
        key[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.key) + j);
        shifted[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.shifted) + j);
    }
    alignas(32) std::uint8_t keep_bytes[32] = {};
    alignas(32) std::uint8_t tail_bytes[32] = {};
    const int last_start = 32 * (M - 1);
    for (int i = 0; i < 32; ++i) keep_bytes[i] = last_start + i < s.n ? 0xFF : 0x00;
    tail_bytes[s.n - last_start] = s.tail;
    const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep_bytes));
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail_bytes));
    const __m256i even = _mm256_set1_epi16(0x00FF);
    const __m256i zero = _mm256_setzero_si256();
    const std::int32_t sign_offset = 128 * s.n;

    std::uint8_t base = s.base, last_prefix = s.last_prefix;
    std::int32_t signed_sum = s.signed_sum;
    const std::uint8_t tail_byte = s.tail;
    // The feedback sum stays in a vector register: its low byte spread over a
    // vector is what the next steps need, so the chain from one byte to the
    // next never passes through a general register in decryption, and only
    // for the key value in encryption.
    __m128i feedback = _mm_cvtsi32_si128(static_cast<int>(s.feedback));
    __m256i fill_even = _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(s.even_fill)), even);
    __m256i base_prefix = _mm256_set1_epi8(static_cast<char>(base ^ last_prefix));
    const __m256i tail_spread = _mm256_set1_epi8(static_cast<char>(tail_byte));
    const __m256i sign_bits = _mm256_set1_epi8(static_cast<char>(0x80));
    std::uint8_t f = static_cast<std::uint8_t>(s.even_fill);

    // Up to 63 working bytes the key value comes from a table (16 KiB).
    const std::uint8_t* value_of = s.n <= 63 ? key_value_table(s.n) : nullptr;
    for (std::size_t t = 0; t < length; ++t) {
        const std::uint8_t in = bytes[t];
        std::uint8_t v = value_of ? value_of[signed_sum + sign_offset] : key_value_byte(signed_sum, s);
        // With y = base ^ q the values added to the feedback sum are
        // y ^ shifted[i] ^ (f at even i).
        __m256i terms;
        if (encrypt) {
            std::uint8_t q = in ^ v;
            bytes[t] = q ^ last_prefix;
            terms = _mm256_xor_si256(_mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(base ^ in)), fill_even),
                                     _mm256_set1_epi8(static_cast<char>(v)));
        } else {
            std::uint8_t q = in ^ last_prefix;
            bytes[t] = q ^ v;
            terms = _mm256_xor_si256(_mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(in)), base_prefix),
                                     fill_even);
        }
        __m256i sums[M];
        for (int j = 0; j < M; ++j) {
            __m256i x = _mm256_xor_si256(shifted[j], terms);
            if (j == M - 1) x = _mm256_and_si256(x, keep);
            sums[j] = _mm256_sad_epu8(x, zero);
        }
        __m256i all = tree_total<M>(sums);
        __m128i half = _mm_add_epi64(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
        feedback = _mm_add_epi32(feedback, _mm_add_epi64(half, _mm_unpackhi_epi64(half, half)));
        const __m256i fill = _mm256_broadcastb_epi8(feedback);

        // Update: K[i] ^ K[i + 1] ^ f, and the signed sum of the result.
        const __m256i fill_signed = _mm256_xor_si256(fill, sign_bits);
        std::uint8_t first = static_cast<std::uint8_t>(_mm256_cvtsi256_si32(key[0]));
        __m256i key_sums[M];
        for (int j = 0; j < M; ++j) {
            __m256i next = neighbours(key[j], j + 1 < M ? key[j + 1] : zero);
            __m256i pair = _mm256_xor_si256(key[j], next);
            __m256i signed_bytes = _mm256_xor_si256(pair, fill_signed);
            __m256i updated = _mm256_xor_si256(pair, fill);
            if (j == M - 1) {
                signed_bytes = _mm256_and_si256(signed_bytes, keep);
                updated = _mm256_or_si256(_mm256_and_si256(updated, keep), tail);
            }
            key_sums[j] = _mm256_sad_epu8(signed_bytes, zero);
            shifted[j] = next;
            key[j] = updated;
        }
        signed_sum = static_cast<std::int32_t>(lane_total(tree_total<M>(key_sums))) - sign_offset;
        f = static_cast<std::uint8_t>(_mm_cvtsi128_si32(feedback));
        base = first;
        last_prefix = first ^ tail_byte ^ f;
        fill_even = _mm256_and_si256(fill, even);
        base_prefix = _mm256_xor_si256(tail_spread, fill);
    }

    for (int j = 0; j < M; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.key) + j, key[j]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.shifted) + j, shifted[j]);
    }
    s.base = base;
    s.even_fill = f;
    s.last_prefix = last_prefix;
    s.signed_sum = signed_sum;
    s.feedback = static_cast<std::uint32_t>(_mm_cvtsi128_si32(feedback));
}

// Long keys: the key lives in two buffers used in turn, the current key and
// the one before it; a load one byte further on gives the right-hand
// neighbours, and four accumulators keep the sums short.
template <int M, bool encrypt>
KVT_AVX2 void run_long_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    alignas(32) std::uint8_t buffers[2][fast_key_room + 32];
    std::uint8_t* current = buffers[0];
    std::uint8_t* previous = buffers[1];
    std::memcpy(current, s.key, fast_key_room);
    // previous + 1 holds what the sums of the next byte read: s.shifted.
    std::memset(previous, 0, fast_key_room + 32);
    std::memcpy(previous + 1, s.shifted, fast_key_room - 1);

    alignas(32) std::uint8_t keep_bytes[32] = {};
    alignas(32) std::uint8_t tail_bytes[32] = {};
    const int last_start = 32 * (M - 1);
    for (int i = 0; i < 32; ++i) keep_bytes[i] = last_start + i < s.n ? 0xFF : 0x00;
    tail_bytes[s.n - last_start] = s.tail;
    const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep_bytes));
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail_bytes));
    const __m256i even = _mm256_set1_epi16(0x00FF);
    const __m256i zero = _mm256_setzero_si256();
    const std::int32_t sign_offset = 128 * s.n;

    std::uint8_t base = s.base, last_prefix = s.last_prefix;
    std::int32_t signed_sum = s.signed_sum;
    const std::uint8_t tail_byte = s.tail;
    __m128i feedback = _mm_cvtsi32_si128(static_cast<int>(s.feedback));
    __m256i fill_even = _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(s.even_fill)), even);
    __m256i base_prefix = _mm256_set1_epi8(static_cast<char>(base ^ last_prefix));
    const __m256i tail_spread = _mm256_set1_epi8(static_cast<char>(tail_byte));
    const __m256i sign_bits = _mm256_set1_epi8(static_cast<char>(0x80));
    std::uint8_t f = static_cast<std::uint8_t>(s.even_fill);

    for (std::size_t t = 0; t < length; ++t) {
        const std::uint8_t in = bytes[t];
        std::uint8_t v = key_value_byte(signed_sum, s);
        __m256i terms;
        if (encrypt) {
            std::uint8_t q = in ^ v;
            bytes[t] = q ^ last_prefix;
            terms = _mm256_xor_si256(_mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(base ^ in)), fill_even),
                                     _mm256_set1_epi8(static_cast<char>(v)));
        } else {
            std::uint8_t q = in ^ last_prefix;
            bytes[t] = q ^ v;
            terms = _mm256_xor_si256(_mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(in)), base_prefix),
                                     fill_even);
        }

        __m256i sums[4] = {zero, zero, zero, zero};
        for (int j = 0; j < M; ++j) {
            __m256i x = _mm256_xor_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + 32 * j + 1)), terms);
            if (j == M - 1) x = _mm256_and_si256(x, keep);
            sums[j & 3] = _mm256_add_epi64(sums[j & 3], _mm256_sad_epu8(x, zero));
        }
        __m256i all = _mm256_add_epi64(_mm256_add_epi64(sums[0], sums[1]), _mm256_add_epi64(sums[2], sums[3]));
        __m128i half = _mm_add_epi64(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
        feedback = _mm_add_epi32(feedback, _mm_add_epi64(half, _mm_unpackhi_epi64(half, half)));
        const __m256i fill = _mm256_broadcastb_epi8(feedback);
        const __m256i fill_signed = _mm256_xor_si256(fill, sign_bits);

        std::uint8_t first = current[0];
        __m256i key_sums[4] = {zero, zero, zero, zero};
        for (int j = 0; j < M; ++j) {
            __m256i key = _mm256_load_si256(reinterpret_cast<const __m256i*>(current + 32 * j));
            __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(current + 32 * j + 1));
            __m256i pair = _mm256_xor_si256(key, next);
            __m256i signed_bytes = _mm256_xor_si256(pair, fill_signed);
            __m256i updated = _mm256_xor_si256(pair, fill);
            if (j == M - 1) {
                signed_bytes = _mm256_and_si256(signed_bytes, keep);
                updated = _mm256_or_si256(_mm256_and_si256(updated, keep), tail);
            }
            key_sums[j & 3] = _mm256_add_epi64(key_sums[j & 3], _mm256_sad_epu8(signed_bytes, zero));
            _mm256_store_si256(reinterpret_cast<__m256i*>(previous + 32 * j), updated);
        }
        signed_sum = static_cast<std::int32_t>(lane_total(_mm256_add_epi64(
                         _mm256_add_epi64(key_sums[0], key_sums[1]), _mm256_add_epi64(key_sums[2], key_sums[3])))) -
                     sign_offset;
        f = static_cast<std::uint8_t>(_mm_cvtsi128_si32(feedback));
        base = first;
        last_prefix = first ^ tail_byte ^ f;
        fill_even = _mm256_and_si256(fill, even);
        base_prefix = _mm256_xor_si256(tail_spread, fill);
        std::swap(current, previous);
    }

    std::memcpy(s.key, current, fast_key_room);
    std::memcpy(s.shifted, previous + 1, fast_key_room - 1);
    s.base = base;
    s.even_fill = f;
    s.last_prefix = last_prefix;
    s.signed_sum = signed_sum;
    s.feedback = static_cast<std::uint32_t>(_mm_cvtsi128_si32(feedback));
}

using Span = void (*)(FastKeyState&, std::uint8_t*, std::size_t);

constexpr int longest_in_registers = 4;

template <int M, bool encrypt>
constexpr Span span_for() {
    if constexpr (M <= longest_in_registers) return run_span<M, encrypt>;
    else return run_long_span<M, encrypt>;
}

template <bool encrypt, int... m>
constexpr std::array<Span, sizeof...(m)> span_table(std::integer_sequence<int, m...>) {
    return {span_for<m + 1, encrypt>()...};
}

}  // namespace

void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    // The word engine has the shorter chain for short keys in encryption, and
    // for the shortest in decryption.
    if ((mode == CipherMode::Encrypt || key.length <= 7) &&
        transform_chunk_words(key, counters, mode, bytes, count, on_byte))
        return;
    static constexpr auto encrypt_spans = span_table<true>(std::make_integer_sequence<int, max_vectors>{});
    static constexpr auto decrypt_spans = span_table<false>(std::make_integer_sequence<int, max_vectors>{});
    FastKeyState state;
    load_fast_state(state, key);
    // The tail at position n must lie inside the vectors.
    int vectors = (state.n + 1 + 31) / 32;
    Span span = (mode == CipherMode::Encrypt ? encrypt_spans : decrypt_spans)[vectors - 1];
    run_in_spans(counters, bytes, count, on_byte,
                 [&state, span](std::uint8_t* b, std::size_t l) { span(state, b, l); });
    store_fast_state(state, key, count);
}

bool avx2_supported() { return __builtin_cpu_supports("avx2"); }

#else

void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    transform_chunk_portable(key, counters, mode, bytes, count, on_byte);
}

bool avx2_supported() { return false; }

#endif
