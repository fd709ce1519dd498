// A fast engine: before and after any change here, run the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// the engine tests
//   build/kvt_unit_tests --gtest_filter='*Engine*'
// and the fuzz target key_run_fuzz, which checks every engine against the
// reference one.
//
// The short-key engine: keys of up to 15 working bytes in general
// registers, each byte of the key its own term, the sums as balanced trees.
// No value of a byte's chain passes through a vector register: on the Zen 5
// family a move between general and vector registers costs 7 cycles, twice
// the whole tree of a short key's sum. Longer keys go to the portable engine.
//
// The bytes a byte's chain reads are made one byte ahead, from the key
// before. With K the current key, f the low byte of the feedback sum that
// made it from the key before, D[i] the neighbour XOR of the key before
// (K[i] ^ K[i + 1], the tail at n) and K_old[0] its first byte:
//
//   K[i] = D[i] ^ f, for i < n (the update);
//   P[i] = R[i] ^ (f on even i), R[i] = K_old[0] ^ K_old[i + 1] (fact 2 of
//     fast_state.h);
//   the key value's total: the sum over i < n of (D[i] ^ 0x80) ^ f (fact 3);
//   the feedback values: q ^ R[i] on odd i, q ^ f ^ R[i] on even i.
//
// After the byte, with D and f still those above, the next byte's are
//   D'[i] = D[i] ^ D[i + 1], D'[n - 1] = D[n - 1] ^ f ^ tail,
//   R'[i] = D[0] ^ D[i + 1], R'[n - 1] = D[0] ^ f ^ tail,
// (in K'[i] = K[i] ^ K[i + 1] ^ f' the f of K cancels), so neither waits
// for the byte's new f. For n = 5 the encryption chain is then: f, its XOR
// into five bytes (1 cycle), their tree (3), the key value's load (4), q
// (1), the feedback values (1), their tree with the sum itself (3): 13
// cycles, about 8 + 2 ceil(log2 n) for any n. In decryption q = c ^ R[n - 1]
// ^ f, so the even values do not depend on f and only the odd ones, half
// the tree, stay on the chain; the key value leaves it.

#include <cstring>

#include "cipher/engine.h"
#include "cipher/engine_parts.h"
#include "cipher/fast_state.h"

namespace {

constexpr int max_short_key = 15;
constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FFull;

// Makes t, as computed here, a value of its own, so that the compiler keeps
// a tree of sums a tree rather than turning it into one long chain.
template <typename T>
inline void kept(T& t) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(t));
#endif
}

// The sum of values[0] to values[count - 1] in ceil(log2 count) rounds of
// pairwise additions, each half summed as such. In 64 bits: an index into
// the value table then needs no widening on the chain.
template <int count>
inline std::uint64_t tree_sum(const std::uint64_t* values) {
    if constexpr (count == 1) {
        return values[0];
    } else {
        std::uint64_t sum =
            tree_sum<count / 2>(values) + tree_sum<count - count / 2>(values + count / 2);
        kept(sum);
        return sum;
    }
}

// The state between bytes, as words: bytes from n on are zero.
struct ShortKey {
    std::uint64_t d[2];  // D, as above
    std::uint64_t r[2];  // R
    std::uint32_t feedback;
};

// The 64-bit word of bytes[8 * w] to bytes[8 * w + 7].
std::uint64_t word_at(const std::uint8_t* bytes, int w) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + std::ptrdiff_t{8} * w, sizeof word);
    return word;
}

void load_short_key(ShortKey& s, const RunningKey& key) {
    const int n = key.length;
    const std::uint8_t f = static_cast<std::uint8_t>(key.feedback);
    std::uint8_t d[16] = {}, r[16] = {};
    std::uint8_t prefix = 0;
    for (int i = 0; i < n; ++i) {
        d[i] = key.key_bytes[i] ^ f;
        prefix ^= key.key_bytes[i];
        r[i] = i % 2 == 0 ? prefix ^ f : prefix;
    }
    s.d[0] = word_at(d, 0);
    s.d[1] = word_at(d, 1);
    s.r[0] = word_at(r, 0);
    s.r[1] = word_at(r, 1);
    s.feedback = key.feedback;
    explicit_bzero(d, sizeof d);
    explicit_bzero(r, sizeof r);
}

