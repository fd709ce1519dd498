#include "cipher/engine.h"
#include "cipher/fast_state.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <array>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <utility>

#define KVT_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int max_vectors = 16;
constexpr std::ptrdiff_t vector_bytes = 32;

// The four 64-bit lanes added, in the low lane of a 128-bit vector.
KVT_AVX2 inline __m128i fold_lanes(__m256i sums) {
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
}

KVT_AVX2 inline std::uint32_t lane_total(__m256i sums) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(fold_lanes(sums)));
}

// Adds the M vectors pairwise, so that the sum's latency grows with log M.
template <int M>
KVT_AVX2 inline __m256i tree_total(__m256i* sums) {
    for (int width = 1; width < M; width *= 2)
        for (int j = 0; j + width < M; j += 2 * width)
            sums[j] = _mm256_add_epi64(sums[j], sums[j + width]);
    return sums[0];
}

// Bytes 1 to 32 of the pair (low, high): the right-hand neighbours of low.
KVT_AVX2 inline __m256i neighbours(__m256i low, __m256i high) {
    __m256i middle = _mm256_permute2x128_si256(low, high, 0x21);
    return _mm256_alignr_epi8(middle, low, 1);
}

// What both kinds of span keep from byte to byte besides the key itself.
// The feedback sum stays in a vector register: its low byte spread over a
// vector is what the next steps need, so the chain from one byte to the next
// never passes through a general register in decryption, and only for the key
// value in encryption.
struct SpanState {
    __m256i keep;         // 0xFF for the last vector's bytes below n
    __m256i tail;         // the tail byte at its place in the last vector
    __m256i tail_spread;  // the tail byte in every byte
    __m256i fill_even;    // f in the even bytes
    __m256i base_prefix;  // base ^ last_prefix in every byte
    __m128i feedback;
    std::int32_t signed_sum;
    std::int32_t sign_offset;
    std::uint8_t base, last_prefix, f, tail_byte;
};

template <int M>
KVT_AVX2 SpanState start_span(const FastKeyState& s) {
    alignas(32) std::uint8_t keep_bytes[32] = {};
    alignas(32) std::uint8_t tail_bytes[32] = {};
    const int last_start = 32 * (M - 1);
    for (int i = 0; i < 32; ++i) keep_bytes[i] = last_start + i < s.n ? 0xFF : 0x00;
    tail_bytes[s.n - last_start] = s.tail;
    SpanState state;
    state.keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep_bytes));
    state.tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail_bytes));
    state.tail_spread = _mm256_set1_epi8(static_cast<char>(s.tail));
    state.fill_even = _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(s.even_fill)),
                                       _mm256_set1_epi16(0x00FF));
    state.base_prefix = _mm256_set1_epi8(static_cast<char>(s.base ^ s.last_prefix));
    state.feedback = _mm_cvtsi32_si128(static_cast<int>(s.feedback));
    state.signed_sum = s.signed_sum;
    state.sign_offset = 128 * s.n;
    state.base = s.base;
    state.last_prefix = s.last_prefix;
    state.f = s.even_fill;
    state.tail_byte = s.tail;
    return state;
}

KVT_AVX2 inline void end_span(const SpanState& state, FastKeyState& s) {
    s.base = state.base;
    s.even_fill = state.f;
    s.last_prefix = state.last_prefix;
    s.signed_sum = state.signed_sum;
    s.feedback = static_cast<std::uint32_t>(_mm_cvtsi128_si32(state.feedback));
}

// Transforms *byte with the key value's low byte v and gives the terms that
// the shifted key is XORed with for the feedback sum: base ^ q everywhere and
// f in the even bytes. In encryption v is spread on its own, so that the rest
// is ready before it.
template <bool encrypt>
KVT_AVX2 inline __m256i transform_and_terms(std::uint8_t* byte, std::uint8_t v,
                                            const SpanState& state) {
    const std::uint8_t in = *byte;
    if (encrypt) {
        *byte = in ^ v ^ state.last_prefix;
        return _mm256_xor_si256(
            _mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(state.base ^ in)), state.fill_even),
            _mm256_set1_epi8(static_cast<char>(v)));
    }
    *byte = in ^ state.last_prefix ^ v;
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(in)), state.base_prefix),
        state.fill_even);
}

// Adds the feedback values' sums and gives the new f in every byte.
KVT_AVX2 inline __m256i add_feedback(SpanState& state, __m256i sums) {
    state.feedback = _mm_add_epi32(state.feedback, fold_lanes(sums));
    return _mm256_broadcastb_epi8(state.feedback);
}

