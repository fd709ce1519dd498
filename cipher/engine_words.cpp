// A fast engine: before and after any change here, run the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// (compare its ratios; the MB/s of this machine drift from run to run), the
// engine tests
//   ctest --test-dir build -R 'FastEngines|FastState|FileRun' --output-on-failure
// and the fuzz targets, which check every engine against the reference one
//   CXX=clang++ cmake -S . -B build-fuzz -DKVT_FUZZ=ON
//   cmake --build build-fuzz --target dialogue_fuzz key_run_fuzz && .ci/fuzz build-fuzz 60
//
// The portable engine's keys of up to 15 working bytes: the key, its tail and
// the shifted copy fit in one or two 64-bit words, and every sum over the key
// is a few word operations, which keeps each byte's dependency chain short.

#include <cstring>

#include "cipher/engine_parts.h"
#include "cipher/fast_state.h"

namespace {

constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t even_byte_ones = 0x0001000100010001ull;

// The multiplier that adds four 16-bit lanes into the top one. Read from
// memory, so that it stays one multiplication (three cycles) rather than a
// longer chain of shifts and adds.
volatile std::uint64_t lane_adder_source = 0x0001000100010001ull;

// The exact sum of the bytes of W words (at most 16 bytes of 255).
template <int W>
inline std::uint32_t byte_total(const std::uint64_t* words, std::uint64_t lane_adder) {
    std::uint64_t lanes = 0;
    for (int w = 0; w < W; ++w) lanes += (words[w] & low_bytes) + ((words[w] >> 8) & low_bytes);
    return static_cast<std::uint32_t>((lanes * lane_adder) >> 48);
}

template <int W>
struct Words {
    std::uint64_t key[W];        // working key, tail at byte n, zeros behind
    std::uint64_t shifted[W];    // as FastKeyState::shifted
    std::uint64_t inside[W];     // 0xFF for bytes below n
    std::uint64_t ones[W];       // 0x01 for bytes below n
    std::uint64_t even_ones[W];  // 0x01 for even bytes below n
    std::uint64_t tail[W];       // the tail byte at n
};

template <int W>
void load_words(Words<W>& words, const FastKeyState& s) {
    std::memcpy(words.key, s.key, sizeof words.key);
    std::memcpy(words.shifted, s.shifted, sizeof words.shifted);
    for (int w = 0; w < W; ++w) {
        std::uint64_t inside = 0, tail = 0;
        for (int b = 0; b < 8; ++b) {
            int i = 8 * w + b;
            if (i < s.n) inside |= std::uint64_t{0xFF} << (8 * b);
            if (i == s.n) tail |= std::uint64_t{s.tail} << (8 * b);
        }
        words.inside[w] = inside;
        words.ones[w] = inside & byte_ones;
        words.even_ones[w] = inside & even_byte_ones;
        words.tail[w] = tail;
    }
}

template <int W, bool encrypt>
void run_words(FastKeyState& s, Words<W>& words, std::uint8_t* bytes, std::size_t length) {
    Words<W> k = words;  // in registers: the stores of output bytes cannot touch it
    const std::uint8_t* value_of = key_value_table(s.n);
    // The key value's low byte in every byte of a word, by the same total: in
    // encryption it saves the step from the value to the word on the chain.
    const std::uint64_t* spread_value_of = spread_key_value_table(s.n);
    std::uint8_t base = s.base, even_fill = s.even_fill, last_prefix = s.last_prefix;
    std::uint32_t total = static_cast<std::uint32_t>(s.signed_sum + 128 * s.n);
    std::uint32_t feedback = s.feedback;
    const std::uint8_t tail_byte = s.tail;
    const std::uint64_t lane_adder = lane_adder_source;

    for (std::size_t t = 0; t < length; ++t) {
        const std::uint8_t in = bytes[t];
        std::uint8_t v = value_of[total];
        const auto [q, out] = byte_ends<encrypt>(in, v, last_prefix);
        bytes[t] = out;

        // The values q ^ P[i] added to the feedback sum.
        std::uint64_t terms[W];
        if (encrypt) {
            std::uint64_t spread_v = spread_value_of[total];
            for (int w = 0; w < W; ++w)
                terms[w] = k.shifted[w] ^ (k.ones[w] * static_cast<std::uint8_t>(base ^ in)) ^
                           (spread_v & k.inside[w]) ^ (k.even_ones[w] * even_fill);
        } else {
            for (int w = 0; w < W; ++w)
                terms[w] = k.shifted[w] ^ (k.ones[w] * static_cast<std::uint8_t>(base ^ q)) ^
                           (k.even_ones[w] * even_fill);
        }
        feedback += byte_total<W>(terms, lane_adder);
        std::uint8_t f = static_cast<std::uint8_t>(feedback);

        // The update, the next shifted copy and the new key's total.
        std::uint8_t first = static_cast<std::uint8_t>(k.key[0]);
        std::uint64_t signed_bytes[W];
        for (int w = 0; w < W; ++w) {
            std::uint64_t next = k.key[w] >> 8;
            if (w + 1 < W) next |= k.key[w + 1] << 56;
            std::uint64_t pair = (k.key[w] ^ next) & k.inside[w];
            k.shifted[w] = next;
            k.key[w] = (pair ^ (k.ones[w] * f)) | k.tail[w];
            signed_bytes[w] = pair ^ (k.ones[w] * static_cast<std::uint8_t>(f ^ 0x80));
        }
        total = byte_total<W>(signed_bytes, lane_adder);
        base = first;
        even_fill = f;
        last_prefix = first ^ tail_byte ^ f;
    }

    words = k;
    std::memcpy(s.key, k.key, sizeof k.key);
    std::memcpy(s.shifted, k.shifted, sizeof k.shifted);
    s.base = base;
    s.even_fill = even_fill;
    s.last_prefix = last_prefix;
    s.signed_sum = static_cast<std::int32_t>(total) - 128 * s.n;
    s.feedback = feedback;
}

template <int W>
void run_chunk(FastKeyState& state, RunCounters& counters, CipherMode mode, std::uint8_t* bytes,
               std::size_t count, OnByte on_byte) {
    Words<W> words;
    load_words(words, state);
    run_in_spans_of(mode, counters, bytes, count, on_byte,
                    [&](auto encrypt, std::uint8_t* b, std::size_t l) {
                        run_words<W, decltype(encrypt)::value>(state, words, b, l);
                    });
    explicit_bzero(&words, sizeof words);  // the key, word by word
}

}  // namespace

bool transform_chunk_words(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    if (key.length + 1 > 16) return false;
    FastKeyState state;
    load_fast_state(state, key);
    if (key.length + 1 <= 8)
        run_chunk<1>(state, counters, mode, bytes, count, on_byte);
    else
        run_chunk<2>(state, counters, mode, bytes, count, on_byte);
    store_fast_state(state, key, count);
    return true;
}
