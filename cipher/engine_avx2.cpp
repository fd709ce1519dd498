// A fast engine: before and after any change here, run the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// (compare its ratios; the MB/s of this machine drift from run to run), the
// engine tests
//   ctest --test-dir build -R 'FastEngines|FastState|FileRun' --output-on-failure
// and the fuzz targets, which check every engine against the reference one
//   CXX=clang++ cmake -S . -B build-fuzz -DKVT_FUZZ=ON
//   cmake --build build-fuzz --target dialogue_fuzz key_run_fuzz && .ci/fuzz build-fuzz 60
//
// The AVX2 engine: keys of up to 127 working bytes in 128-bit registers
// (run_narrow_span), longer ones in three buffers of 256-bit vectors
// (run_long_span). Tuned on an AMD EPYC of the Zen 3 family (family 25):
// the latencies, the choice of 128 bits for the narrow keys and the places
// where values are kept in memory are that processor's; another family may
// want other choices, and the benchmark is what decides.

#include "cipher/engine.h"
#include "cipher/engine_parts.h"
#include "cipher/fast_state.h"
#include "cipher/processor.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <array>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <utility>

#define KVT_AVX2 __attribute__((target("avx2")))
// A part of a span's function, always inlined: the split into parts costs
// no call.
#define KVT_AVX2_PART __attribute__((target("avx2"), always_inline)) inline

namespace {

constexpr int max_vectors = 16;
constexpr std::ptrdiff_t vector_bytes = 32;

// Immediates of the lane shuffles.
constexpr int swap_halves = 0x01;          // permute2x128(a, a): the 128-bit halves swapped
constexpr int high_half_then_zero = 0x31;  // permute2x128(a, zero): a's high half, then zeros
constexpr int swap_lane_pairs = 0x4E;      // shuffle_epi32: each half's 64-bit lanes swapped

// The two 64-bit lanes added, in the low lane.
KVT_AVX2 inline __m128i low_lane_total(__m128i sums) {
    return _mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums));
}

// The four 64-bit lanes added; the low 32 bits of the total.
KVT_AVX2 inline std::uint32_t lane_total(__m256i sums) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(low_lane_total(
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)))));
}

// Makes x, as computed at this point, the value the code goes on from, so
// that the compiler neither reorders nor regroups the operations around it:
// a running sum then stays a running sum (rather than every term being made
// first and held until the additions, which leaves too few registers for
// the values carried from byte to byte), and a value kept off the chain
// stays off it.
template <typename Vector>
KVT_AVX2 inline void in_register(Vector& x) {
    __asm__("" : "+x"(x));
}

// The byte at p in every byte of a vector, broadcast by the load itself: on
// the chain this is shorter than a load into a general register and a move
// into a vector.
KVT_AVX2 inline __m256i spread_from_memory(const std::uint8_t* p) {
    __m256i spread;
    __asm__("vpbroadcastb %1, %0" : "=x"(spread) : "m"(*p));
    return spread;
}

// The X vectors added in halves, so that the latency grows with log X: as
// 64-bit lanes, or bytewise, wrapping.
template <int X, bool bytewise>
KVT_AVX2 inline __m128i pairwise_sum(const __m128i* vectors) {
    if constexpr (X == 1) {
        return vectors[0];
    } else {
        const __m128i low = pairwise_sum<X / 2, bytewise>(vectors);
        const __m128i high = pairwise_sum<X - X / 2, bytewise>(vectors + X / 2);
        return bytewise ? _mm_add_epi8(low, high) : _mm_add_epi64(low, high);
    }
}

