// A fast engine: before and after any change here, run the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// the engine tests
//   build/kvt_unit_tests --gtest_filter='*Engine*'
// and the fuzz target key_run_fuzz, which checks every engine against the
// reference one.
//
// The AVX-512 engine, for every key length, written for the Zen 5 family
// (family 26). There every simple vector operation takes 2 cycles and a
// move between a general and a vector register 7, so a chain that crosses
// into vectors and back, as the AVX2 engine's does, costs 35 cycles a byte.
// Here the chain from byte to byte carries only the feedback sum, in a
// general register, and reads what it needs of the key from small tables
// in memory; vector code builds the next byte's tables beside it, from bit
// counts of the key.
//
// The tables. With K the current key, f the low byte of the feedback sum
// that made it, D the neighbour XOR of the key before (D[i] = K_old[i] ^
// K_old[i + 1], the tail at n) and R[i] = K_old[0] ^ K_old[i + 1], so that
// K[i] = D[i] ^ f and P[i] = R[i] ^ (f on even i) (fact 2 of fast_state.h):
//
// - The key value's table index, the total of the bytes K[i] ^ 0x80, is
//   128 n plus the sum of the K[i] = D[i] ^ f taken as signed (fact 3).
//   Over the first m = n - 3 positions, as a sum over the bits b of the
//   bytes, that signed sum is
//     sum_b w_b (f_b ? m - c_b : c_b),   w_b = 2^b, w_7 = -128,
//   with c_b the number of those D[i] whose bit b is set. It splits by the
//   nibbles of f: low[f & 15] + high[f >> 4], 16 entries each (high holds
//   the value table's address moved by 128 n and its part). The last three
//   positions, which change from byte to byte in ways the vectors would see
//   too late, are added on the chain.
//   For example m = 2, D = {0x03, 0x01}, f = 0x01: the bytes D ^ f are
//   0x02 and 0x00, of sum 2; with c_0 = 2 and c_1 = 1 the formula gives
//   w_0 (2 - c_0) + w_1 c_1 = 0 + 2.
// - The feedback values are q ^ P[i]: over the even i up to n - 5 that is
//   the sum of (q ^ f) ^ R[i], over the odd i up to n - 4 of q ^ R[i], and
//   each, taken modulo 256 (only the low byte of the feedback sum is read),
//   again splits into a table by nibble: with e_b the number of R[i] of the
//   set with bit b set and h the size of the set, sum_b 2^b (x_b ? h - e_b
//   : e_b) for x = q ^ f or q. The terms i = n - 3, n - 2 and n - 1 (the
//   last is the output byte itself in encryption, the input byte in
//   decryption) are added on the chain.
//
// The bit counts come from GF2P8AFFINEQB with the matrix 0x8040201008040201,
// which turns each 64-bit lane's 8 bytes into its 8 bit planes (byte j of
// the result holds bit j of every byte of the lane; source byte s lands in
// bit 7 - s, so the mask 0xAA keeps the even positions). With one or two
// vectors the planes are then gathered by bit (VPERMB) and counted as 64-bit
// lanes (VPOPCNTQ); with more, counted byte-wise (VPOPCNTB), added over the
// vectors, gathered by bit and summed (VPSADBW). Each byte counts only its
// next key's bits: they are the next byte's counts of the key before
// (BitCounts). The counts pick the entries by the bits of each entry's
// index (VPERMT2B), and one multiply-add of the powers of two (VPDPBUSD, or
// two of VPDPWSSD where m reaches 256) makes each table.
//
// The chain of one byte in encryption, in cycles on Zen 5: f's nibbles (1),
// the two table loads (5), the last three positions added (1), the key
// value's load (4), q (1), q's nibbles (1), four table loads (4 to 5), the
// additions (3): about 21.
//
// The vectors hold D[0] to D[n - 3] of the key before (1 to 8 vectors of 64
// bytes, zeros behind); a byte turns them into the next key's, D'[i] =
// D[i] ^ D[i + 1], with position n - 3 from the scalars, and builds the next
// byte's tables. Its three last positions and R's are kept in general
// registers:
//   D'[n - 1] = D[n - 1] ^ f ^ tail, D'[n - 2] = D[n - 2] ^ D[n - 1],
//   D'[n - 3] = D[n - 3] ^ D[n - 2],
//   R'[n - 1] = D[0] ^ f ^ tail, R'[n - 2] = D[0] ^ D[n - 1],
//   R'[n - 3] = D[0] ^ D[n - 2],
// (in K'[i] = K[i] ^ K[i + 1] ^ f' the f of K cancels), so the vector side
// never waits for the byte's chain.