void store_short_key(ShortKey& s, RunningKey& key, std::uint64_t bytes_done) {
    const std::uint8_t f = static_cast<std::uint8_t>(s.feedback);
    std::uint8_t d[16];
    std::memcpy(d, s.d, sizeof d);
    for (int i = 0; i < key.length; ++i) key.key_bytes[i] = d[i] ^ f;
    key.feedback = s.feedback;
    key.updates += bytes_done;
    explicit_bzero(d, sizeof d);
    explicit_bzero(&s, sizeof s);
}

// 0xFF in the bytes below n of word w (of two).
constexpr std::uint64_t inside_word(int n, int w) {
    const int bytes = n - 8 * w;
    return bytes >= 8 ? ~std::uint64_t{0} : bytes <= 0 ? 0 : (std::uint64_t{1} << (8 * bytes)) - 1;
}

template <int n, bool encrypt>
void run_short_span(ShortKey& s, std::uint8_t tail, const std::uint8_t* value_of,
                    std::uint8_t* bytes, std::size_t length) {
    constexpr int words = n < 8 ? 1 : 2;
    constexpr int last_word = (n - 1) / 8;
    constexpr int last_shift = 8 * ((n - 1) % 8);
    constexpr std::uint64_t inside[2] = {inside_word(n, 0), inside_word(n, 1)};
    // The words are written to memory and their bytes read back one by one:
    // a load beside the chain is cheaper than a shift and a mask on it.
    alignas(16) std::uint8_t signed_d[16] = {};  // D ^ 0x80, for the key value's total
    alignas(16) std::uint8_t r_bytes[16] = {};
    std::uint64_t d[2] = {s.d[0], s.d[1]};
    std::uint64_t feedback = s.feedback;  // only the low 32 bits are kept
    const std::uint64_t tail_word = tail;
    std::memcpy(r_bytes, s.r, sizeof r_bytes);

    for (std::size_t t = 0; t < length; ++t) {
        for (int w = 0; w < words; ++w) {
            const std::uint64_t flipped = (d[w] ^ (0x8080808080808080ull)) & inside[w];
            std::memcpy(signed_d + std::ptrdiff_t{8} * w, &flipped, sizeof flipped);
        }
        const std::uint64_t f = feedback & 0xFF;
        // In a register: q = in ^ v is then one step on the chain.
        std::uint64_t in = bytes[t];
        kept(in);

        if (encrypt) {
            // q ^ f as (in ^ f) ^ v: one step after v, as q is.
            std::uint64_t in_f = in ^ f;
            kept(in_f);
            std::uint64_t totals[n];
            for (int i = 0; i < n; ++i) totals[i] = std::uint64_t{signed_d[i]} ^ f;
            const std::uint64_t v = value_of[tree_sum<n>(totals)];
            const std::uint64_t q = in ^ v;
            const std::uint64_t q_even = in_f ^ v;
            std::uint64_t terms[n + 1];
            for (int i = 0; i < n; ++i) terms[i] = (i % 2 == 0 ? q_even : q) ^ r_bytes[i];
            bytes[t] = static_cast<std::uint8_t>(terms[n - 1]);
            terms[n] = feedback;
            feedback = tree_sum<n + 1>(terms);
        } else {
            // The key value's total, off the chain: the bytes of D ^ 0x80 ^ f
            // summed as words, in 16-bit lanes added by one multiplication.
            std::uint64_t lanes = 0;
            for (int w = 0; w < words; ++w) {
                std::uint64_t flipped;
                std::memcpy(&flipped, signed_d + std::ptrdiff_t{8} * w, sizeof flipped);
                flipped ^= (f * byte_ones) & inside[w];
                lanes += (flipped & low_bytes) + ((flipped >> 8) & low_bytes);
            }
            const std::uint64_t v = value_of[(lanes * 0x0001000100010001ull) >> 48];
            const std::uint64_t q_even = in ^ r_bytes[n - 1];  // q ^ f
            std::uint64_t even_terms[(n + 1) / 2];
            for (int i = 0; i < n; i += 2) even_terms[i / 2] = q_even ^ r_bytes[i];
            const std::uint64_t even_sum = tree_sum<(n + 1) / 2>(even_terms);
            const std::uint64_t q = q_even ^ f;
            std::uint64_t terms[(n - 1) / 2 + 1];
            for (int i = 1; i < n; i += 2) terms[i / 2] = q ^ r_bytes[i];
            terms[(n - 1) / 2] = feedback + even_sum;
            feedback = tree_sum<(n - 1) / 2 + 1>(terms);
            bytes[t] = static_cast<std::uint8_t>(q ^ v);
        }

        // The next D and R, from this byte's D and f.
        const std::uint64_t fix = (f ^ tail_word) << last_shift;
        const std::uint64_t first = d[0] & 0xFF;
        std::uint64_t next_d[2] = {0, 0}, next_r[2] = {0, 0};
        for (int w = 0; w < words; ++w) {
            std::uint64_t neighbours = d[w] >> 8;
            if (w + 1 < words) neighbours |= d[w + 1] << 56;
            next_d[w] = d[w] ^ neighbours;
            next_r[w] = neighbours ^ ((first * byte_ones) & inside[w]);
            if (w == last_word) {
                next_d[w] ^= fix;
                next_r[w] ^= fix;
            }
        }
        for (int w = 0; w < words; ++w) {
            d[w] = next_d[w];
            std::memcpy(r_bytes + std::ptrdiff_t{8} * w, &next_r[w], sizeof next_r[w]);
        }
    }

    std::memcpy(s.r, r_bytes, sizeof r_bytes);
    s.d[0] = d[0];
    s.d[1] = words == 2 ? d[1] : 0;
    s.feedback = static_cast<std::uint32_t>(feedback);
    explicit_bzero(signed_d, sizeof signed_d);
    explicit_bzero(r_bytes, sizeof r_bytes);
}