// Keys of up to 127 working bytes in 128-bit registers. Every step that
// crosses the halves of a 256-bit register (an extract, a byte broadcast to
// 32 bytes) costs several cycles on the byte-to-byte chain of this processor
// family, so these keys keep to 128 bits: twice the instructions, a much
// shorter chain.
//
// The key K lives in X registers, the tail at n in the last; the shifted key
// (K[i + 1]) of the key before, from which this byte's prefix XOR comes
// (P[i] = base ^ shifted[i] ^ (f on even i)), beside it.
//
// In encryption the chain of one byte runs from the key's total to the next
// byte's key total; for one vector (n up to 15), in cycles on Zen 3:
//
//   step                                         instructions             cycles
//   v, the key value's low byte, by the total    movzbl (load)            4
//   v into a vector                              vmovd                    3
//   v spread (the last vector: kept bytes only)  vpshufb                  1
//   the feedback values: prepared ^ v            vpxor                    1
//   their sum, in two 64-bit lanes               vpsadbw                  3
//   the lanes added, into the feedback sum       vpunpckhqdq, 2 adds      3
//   f spread                                     vpshufb                  1
//   the updated key's signed bytes               vpxor                    1
//   their sum, in two 64-bit lanes               vpsadbw                  3
//   the lanes added                              vpunpckhqdq, vpaddq      2
//   the total into a general register            vmovd                    3
//                                                                         25
//
// that is 128 MB/s at 3.2 GHz, against the benchmark's 123 for n = 5 and
// 15. With X vectors each of the two sums takes log2 X more additions,
// rounded up. Everything else is prepared beside the chain: the key XOR its
// neighbours, the shifted key XOR the terms that do not depend on v, and the
// sign flip of the signed sum. On the chain, the last vector's bytes from n
// on are kept out of the sums by the spreading shuffles themselves.
template <int X, bool encrypt>
KVT_AVX2 void run_narrow_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    // From three vectors on the shifted key waits in memory: an aligned
    // store read back whole a byte later costs little, and the registers it
    // frees keep the chain's values out of memory.
    constexpr bool shifted_in_memory = X >= 3;
    __m128i* shifted_store = reinterpret_cast<__m128i*>(s.shifted);
    __m128i key[X], shifted[X];
    for (int j = 0; j < X; ++j) {
        key[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(s.key) + j);
        if (!shifted_in_memory) shifted[j] = _mm_load_si128(shifted_store + j);
    }
    alignas(16) std::uint8_t keep_bytes[16] = {};
    alignas(16) std::uint8_t tail_bytes[16] = {};
    const int last_start = 16 * (X - 1);
    for (int i = 0; i < 16; ++i) keep_bytes[i] = last_start + i < s.n ? 0xFF : 0x00;
    tail_bytes[s.n - last_start] = s.tail;
    // 0xFF for the last vector's bytes below n, and the tail at its place.
    const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keep_bytes));
    const __m128i tail = _mm_load_si128(reinterpret_cast<const __m128i*>(tail_bytes));
    const __m128i tail_spread = _mm_set1_epi8(static_cast<char>(s.tail));
    const __m128i zero = _mm_setzero_si128();
    const __m128i spread_byte_0 = zero;  // shuffle indices: byte 0 into every byte
    const __m128i sign_bits = _mm_set1_epi8(static_cast<char>(0x80));
    // Byte 0 where the last vector is kept, nothing (0x80) where it is not.
    const __m128i keep_spread = _mm_andnot_si128(keep, sign_bits);
    const std::uint8_t* value_of = key_value_table(s.n);  // 32 KiB at the most
    const std::int32_t sign_offset = 128 * s.n;
    std::uint32_t key_total = static_cast<std::uint32_t>(s.signed_sum + sign_offset);
    // What changes from byte to byte, in locals: the feedback sum stays in a
    // vector register, so that f is spread from there.
    __m128i feedback = _mm_cvtsi32_si128(static_cast<int>(s.feedback));
    __m128i fill_even = _mm_and_si128(_mm_set1_epi8(static_cast<char>(s.even_fill)),
                                      _mm_set1_epi16(0x00FF));  // f in the even bytes
    __m128i base_prefix = _mm_set1_epi8(static_cast<char>(s.base ^ s.last_prefix));
    std::uint8_t base = s.base, last_prefix = s.last_prefix, f = s.even_fill;

    for (std::size_t t = 0; t < length; ++t) {
        const std::uint8_t in = bytes[t];
        // The terms' part that does not depend on v, XORed into the shifted key.
        const __m128i common =
            encrypt
                ? _mm_xor_si128(_mm_set1_epi8(static_cast<char>(base ^ in)), fill_even)
                : _mm_xor_si128(_mm_xor_si128(_mm_set1_epi8(static_cast<char>(in)), base_prefix),
                                fill_even);
        __m128i prepared[X];
        for (int j = 0; j < X; ++j) {
            prepared[j] = _mm_xor_si128(
                shifted_in_memory ? _mm_load_si128(shifted_store + j) : shifted[j], common);
            if (j == X - 1) prepared[j] = _mm_and_si128(prepared[j], keep);
        }
        const std::uint32_t v = value_of[key_total];  // zero-extended once, by the load
        bytes[t] = static_cast<std::uint8_t>(in ^ v ^ last_prefix);
        // Only the feedback sum's low byte is ever read: its terms are added
        // bytewise, wrapping, and summed across once.
        __m128i terms[X];
        if (encrypt) {
            const __m128i v_single = _mm_cvtsi32_si128(static_cast<int>(v));
            const __m128i v_spread = _mm_shuffle_epi8(v_single, spread_byte_0);
            const __m128i v_kept = _mm_shuffle_epi8(v_single, keep_spread);
            for (int j = 0; j < X; ++j)
                terms[j] = _mm_xor_si128(prepared[j], j == X - 1 ? v_kept : v_spread);
        } else {
            for (int j = 0; j < X; ++j) terms[j] = prepared[j];
        }
        const __m128i term_sad = _mm_sad_epu8(pairwise_sum<X, true>(terms), zero);

        // The update K[i] ^ K[i + 1] ^ f, and the signed sum of the result.
        std::uint8_t first = static_cast<std::uint8_t>(_mm_cvtsi128_si32(key[0]));
        __m128i pair[X], signed_pair[X];
        for (int j = 0; j < X; ++j) {
            __m128i next = _mm_alignr_epi8(j + 1 < X ? key[j + 1] : zero, key[j], 1);
            pair[j] = _mm_xor_si128(key[j], next);
            signed_pair[j] = _mm_xor_si128(pair[j], sign_bits);
            if (j == X - 1) {
                pair[j] = _mm_and_si128(pair[j], keep);
                signed_pair[j] = _mm_and_si128(signed_pair[j], keep);
            }
            if (shifted_in_memory)
                _mm_store_si128(shifted_store + j, next);
            else
                shifted[j] = next;
        }

        const __m128i feedback_sum = low_lane_total(term_sad);
        feedback = _mm_add_epi32(feedback, feedback_sum);
        const __m128i fill = _mm_shuffle_epi8(feedback, spread_byte_0);
        const __m128i fill_kept = _mm_shuffle_epi8(feedback, keep_spread);
        __m128i key_sums[X];
        for (int j = 0; j < X; ++j) {
            const bool last = j == X - 1;
            key[j] = _mm_xor_si128(pair[j], last ? fill_kept : fill);
            if (last) key[j] = _mm_or_si128(key[j], tail);
            key_sums[j] =
                _mm_sad_epu8(_mm_xor_si128(signed_pair[j], last ? fill_kept : fill), zero);
        }
        key_total = static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(low_lane_total(pairwise_sum<X, false>(key_sums))));
        f = static_cast<std::uint8_t>(_mm_cvtsi128_si32(feedback));
        base = first;
        last_prefix = first ^ s.tail ^ f;
        fill_even = _mm_srli_epi16(fill, 8);  // f in the even bytes
        if (!encrypt) base_prefix = _mm_xor_si128(tail_spread, fill);
    }

    for (int j = 0; j < X; ++j) {
        _mm_store_si128(reinterpret_cast<__m128i*>(s.key) + j, key[j]);
        if (!shifted_in_memory) _mm_store_si128(shifted_store + j, shifted[j]);
    }
    s.base = base;
    s.even_fill = f;
    s.last_prefix = last_prefix;
    s.signed_sum = static_cast<std::int32_t>(key_total) - sign_offset;
    s.feedback = static_cast<std::uint32_t>(_mm_cvtsi128_si32(feedback));
}