#include "cipher/engine.h"
#include "cipher/engine_parts.h"
#include "cipher/fast_state.h"
#include "cipher/processor.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

// GCC 12's AVX-512 headers make their undefined vectors (the upper halves
// of a cast from 256 bits, the unused source of a permute) by initialising
// a variable from itself, which its own warning then takes for a fault
// (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"  // the same, as the sanitizers' build sees it
#endif
#include <immintrin.h>

#define KVT_AVX512                                                                             \
    __attribute__((                                                                            \
        target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni,avx512bitalg,avx512vpopcntdq," \
               "gfni"))) inline
#define KVT_AVX512_CHUNK   \
    __attribute__((target( \
        "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni,avx512bitalg,avx512vpopcntdq,gfni")))

namespace {

constexpr int max_vectors = 8;  // (511 - 2) / 64, rounded up

// The vectors of a key of n bytes: positions 0 to n - 3.
constexpr int vectors_for(int n) {
    return (n - 2 + 63) / 64;
}

static_assert(vectors_for(5) == 1 && vectors_for(65) == 1 && vectors_for(67) == 2);
static_assert(vectors_for(257) == 4 && vectors_for(259) == 5 && vectors_for(511) == max_vectors);

// One byte's tables.
struct alignas(64) Tables {
    std::int32_t low[16];            // the total's part of f's low nibble
    const std::uint8_t* high[16];    // the value table, moved by the high nibble's part
    std::uint8_t feedback_sums[64];  // even by low nibble, by high; odd by low, by high
};

// Positions 0 to n - 3 of D in bytes, zeros behind, for the vectors.
struct alignas(64) KeyVectors {
    std::uint8_t bytes[64 * max_vectors];
};

// What the byte loop carries between spans.
struct Avx512State {
    KeyVectors vectors;
    // BitCounts: lane b of all, of even.
    alignas(64) std::uint64_t all_counts[8];
    alignas(64) std::uint64_t even_counts[8];
    Tables tables[2];
    int current = 0;                       // the tables the next byte reads
    std::uint32_t d1 = 0, d2 = 0, d3 = 0;  // D[n - 1], D[n - 2], D[n - 3]
    std::uint32_t r1 = 0, r2 = 0, r3 = 0;  // R[n - 1], R[n - 2], R[n - 3]
    std::uint32_t feedback = 0;
    std::uint32_t tail = 0;
    const std::uint8_t* value_of = nullptr;  // key_value_table(n)
};

// Index vectors and masks, the same for every key of one length.
struct IndexBytes {
    alignas(64) std::uint8_t next[64];            // byte i + 1: the right-hand neighbour
    alignas(64) std::uint8_t planes[64];          // byte 8 j + q: bit plane j of lane q
    alignas(64) std::uint8_t pick_low[64];        // entry j, bit b < 4: count b, or its complement
    alignas(64) std::uint8_t pick_high[64];       // the same for bits 4 to 7
    alignas(64) std::uint8_t pack[64];            // the low bytes of two tables' 16 entries
    alignas(64) std::uint16_t pick_pairs[4][32];  // as pick_low, by words, bits 2 p and 2 p + 1
};

constexpr IndexBytes make_index_bytes() {
    IndexBytes x{};
    for (int i = 0; i < 64; ++i) {
        x.next[i] = static_cast<std::uint8_t>(i + 1);
        x.planes[i] = static_cast<std::uint8_t>(8 * (i % 8) + i / 8);
        const int entry = i / 4, bit = i % 4;
        const int complement = 64 * ((entry >> bit) & 1);
        x.pick_low[i] = static_cast<std::uint8_t>(8 * bit + complement);
        x.pick_high[i] = static_cast<std::uint8_t>(8 * (bit + 4) + complement);
        x.pack[i] = static_cast<std::uint8_t>(i < 16 ? 4 * i : i < 32 ? 64 + 4 * (i - 16) : 0);
    }
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 32; ++i) {
            const int entry = i / 2, bit = 2 * p + i % 2;
            x.pick_pairs[p][i] =
                static_cast<std::uint16_t>(4 * bit + 32 * ((entry >> (bit % 4)) & 1));
        }
    return x;
}

constexpr IndexBytes index_bytes = make_index_bytes();

struct Constants {
    __m512i next, planes, pick_low, pick_high, pack, pick_pairs[4];
    __m512i count_m, count_half;  // n - 3 and (n - 3) / 2 in every lane
    __m512i high_base;            // value_of + 128 n in every lane
    __mmask64 keep_last;          // the last vector's positions below n - 3
    __mmask64 insert_last;        // its position n - 3
};

KVT_AVX512 __m512i vector(const void* p) {
    return _mm512_load_si512(p);
}

KVT_AVX512 Constants make_constants(int n, const std::uint8_t* value_of) {
    Constants c;
    c.next = vector(index_bytes.next);
    c.planes = vector(index_bytes.planes);
    c.pick_low = vector(index_bytes.pick_low);
    c.pick_high = vector(index_bytes.pick_high);
    c.pack = vector(index_bytes.pack);
    for (int p = 0; p < 4; ++p) c.pick_pairs[p] = vector(index_bytes.pick_pairs[p]);
    c.count_m = _mm512_set1_epi64(n - 3);
    c.count_half = _mm512_set1_epi64((n - 3) / 2);
    c.high_base =
        _mm512_set1_epi64(reinterpret_cast<long long>(value_of + std::ptrdiff_t{128} * n));
    const int last = n - 3 - 64 * (vectors_for(n) - 1);  // position n - 3 in the last vector
    c.keep_last = (__mmask64{1} << last) - 1;
    c.insert_last = __mmask64{1} << last;
    return c;
}

// The weights of the bits in each 32-bit lane's four bytes (the multiplier
// of VPDPBUSD is signed: w_7 = -128, which is also 128 modulo 256), and in
// pairs of 16-bit words.
constexpr int low_weights = 0x08040201;
constexpr int high_weights = static_cast<int>(0x80402010u);
constexpr int pair_weights[4] = {0x00020001, 0x00080004, 0x00200010, static_cast<int>(0xFF800040u)};

// The byte-wise bit planes of the vectors, counted: lane b of the result is
// the number of set bits b over all bytes.
KVT_AVX512 __m512i counts_by_bit(__m512i plane_counts, const Constants& c) {
    return _mm512_sad_epu8(_mm512_permutexvar_epi8(c.planes, plane_counts), _mm512_setzero_si512());
}

// 16 table entries, one per nibble value: the dot product of the weights
// with count b or complement b (lane b of each), by the entry's bits.
KVT_AVX512 __m512i table_of(__m512i counts, __m512i complements, __m512i pick, int weights) {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(),
                               _mm512_permutex2var_epi8(counts, pick, complements),
                               _mm512_set1_epi32(weights));
}

// The same with 16-bit counts, for m from 256 on.
KVT_AVX512 __m512i wide_table_of(__m512i counts, __m512i complements, const Constants& c,
                                 int first_pair) {
    __m512i table = _mm512_setzero_si512();
    for (int p = first_pair; p < first_pair + 2; ++p)
        table = _mm512_dpwssd_epi32(table,
                                    _mm512_permutex2var_epi16(counts, c.pick_pairs[p], complements),
                                    _mm512_set1_epi32(pair_weights[p]));
    return table;
}

// The bit counts of the vectors as they are, carried from byte to byte:
// lane b of all holds how many of D[0] to D[n - 3] have bit b set, of even
// those at even positions. A byte counts its next key's positions up to
// n - 4 anyway (for the key value); with the inserted position n - 3 (an
// even one, n being odd) added, those are the next byte's counts, so the
// vectors' bits are counted once, not twice.
struct BitCounts {
    __m512i all, even;
};

// The next byte's tables, from the vectors of the key before (D[0] to
// D[n - 3], first_bits the bits of D[0], counts theirs), which become the
// current key's: D'[i] = D[i] ^ D[i + 1], and D'[n - 3] = inserted.
template <int vectors>
KVT_AVX512 void build_tables(__m512i* d, std::uint32_t inserted, __mmask8 first_bits,
                             BitCounts& counts, Tables& out, const Constants& c) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i to_planes = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
    // Source bytes 0, 2, 4, 6 of a lane land in bits 7, 5, 3, 1 of each plane.
    const __m512i even_positions = _mm512_set1_epi8(static_cast<char>(0xAA));
    // With one or two vectors the planes are gathered by bit first and
    // counted as 64-bit lanes (VPOPCNTQ): fewer steps than counting bytes
    // and adding them across at the end, which more vectors share.
    constexpr bool gather_first = vectors <= 2;
    __m512i next_planes = zero, next_even_planes = zero;
#pragma GCC unroll 8
    for (int k = 0; k < vectors; ++k) {
        const __m512i old = d[k];
        const __m512i right = k + 1 < vectors ? d[k + 1] : zero;
        const __m512i next = _mm512_xor_si512(old, _mm512_permutex2var_epi8(old, c.next, right));
        const bool last = k == vectors - 1;
        // The next key's positions up to n - 4, for its key value.
        const __m512i counted = last ? _mm512_maskz_mov_epi8(c.keep_last, next) : next;
        d[k] =
            last ? _mm512_mask_set1_epi8(next, c.insert_last, static_cast<char>(inserted)) : next;
        __m512i planes = _mm512_gf2p8affine_epi64_epi8(to_planes, counted, 0);
        if constexpr (gather_first) {
            planes = _mm512_permutexvar_epi8(c.planes, planes);
            next_planes = _mm512_add_epi64(next_planes, _mm512_popcnt_epi64(planes));
            next_even_planes = _mm512_add_epi64(
                next_even_planes, _mm512_popcnt_epi64(_mm512_and_si512(planes, even_positions)));
        } else {
            next_planes = _mm512_add_epi8(next_planes, _mm512_popcnt_epi8(planes));
            next_even_planes = _mm512_add_epi8(
                next_even_planes, _mm512_popcnt_epi8(_mm512_and_si512(planes, even_positions)));
        }
    }
    const __m512i next_counts = gather_first ? next_planes : counts_by_bit(next_planes, c);
    const __m512i next_even_counts =
        gather_first ? next_even_planes : counts_by_bit(next_even_planes, c);
    const __m512i all_counts = counts.all;
    const __m512i even_counts = counts.even;
    const __m512i one = _mm512_set1_epi64(1);
    const __mmask8 inserted_bits = static_cast<__mmask8>(inserted);
    counts.all = _mm512_mask_add_epi64(next_counts, inserted_bits, next_counts, one);
    counts.even = _mm512_mask_add_epi64(next_even_counts, inserted_bits, next_even_counts, one);

    // R[i] = D[0] ^ D[i + 1]: the even i are the odd positions of D from 1
    // on, the odd i its even positions from 2 on; D[0]'s bits flip them.
    const __m512i odd_counts = _mm512_sub_epi64(all_counts, even_counts);
    const __m512i even_from_2 = _mm512_mask_sub_epi64(even_counts, first_bits, even_counts, one);
    const __m512i r_even = _mm512_mask_sub_epi64(odd_counts, first_bits, c.count_half, odd_counts);
    const __m512i r_odd = _mm512_mask_sub_epi64(even_from_2, first_bits, c.count_half, even_from_2);
    const __m512i r_even_not = _mm512_sub_epi64(c.count_half, r_even);
    const __m512i r_odd_not = _mm512_sub_epi64(c.count_half, r_odd);
    const __m512i even_sums =
        _mm512_permutex2var_epi8(table_of(r_even, r_even_not, c.pick_low, low_weights), c.pack,
                                 table_of(r_even, r_even_not, c.pick_high, high_weights));
    const __m512i odd_sums =
        _mm512_permutex2var_epi8(table_of(r_odd, r_odd_not, c.pick_low, low_weights), c.pack,
                                 table_of(r_odd, r_odd_not, c.pick_high, high_weights));
    _mm512_store_si512(out.feedback_sums,
                       _mm512_inserti64x4(even_sums, _mm512_castsi512_si256(odd_sums), 1));

    const __m512i next_not = _mm512_sub_epi64(c.count_m, next_counts);
    __m512i low, high;
    if constexpr (vectors >= 5) {  // m = n - 3 from 256 on
        low = wide_table_of(next_counts, next_not, c, 0);
        high = wide_table_of(next_counts, next_not, c, 2);
    } else {
        low = table_of(next_counts, next_not, c.pick_low, low_weights);
        high = table_of(next_counts, next_not, c.pick_high, high_weights);
    }
    _mm512_store_si512(out.low, low);
    _mm512_store_si512(
        out.high,
        _mm512_add_epi64(c.high_base, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(high))));
    _mm512_store_si512(
        out.high + 8,
        _mm512_add_epi64(c.high_base, _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(high, 1))));
}

