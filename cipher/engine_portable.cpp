// A fast engine: before and after any change here, run the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// (compare its ratios; the MB/s of this machine drift from run to run), the
// engine tests
//   ctest --test-dir build -R 'FastEngines|FastState|FileRun' --output-on-failure
// and the fuzz targets, which check every engine against the reference one
//   CXX=clang++ cmake -S . -B build-fuzz -DKVT_FUZZ=ON
//   cmake --build build-fuzz --target dialogue_fuzz key_run_fuzz && .ci/fuzz build-fuzz 60
//
// Keys of 17 working bytes and more: plain loops over the key and its prefix
// XOR (fast_state.h); shorter keys go to the word path (engine_words.cpp).

#include "cipher/engine.h"
#include "cipher/engine_parts.h"
#include "cipher/fast_state.h"

namespace {

template <bool encrypt>
void run_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    const int n = s.n;
    const Divisor divisor = divisor_for(n);
    for (std::size_t t = 0; t < length; ++t) {
        std::uint8_t v = key_value_byte(s.signed_sum, divisor);
        const auto [q, out] = byte_ends<encrypt>(bytes[t], v, s.last_prefix);
        bytes[t] = out;

        // The values q ^ P[i] added to the feedback sum.
        std::uint8_t odd_term = s.base ^ q;
        std::uint8_t even_term = odd_term ^ s.even_fill;
        std::uint32_t sum = 0;
        int i = 0;
        for (; i + 1 < n; i += 2)
            sum += static_cast<std::uint8_t>(s.shifted[i] ^ even_term) +
                   static_cast<std::uint8_t>(s.shifted[i + 1] ^ odd_term);
        sum += static_cast<std::uint8_t>(s.shifted[i] ^ even_term);  // n is odd
        s.feedback += sum;
        std::uint8_t f = static_cast<std::uint8_t>(s.feedback);

        // The update, and what the next byte needs of the new key.
        std::uint8_t first = s.key[0];
        std::int32_t new_sum = 0;
        for (i = 0; i < n; ++i) {
            std::uint8_t neighbour = s.key[i + 1];
            s.shifted[i] = neighbour;
            std::uint8_t updated = s.key[i] ^ neighbour ^ f;
            s.key[i] = updated;
            new_sum += static_cast<std::int8_t>(updated);
        }
        s.signed_sum = new_sum;
        s.base = first;
        s.even_fill = f;
        s.last_prefix = first ^ s.tail ^ f;
    }
}

// Not inlined: its frame lies below the caller's, where clear_engine_traces
// reaches it.
[[gnu::noinline]] void run_chunk(RunningKey& key, RunCounters& counters, CipherMode mode,
                                 std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    if (transform_chunk_words(key, counters, mode, bytes, count, on_byte)) return;
    FastKeyState state;
    load_fast_state(state, key);
    run_in_spans_of(mode, counters, bytes, count, on_byte,
                    [&state](auto encrypt, std::uint8_t* b, std::size_t l) {
                        run_span<decltype(encrypt)::value>(state, b, l);
                    });
    store_fast_state(state, key, count);
}

}  // namespace

void transform_chunk_portable(RunningKey& key, RunCounters& counters, CipherMode mode,
                              std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    run_chunk(key, counters, mode, bytes, count, on_byte);
    clear_engine_traces();
}