// Long keys, kept as the XOR of neighbours D[i] = K[i] ^ K[i + 1] (K[n] the
// tail). An update with f gives the new key D ^ f and the new pairs
// D[i] ^ D[i + 1], f entering the pairs only at n - 1: so the pairs of the
// next key are made while this byte's chain runs, and the key's sum is the
// sum of D ^ f. The feedback values of a byte come from the pairs of two
// bytes before (y below): the prefix XOR is P[i] = y[0] ^ y[i + 1] ^ (the
// last f on even i), and at n - 1 also the f before it.
//
// The positions lie in the vectors so that a right-hand neighbour is one byte
// further on in the same 128-bit half: the first half of the positions in the
// low halves of the M vectors, the second half in the high halves. So the
// neighbours come from one in-lane shift per vector, and only the last vector
// needs a value from across the halves. The key is padded at the front so
// that the tail takes the very last byte; what the updates leave in the
// padding never reaches a position of the key, since a position reads only
// its right-hand neighbour.
//
// Three buffers in turn: y (read by this byte's feedback sum, then
// overwritten with the next pairs), the next byte's y, and the current pairs.
//
// For example n = 129: M = 5 vectors, 80 layout indices in each set of
// halves, and a padding of 30. Position 0 is index 30, byte 14 of vector 1's
// low half (offset 46). Positions 0 to 49 fill the low halves up to byte 15
// of vector 4; position 50, index 80, is the first of the high halves, byte
// 0 of vector 0's high half (offset 16). The tail, position 129, is index
// 159: the last byte of vector 4 (offset 159), position 128 just before it.
// Position 49 is the one whose neighbour lies across the halves: vector 4's
// shift takes it from vector 0's high half.
template <int M>
struct LaneLayout {
    static constexpr int half = 16 * M;
    int padding;  // layout index of position 0
    constexpr explicit LaneLayout(int n) : padding(32 * M - 1 - n) {}
    // The byte offset in a buffer of position p (from -padding on).
    constexpr std::ptrdiff_t offset(int p) const {
        int index = p + padding;
        return index < half ? 32 * (index / 16) + index % 16
                            : 32 * ((index - half) / 16) + 16 + (index - half) % 16;
    }
};