// The byte x taken as signed, in 64 bits: an index into the value table
// needs no extension on the chain.
std::int64_t signed_byte(std::uint64_t x) {
    return static_cast<std::int8_t>(x);
}

// Makes x, as computed here, a value of its own in a general register: the
// input byte stays a register (q = in ^ v is one operation on the chain, not
// a load and an extension), and a tree of sums stays a tree.
template <typename T>
inline void kept(T& x) {
    __asm__("" : "+r"(x));
}

// A table's byte, zero-extended to 64 bits by the load itself (a sum of two
// bytes would be an int, whose widening is one more step on the chain).
std::uint64_t table_byte(const std::uint8_t* table, std::uint64_t index) {
    return table[index];
}

// What one byte carries to the next in general registers.
struct Scalars {
    std::uint64_t d1, d2, d3, r1, r2, r3;
    std::uint64_t feedback;  // only the low 32 bits are kept
    std::uint64_t tail;
};

// One byte: the chain from its tables (now), and the next byte's tables.
template <int vectors, bool encrypt>
__attribute__((always_inline)) KVT_AVX512 void run_byte(__m512i* d, BitCounts& counts, Scalars& x,
                                                        const Tables& now, Tables& next,
                                                        std::uint8_t* byte, const Constants& c) {
    std::uint64_t& d1 = x.d1;
    std::uint64_t& d2 = x.d2;
    std::uint64_t& d3 = x.d3;
    std::uint64_t& r1 = x.r1;
    std::uint64_t& r2 = x.r2;
    std::uint64_t& r3 = x.r3;
    std::uint64_t& feedback = x.feedback;
    const std::uint64_t tail = x.tail;
    const std::uint64_t first =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(d[0]))) & 0xFF;
    build_tables<vectors>(d, static_cast<std::uint32_t>(d3 ^ d2), static_cast<__mmask8>(first),
                          counts, next, c);

    std::uint64_t in = *byte;
    kept(in);
    const std::uint64_t f = feedback & 0xFF;
    const std::uint8_t* even_low = now.feedback_sums;
    const std::uint8_t* even_high = now.feedback_sums + 16;
    const std::uint8_t* odd_low = now.feedback_sums + 32;
    const std::uint8_t* odd_high = now.feedback_sums + 48;
    // The key value, from f's tables and the last three positions: the
    // high nibble's entry is the base of the load, the rest its index.
    // The low nibble's entry comes last, from its load.
    std::int64_t last_three = signed_byte(d1 ^ f) + signed_byte(d2 ^ f) + signed_byte(d3 ^ f);
    kept(last_three);
    std::int64_t total_part = last_three + now.low[f & 15];
    kept(total_part);
    const std::uint64_t v = now.high[f >> 4][total_part];
    if (encrypt) {
        // q ^ f as (in ^ f) ^ v: one step after v, as q is.
        std::uint64_t in_f = in ^ f;
        kept(in_f);
        const std::uint64_t q = in ^ v;
        const std::uint64_t q_even = in_f ^ v;
        const std::uint64_t out = q_even ^ r1;
        std::uint64_t early = (out + (q ^ r2)) + ((q_even ^ r3) + feedback);
        std::uint64_t even_part =
            table_byte(even_low, q_even & 15) + table_byte(even_high, q_even >> 4);
        std::uint64_t odd_part = table_byte(odd_low, q & 15) + table_byte(odd_high, q >> 4);
        kept(early);
        kept(even_part);
        kept(odd_part);
        feedback = early + (even_part + odd_part);
        *byte = static_cast<std::uint8_t>(out);
    } else {
        const std::uint64_t q_even = in ^ r1;
        std::uint64_t early =
            (in + (q_even ^ r3)) +
            (table_byte(even_low, q_even & 15) + table_byte(even_high, q_even >> 4)) + feedback;
        kept(early);
        const std::uint64_t q = q_even ^ f;
        std::uint64_t odd_part = table_byte(odd_low, q & 15) + table_byte(odd_high, q >> 4);
        kept(odd_part);
        feedback = (early + (q ^ r2)) + odd_part;
        *byte = static_cast<std::uint8_t>(q ^ v);
    }

    r1 = first ^ f ^ tail;
    r2 = first ^ d1;
    r3 = first ^ d2;
    d3 ^= d2;
    d2 ^= d1;
    d1 ^= f ^ tail;
}