// After the update: first is K[0] of the key before it.
KVT_AVX2 inline void next_byte(SpanState& state, std::uint8_t first, __m256i fill,
                               std::uint32_t key_total) {
    state.signed_sum = static_cast<std::int32_t>(key_total) - state.sign_offset;
    state.f = static_cast<std::uint8_t>(_mm_cvtsi128_si32(state.feedback));
    state.base = first;
    state.last_prefix = first ^ state.tail_byte ^ state.f;
    state.fill_even = _mm256_and_si256(fill, _mm256_set1_epi16(0x00FF));
    state.base_prefix = _mm256_xor_si256(state.tail_spread, fill);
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
    SpanState state = start_span<M>(s);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sign_bits = _mm256_set1_epi8(static_cast<char>(0x80));
    const Divisor divisor = divisor_of(s);
    // Up to 63 working bytes the key value comes from a table (16 KiB).
    const std::uint8_t* value_of = s.n <= 63 ? key_value_table(s.n) : nullptr;

    for (std::size_t t = 0; t < length; ++t) {
        std::uint8_t v = value_of ? value_of[state.signed_sum + state.sign_offset]
                                  : key_value_byte(state.signed_sum, divisor);
        const __m256i terms = transform_and_terms<encrypt>(bytes + t, v, state);
        __m256i sums[M];
        for (int j = 0; j < M; ++j) {
            __m256i x = _mm256_xor_si256(shifted[j], terms);
            if (j == M - 1) x = _mm256_and_si256(x, state.keep);
            sums[j] = _mm256_sad_epu8(x, zero);
        }
        const __m256i fill = add_feedback(state, tree_total<M>(sums));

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
                signed_bytes = _mm256_and_si256(signed_bytes, state.keep);
                updated = _mm256_or_si256(_mm256_and_si256(updated, state.keep), state.tail);
            }
            key_sums[j] = _mm256_sad_epu8(signed_bytes, zero);
            shifted[j] = next;
            key[j] = updated;
        }
        next_byte(state, first, fill, lane_total(tree_total<M>(key_sums)));
    }

    for (int j = 0; j < M; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.key) + j, key[j]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.shifted) + j, shifted[j]);
    }
    end_span(state, s);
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
    SpanState state = start_span<M>(s);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sign_bits = _mm256_set1_epi8(static_cast<char>(0x80));
    const Divisor divisor = divisor_of(s);

    for (std::size_t t = 0; t < length; ++t) {
        const __m256i terms = transform_and_terms<encrypt>(
            bytes + t, key_value_byte(state.signed_sum, divisor), state);
        __m256i sums[4] = {zero, zero, zero, zero};
        for (int j = 0; j < M; ++j) {
            __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                             previous + vector_bytes * j + 1)),
                                         terms);
            if (j == M - 1) x = _mm256_and_si256(x, state.keep);
            sums[j & 3] = _mm256_add_epi64(sums[j & 3], _mm256_sad_epu8(x, zero));
        }
        const __m256i fill =
            add_feedback(state, _mm256_add_epi64(_mm256_add_epi64(sums[0], sums[1]),
                                                 _mm256_add_epi64(sums[2], sums[3])));
        const __m256i fill_signed = _mm256_xor_si256(fill, sign_bits);

        std::uint8_t first = current[0];
        __m256i key_sums[4] = {zero, zero, zero, zero};
        for (int j = 0; j < M; ++j) {
            __m256i key =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(current + vector_bytes * j));
            __m256i next = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(current + vector_bytes * j + 1));
            __m256i pair = _mm256_xor_si256(key, next);
            __m256i signed_bytes = _mm256_xor_si256(pair, fill_signed);
            __m256i updated = _mm256_xor_si256(pair, fill);
            if (j == M - 1) {
                signed_bytes = _mm256_and_si256(signed_bytes, state.keep);
                updated = _mm256_or_si256(_mm256_and_si256(updated, state.keep), state.tail);
            }
            key_sums[j & 3] =
                _mm256_add_epi64(key_sums[j & 3], _mm256_sad_epu8(signed_bytes, zero));
            _mm256_store_si256(reinterpret_cast<__m256i*>(previous + vector_bytes * j), updated);
        }
        next_byte(state, first, fill,
                  lane_total(_mm256_add_epi64(_mm256_add_epi64(key_sums[0], key_sums[1]),
                                              _mm256_add_epi64(key_sums[2], key_sums[3]))));
        std::swap(current, previous);
    }

    std::memcpy(s.key, current, fast_key_room);
    std::memcpy(s.shifted, previous + 1, fast_key_room - 1);
    end_span(state, s);
}

using Span = void (*)(FastKeyState&, std::uint8_t*, std::size_t);

constexpr int longest_in_registers = 4;

template <int M, bool encrypt>
constexpr Span span_for() {
    if constexpr (M <= longest_in_registers)
        return run_span<M, encrypt>;
    else
        return run_long_span<M, encrypt>;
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
    static constexpr auto encrypt_spans =
        span_table<true>(std::make_integer_sequence<int, max_vectors>{});
    static constexpr auto decrypt_spans =
        span_table<false>(std::make_integer_sequence<int, max_vectors>{});
    FastKeyState state;
    load_fast_state(state, key);
    // The tail at position n must lie inside the vectors.
    int vectors = (state.n + 1 + 31) / 32;
    Span span = (mode == CipherMode::Encrypt ? encrypt_spans : decrypt_spans)[vectors - 1];
    run_in_spans(counters, bytes, count, on_byte,
                 [&state, span](std::uint8_t* b, std::size_t l) { span(state, b, l); });
    store_fast_state(state, key, count);
}

bool avx2_supported() {
    return __builtin_cpu_supports("avx2");
}

#else

void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    transform_chunk_portable(key, counters, mode, bytes, count, on_byte);
}

bool avx2_supported() {
    return false;
}

#endif