// The 256-bit vectors of a long key, its tail included.
constexpr int long_vectors(int n) {
    return (n + 1 + 31) / 32;
}

static_assert(long_vectors(129) == 5 && LaneLayout<5>(129).padding == 30);
static_assert(LaneLayout<5>(129).offset(0) == 46 && LaneLayout<5>(129).offset(49) == 143);
static_assert(LaneLayout<5>(129).offset(50) == 16 && LaneLayout<5>(129).offset(129) == 159);

// Where the shift of one vector against the next (alignr by one byte in each
// half; for the last vector, against vector 0's high half, then zeros) takes
// the byte at offset from: the right-hand neighbour's offset, or -1 for zero.
template <int M>
constexpr std::ptrdiff_t shifted_in_from(std::ptrdiff_t offset) {
    if (offset % 16 != 15) return offset + 1;
    if (offset / 32 + 1 < M) return offset + 17;
    return offset % 32 == 15 ? 16 : -1;
}

// What the masks and the shifts take for granted, for every long key of M
// vectors: the padding, 32 M - (n + 1), is 0 to 30, so it lies in the low
// halves of vectors 0 and 1; the tail is the last byte and position n - 1
// the one before it; every position's right-hand neighbour is the byte the
// shift brings in; and a position's parity is that of its byte, shifted by
// the padding.
template <int M>
constexpr bool layout_holds() {
    for (int n = 32 * M - 31; n < 32 * M; n += 2) {
        if (n < 129 || long_vectors(n) != M) continue;
        const LaneLayout<M> layout(n);
        if (layout.padding < 0 || layout.padding > 30) return false;
        if (layout.offset(n) != 32 * M - 1 || layout.offset(n - 1) != 32 * M - 2) return false;
        for (int p = -layout.padding; p < n; ++p) {
            if (shifted_in_from<M>(layout.offset(p)) != layout.offset(p + 1)) return false;
            if (p >= 0 && (layout.offset(p) + layout.padding) % 2 != p % 2) return false;
        }
    }
    return true;
}