template <int vectors, bool encrypt>
KVT_AVX512_CHUNK void run_span(Avx512State& s, const Constants& constants, std::uint8_t* bytes,
                               std::size_t length) {
    const Constants c = constants;
    __m512i d[vectors];
    for (int k = 0; k < vectors; ++k)
        d[k] = _mm512_load_si512(s.vectors.bytes + std::ptrdiff_t{64} * k);
    BitCounts counts = {_mm512_load_si512(s.all_counts), _mm512_load_si512(s.even_counts)};
    Scalars x = {s.d1, s.d2, s.d3, s.r1, s.r2, s.r3, s.feedback, s.tail};
    // Two bytes a round, each with its own tables: no pointer changes hands.
    Tables* now = &s.tables[s.current];
    Tables* next = &s.tables[s.current ^ 1];
    std::size_t t = 0;
    if (length % 2 == 1) {
        run_byte<vectors, encrypt>(d, counts, x, *now, *next, bytes, c);
        std::swap(now, next);
        t = 1;
    }
    for (; t < length; t += 2) {
        run_byte<vectors, encrypt>(d, counts, x, *now, *next, bytes + t, c);
        run_byte<vectors, encrypt>(d, counts, x, *next, *now, bytes + t + 1, c);
    }

    for (int k = 0; k < vectors; ++k)
        _mm512_store_si512(s.vectors.bytes + std::ptrdiff_t{64} * k, d[k]);
    _mm512_store_si512(s.all_counts, counts.all);
    _mm512_store_si512(s.even_counts, counts.even);
    s.current = static_cast<int>(now - s.tables);
    s.d1 = static_cast<std::uint32_t>(x.d1);
    s.d2 = static_cast<std::uint32_t>(x.d2);
    s.d3 = static_cast<std::uint32_t>(x.d3);
    s.r1 = static_cast<std::uint32_t>(x.r1);
    s.r2 = static_cast<std::uint32_t>(x.r2);
    s.r3 = static_cast<std::uint32_t>(x.r3);
    s.feedback = static_cast<std::uint32_t>(x.feedback);
}