template <int n>
void run_short_chunk(ShortKey& s, std::uint8_t tail, RunCounters& counters, CipherMode mode,
                     std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    const std::uint8_t* value_of = key_value_table(n);
    run_in_spans_of(mode, counters, bytes, count, on_byte,
                    [&](auto encrypt, std::uint8_t* b, std::size_t l) {
                        run_short_span<n, decltype(encrypt)::value>(s, tail, value_of, b, l);
                    });
}

// Not inlined: its frame lies below the caller's, where clear_engine_traces
// reaches it.
[[gnu::noinline]] void run_chunk(RunningKey& key, RunCounters& counters, CipherMode mode,
                                 std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    ShortKey s;
    load_short_key(s, key);
    const std::uint8_t tail = key.key_bytes[key.length];
    switch (key.length) {
    case 5: run_short_chunk<5>(s, tail, counters, mode, bytes, count, on_byte); break;
    case 7: run_short_chunk<7>(s, tail, counters, mode, bytes, count, on_byte); break;
    case 9: run_short_chunk<9>(s, tail, counters, mode, bytes, count, on_byte); break;
    case 11: run_short_chunk<11>(s, tail, counters, mode, bytes, count, on_byte); break;
    case 13: run_short_chunk<13>(s, tail, counters, mode, bytes, count, on_byte); break;
    default: run_short_chunk<15>(s, tail, counters, mode, bytes, count, on_byte); break;
    }
    store_short_key(s, key, count);
}

}  // namespace

void transform_chunk_short(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    if (key.length > max_short_key) {
        transform_chunk_portable(key, counters, mode, bytes, count, on_byte);
        return;
    }
    run_chunk(key, counters, mode, bytes, count, on_byte);
    clear_engine_traces();
}