// The three buffers (zeroed) from the state of a key of n bytes: y holds
// this byte's prefix XOR parts (base at position 0, shifted[i] at i + 1),
// y_next the pairs of the key before the last update (the key XOR f1), pairs
// the current pairs; the tail at n in all three.
template <int M>
KVT_AVX2_PART void load_long_layout(const FastKeyState& s, const LaneLayout<M>& layout, int n,
                                    std::uint8_t tail, std::uint8_t f1, std::uint8_t* y,
                                    std::uint8_t* y_next, std::uint8_t* pairs) {
    y[layout.offset(0)] = s.base;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n) y[layout.offset(i + 1)] = s.shifted[i];
        y_next[layout.offset(i)] = s.key[i] ^ f1;
        pairs[layout.offset(i)] = s.key[i] ^ s.key[i + 1];
    }
    y[layout.offset(n)] = y_next[layout.offset(n)] = pairs[layout.offset(n)] = tail;
}

// Back to the key and its prefix XOR: y_next holds the pairs of the key
// before, that is the current key XOR f1.
template <int M>
KVT_AVX2_PART void store_long_layout(FastKeyState& s, const LaneLayout<M>& layout, int n,
                                     std::uint8_t tail, const std::uint8_t* y,
                                     const std::uint8_t* y_next, std::uint8_t f1, std::uint8_t f2,
                                     std::uint32_t key_total, std::uint32_t feedback) {
    for (int i = 0; i < n; ++i) {
        s.key[i] = y_next[layout.offset(i)] ^ f1;
        if (i + 1 < n) s.shifted[i] = y[layout.offset(i + 1)];
    }
    s.base = y[layout.offset(0)];
    s.shifted[n - 1] = tail ^ f2;
    s.even_fill = f1;
    s.last_prefix = s.base ^ tail ^ f1 ^ f2;
    s.signed_sum = static_cast<std::int32_t>(key_total) - 128 * n;
    s.feedback = feedback;
}

// The masks that depend on the padding, which lies in the low halves of the
// first two vectors.
struct LongMasks {
    __m256i key_first, key_second;  // key positions, not the padding, in vectors 0 and 1
    __m256i y_first, y_second;      // positions from 1 on in vectors 0 and 1
    __m256i odd_positions;
};

template <int M>
KVT_AVX2_PART LongMasks long_masks(const LaneLayout<M>& layout) {
    using Layout = LaneLayout<M>;
    alignas(32) std::uint8_t mask_bytes[5][32] = {};
    for (int i = 0; i < 32; ++i) {
        int index0 = i < 16 ? i : Layout::half + i - 16;
        int index1 = i < 16 ? 16 + i : Layout::half + i;
        mask_bytes[0][i] = index0 >= layout.padding ? 0xFF : 0;  // key bytes, vector 0
        mask_bytes[1][i] = index1 >= layout.padding ? 0xFF : 0;  // key bytes, vector 1
        mask_bytes[2][i] = index0 > layout.padding ? 0xFF : 0;   // y from 1 on, vector 0
        mask_bytes[3][i] = index1 > layout.padding ? 0xFF : 0;   // y from 1 on, vector 1
        // Odd positions: the parity of a position is that of its byte in the
        // half, shifted by the padding.
        mask_bytes[4][i] = (i + layout.padding) % 2 == 1 ? 0xFF : 0;
    }
    const __m256i* masks = reinterpret_cast<const __m256i*>(mask_bytes);
    return {_mm256_load_si256(masks), _mm256_load_si256(masks + 1), _mm256_load_si256(masks + 2),
            _mm256_load_si256(masks + 3), _mm256_load_si256(masks + 4)};
}