// The first byte's tables from the key itself, one bit at a time: the
// vectors make every later byte's from the key before.
void first_tables(Tables& out, const std::uint8_t* d, const std::uint8_t* r, int n,
                  const std::uint8_t* value_of) {
    const int m = n - 3, half = (n - 3) / 2;
    int key_counts[8] = {}, even_counts[8] = {}, odd_counts[8] = {};
    for (int b = 0; b < 8; ++b)
        for (int i = 0; i < m; ++i) {
            key_counts[b] += (d[i] >> b) & 1;
            (i % 2 == 0 ? even_counts : odd_counts)[b] += (r[i] >> b) & 1;
        }
    const auto part = [](const int* counts, int size, int entry, int first_bit) {
        int sum = 0;
        for (int b = first_bit; b < first_bit + 4; ++b) {
            const int weight = b == 7 ? -128 : 1 << b;
            sum += weight * (((entry >> (b - first_bit)) & 1) != 0 ? size - counts[b] : counts[b]);
        }
        return sum;
    };
    for (int entry = 0; entry < 16; ++entry) {
        out.low[entry] = part(key_counts, m, entry, 0);
        out.high[entry] = value_of + (128 * n + part(key_counts, m, entry, 4));
        out.feedback_sums[entry] = static_cast<std::uint8_t>(part(even_counts, half, entry, 0));
        out.feedback_sums[16 + entry] =
            static_cast<std::uint8_t>(part(even_counts, half, entry, 4));
        out.feedback_sums[32 + entry] = static_cast<std::uint8_t>(part(odd_counts, half, entry, 0));
        out.feedback_sums[48 + entry] = static_cast<std::uint8_t>(part(odd_counts, half, entry, 4));
    }
}

void load_state(Avx512State& s, const RunningKey& key) {
    const int n = key.length;
    const std::uint8_t f = static_cast<std::uint8_t>(key.feedback);
    std::uint8_t d[key_bytes_size], r[key_bytes_size];
    std::uint8_t prefix = 0;
    for (int i = 0; i < n; ++i) {
        d[i] = key.key_bytes[i] ^ f;
        prefix ^= key.key_bytes[i];
        r[i] = i % 2 == 0 ? prefix ^ f : prefix;
    }
    std::memset(s.vectors.bytes, 0, sizeof s.vectors.bytes);
    std::memcpy(s.vectors.bytes, d, static_cast<std::size_t>(n - 2));
    for (int b = 0; b < 8; ++b) {
        s.all_counts[b] = 0;
        s.even_counts[b] = 0;
        for (int i = 0; i < n - 2; ++i) {
            const std::uint64_t set = (d[i] >> b) & 1u;
            s.all_counts[b] += set;
            if (i % 2 == 0) s.even_counts[b] += set;
        }
    }
    s.value_of = key_value_table(n);
    first_tables(s.tables[0], d, r, n, s.value_of);
    s.current = 0;
    s.d1 = d[n - 1];
    s.d2 = d[n - 2];
    s.d3 = d[n - 3];
    s.r1 = r[n - 1];
    s.r2 = r[n - 2];
    s.r3 = r[n - 3];
    s.feedback = key.feedback;
    s.tail = key.key_bytes[n];
    explicit_bzero(d, sizeof d);
    explicit_bzero(r, sizeof r);
}