template <int M, bool encrypt>
KVT_AVX2 void run_long_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    static_assert(layout_holds<M>());
    // The layout, loaded.
    alignas(32) std::uint8_t buffers[3][vector_bytes * M];
    std::memset(buffers, 0, sizeof buffers);
    const int n = s.n;
    const LaneLayout<M> layout(n);
    const std::uint8_t tail = s.tail;
    std::uint8_t* y = buffers[0];
    std::uint8_t* y_next = buffers[1];
    std::uint8_t* pairs = buffers[2];
    std::uint8_t f1 = s.even_fill;  // the f of the last update
    // The f before it, as the value that makes P[n - 1] right.
    std::uint8_t f2 = s.shifted[n - 1] ^ tail;
    load_long_layout(s, layout, n, tail, f1, y, y_next, pairs);
    const std::ptrdiff_t first_at = layout.offset(0);

    // The masks: those of the padding, and the tail in the last byte of the
    // last vector, position n - 1 before it.
    const LongMasks masks = long_masks(layout);
    const __m256i key_first = masks.key_first, key_second = masks.key_second;
    const __m256i y_first = masks.y_first, y_second = masks.y_second;
    const __m256i odd_positions = masks.odd_positions;
    const __m256i at_tail = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1);
    const __m256i at_end = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i spread_byte_0 = zero;  // shuffle indices: byte 0 of each half into all of it
    const std::uint8_t* value_of = key_value_table(n);
    std::uint32_t key_total = static_cast<std::uint32_t>(s.signed_sum + 128 * n);
    // The feedback sum in every 64-bit lane, and the same plus 0x80, whose
    // low byte is f ^ 0x80 for the key's signed sum.
    __m256i feedback = _mm256_set1_epi64x(s.feedback);
    __m256i feedback_signed = _mm256_set1_epi64x(s.feedback + 0x80);
    __m256i fill = _mm256_set1_epi8(static_cast<char>(f1));
    __m256i fill_before = _mm256_set1_epi8(static_cast<char>(f2));

    // Vector j's part of the key's total of bytes XOR 0x80, for pairs d and
    // f ^ 0x80 in fill_signed: the key that an update with f makes of them.
    auto key_part = [&](__m256i d, __m256i fill_signed, int j) KVT_AVX2 {
        __m256i signed_bytes = _mm256_xor_si256(d, fill_signed);
        if (j == 0) signed_bytes = _mm256_and_si256(signed_bytes, key_first);
        if (j == 1) signed_bytes = _mm256_and_si256(signed_bytes, key_second);
        if (j == M - 1) signed_bytes = _mm256_andnot_si256(at_tail, signed_bytes);
        return _mm256_sad_epu8(signed_bytes, zero);
    };
    // The whole total, for the pairs at d.
    auto key_total_of = [&](const std::uint8_t* d, __m256i fill_signed) KVT_AVX2 {
        __m256i key_sums[4] = {zero, zero, zero, zero};
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) {
            key_sums[j & 3] = _mm256_add_epi64(
                key_sums[j & 3],
                key_part(_mm256_load_si256(reinterpret_cast<const __m256i*>(d + vector_bytes * j)),
                         fill_signed, j));
            in_register(key_sums[j & 3]);
        }
        return lane_total(_mm256_add_epi64(_mm256_add_epi64(key_sums[0], key_sums[1]),
                                           _mm256_add_epi64(key_sums[2], key_sums[3])));
    };
    __m256i fill_signed = _mm256_set1_epi8(static_cast<char>(f1 ^ 0x80));
    __m256i fill_signed_before = _mm256_set1_epi8(static_cast<char>(f2 ^ 0x80));

    // The loop, one byte at a time.
    for (std::size_t t = 0; t < length; ++t) {
        const std::uint8_t in = bytes[t];
        const std::uint8_t y0 = y[first_at];
        const std::uint8_t out_mask = y0 ^ tail ^ f1 ^ f2;
        // The sum over i of q ^ P[i] taken as the sum over j = i + 1 from 1
        // to n of q ^ y[0] ^ y[j] ^ (f1 on odd j).
        __m256i common;
        if (encrypt) {
            const std::uint8_t v = value_of[key_total];
            bytes[t] = static_cast<std::uint8_t>(in ^ v ^ out_mask);
            // v last, and alone on the chain.
            common = _mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(in ^ y0)),
                                      _mm256_and_si256(fill, odd_positions));
            in_register(common);
            common = _mm256_xor_si256(common, spread_from_memory(value_of + key_total));
        } else {
            common = _mm256_xor_si256(_mm256_set1_epi8(static_cast<char>(in ^ tail ^ f2)),
                                      _mm256_andnot_si256(odd_positions, fill));
        }
        const __m256i common_last =
            _mm256_xor_si256(common, _mm256_and_si256(fill_before, at_tail));
        // Only the feedback sum's low byte is ever read: its terms are added
        // bytewise, wrapping, and summed across once. In decryption, where the
        // key value is not on the chain, the same loads also give the sum of
        // the key before the last update (y ^ the f before the last), so the
        // byte before gets its key value here, a byte late.
        __m256i sums[4] = {zero, zero, zero, zero};
        __m256i key_sums[2] = {zero, zero};
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) {
            const __m256i at =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(y + vector_bytes * j));
            __m256i x = _mm256_xor_si256(at, j == M - 1 ? common_last : common);
            if (j == 0) x = _mm256_and_si256(x, y_first);
            if (j == 1) x = _mm256_and_si256(x, y_second);
            sums[j & 3] = _mm256_add_epi8(sums[j & 3], x);
            in_register(sums[j & 3]);
            if (!encrypt) {
                key_sums[j & 1] =
                    _mm256_add_epi64(key_sums[j & 1], key_part(at, fill_signed_before, j));
                in_register(key_sums[j & 1]);
            }
        }
        if (!encrypt && t > 0) {
            const __m256i key_sum = _mm256_add_epi64(key_sums[0], key_sums[1]);
            bytes[t - 1] ^= value_of[lane_total(key_sum)];
        }
        __m256i total = _mm256_sad_epu8(
            _mm256_add_epi8(_mm256_add_epi8(sums[0], sums[1]), _mm256_add_epi8(sums[2], sums[3])),
            zero);
        total = _mm256_add_epi64(total, _mm256_permute2x128_si256(total, total, swap_halves));
        total = _mm256_add_epi64(total, _mm256_shuffle_epi32(total, swap_lane_pairs));
        feedback = _mm256_add_epi64(feedback, total);
        feedback_signed = _mm256_add_epi64(feedback_signed, total);
        fill_before = fill;
        fill = _mm256_shuffle_epi8(feedback, spread_byte_0);
        fill_signed_before = fill_signed;
        fill_signed = _mm256_shuffle_epi8(feedback_signed, spread_byte_0);

        // The next pairs into y's buffer.
        __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs));
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) {
            const __m256i d_next =
                j + 1 < M ? _mm256_load_si256(
                                reinterpret_cast<const __m256i*>(pairs + vector_bytes * (j + 1)))
                          : _mm256_permute2x128_si256(
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs)), zero,
                                high_half_then_zero);
            __m256i next = _mm256_xor_si256(d, _mm256_alignr_epi8(d_next, d, 1));
            if (j == M - 1) next = _mm256_xor_si256(next, _mm256_and_si256(fill, at_end));
            _mm256_store_si256(reinterpret_cast<__m256i*>(y + vector_bytes * j), next);
            d = d_next;
        }

        // In encryption the next key's sum is on the chain: the key value it
        // gives starts the next byte's feedback sum.
        if (encrypt) key_total = key_total_of(pairs, fill_signed);

        if (!encrypt) bytes[t] = in ^ out_mask;
        f2 = f1;
        f1 = static_cast<std::uint8_t>(_mm256_cvtsi256_si32(feedback));
        std::uint8_t* const written = y;
        y = y_next;
        y_next = pairs;
        pairs = written;
    }
    if (!encrypt && length > 0) {
        // The last byte's key value (its key is y ^ f2), and the sum of the
        // current key (y_next ^ f1).
        bytes[length - 1] ^= value_of[key_total_of(y, fill_signed_before)];
        key_total = key_total_of(y_next, fill_signed);
    }

    store_long_layout(s, layout, n, tail, y, y_next, f1, f2, key_total,
                      static_cast<std::uint32_t>(_mm256_cvtsi256_si32(feedback)));
    explicit_bzero(buffers, sizeof buffers);  // the key's neighbour XORs
}

using Span = void (*)(FastKeyState&, std::uint8_t*, std::size_t);

constexpr int max_narrow_vectors = 8;  // keys of up to 127 working bytes

template <bool encrypt, int... x>
constexpr std::array<Span, sizeof...(x)> narrow_span_table(std::integer_sequence<int, x...>) {
    return {run_narrow_span<x + 1, encrypt>...};
}

// Indexed by the number of 32-byte vectors less 5: the shorter keys are narrow.
template <bool encrypt, int... m>
constexpr std::array<Span, sizeof...(m)> long_span_table(std::integer_sequence<int, m...>) {
    return {run_long_span<m + 5, encrypt>...};
}

// Not inlined: its frame lies below the caller's, where clear_engine_traces
// reaches it.
[[gnu::noinline]] void run_chunk(RunningKey& key, RunCounters& counters, CipherMode mode,
                                 std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    static constexpr auto narrow_encrypt =
        narrow_span_table<true>(std::make_integer_sequence<int, max_narrow_vectors>{});
    static constexpr auto narrow_decrypt =
        narrow_span_table<false>(std::make_integer_sequence<int, max_narrow_vectors>{});
    static constexpr auto long_encrypt =
        long_span_table<true>(std::make_integer_sequence<int, max_vectors - 4>{});
    static constexpr auto long_decrypt =
        long_span_table<false>(std::make_integer_sequence<int, max_vectors - 4>{});
    const bool encrypt = mode == CipherMode::Encrypt;
    FastKeyState state;
    load_fast_state(state, key);
    // The tail at position n must lie inside the vectors.
    const int narrow = (state.n + 1 + 15) / 16;
    const int wide = long_vectors(state.n);
    Span span =
        narrow <= max_narrow_vectors
            ? (encrypt ? narrow_encrypt : narrow_decrypt)[static_cast<std::size_t>(narrow - 1)]
            : (encrypt ? long_encrypt : long_decrypt)[static_cast<std::size_t>(wide - 5)];
    run_in_spans(counters, bytes, count, on_byte,
                 [&state, span](std::uint8_t* b, std::size_t l) { span(state, b, l); });
    store_fast_state(state, key, count);
}

}  // namespace

void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    run_chunk(key, counters, mode, bytes, count, on_byte);
    clear_engine_traces();
}

bool avx2_supported() {
    return this_processor().avx2;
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