void store_state(Avx512State& s, RunningKey& key, std::uint64_t bytes_done) {
    const int n = key.length;
    const std::uint8_t f = static_cast<std::uint8_t>(s.feedback);
    for (int i = 0; i < n - 2; ++i) key.key_bytes[i] = s.vectors.bytes[i] ^ f;
    key.key_bytes[n - 2] = static_cast<std::uint8_t>(s.d2 ^ f);
    key.key_bytes[n - 1] = static_cast<std::uint8_t>(s.d1 ^ f);
    key.feedback = s.feedback;
    key.updates += bytes_done;
    explicit_bzero(&s, sizeof s);
}

using Span = void (*)(Avx512State&, const Constants&, std::uint8_t*, std::size_t);

template <bool encrypt, int... k>
constexpr std::array<Span, sizeof...(k)> span_table(std::integer_sequence<int, k...>) {
    return {run_span<k + 1, encrypt>...};
}

// Not inlined: its frame lies below the caller's, where clear_engine_traces
// reaches it.
[[gnu::noinline]] KVT_AVX512_CHUNK void run_chunk(RunningKey& key, RunCounters& counters,
                                                  CipherMode mode, std::uint8_t* bytes,
                                                  std::size_t count, OnByte on_byte) {
    static constexpr auto encrypt_spans =
        span_table<true>(std::make_integer_sequence<int, max_vectors>{});
    static constexpr auto decrypt_spans =
        span_table<false>(std::make_integer_sequence<int, max_vectors>{});
    Avx512State state;
    load_state(state, key);
    const Constants constants = make_constants(key.length, state.value_of);
    const std::size_t vectors = static_cast<std::size_t>(vectors_for(key.length));
    const Span span = (mode == CipherMode::Encrypt ? encrypt_spans : decrypt_spans)[vectors - 1];
    run_in_spans(counters, bytes, count, on_byte,
                 [&](std::uint8_t* b, std::size_t l) { span(state, constants, b, l); });
    store_state(state, key, count);
}

}  // namespace

void transform_chunk_avx512(RunningKey& key, RunCounters& counters, CipherMode mode,
                            std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    run_chunk(key, counters, mode, bytes, count, on_byte);
    clear_engine_traces();
}

bool avx512_supported() {
    return this_processor().avx512;
}

#else

void transform_chunk_avx512(RunningKey& key, RunCounters& counters, CipherMode mode,
                            std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    transform_chunk_portable(key, counters, mode, bytes, count, on_byte);
}

bool avx512_supported() {
    return false;
}

#endif
