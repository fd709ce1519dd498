#pragma once
// What the engines share among themselves and nothing else uses: the tests
// for AVX2 and AVX-512, the word path of the portable engine, and the run of a chunk in
// spans between the calls of on_byte.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cipher/run_types.h"
#include "cipher/running_key.h"

bool avx2_supported();
bool avx512_supported();

// The portable engine's path for keys whose working bytes and tail fit in
// 16 bytes, in 64-bit words; false if the key is longer.
bool transform_chunk_words(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte);

// Runs span(bytes, length) over the chunk in spans that end where on_byte is
// due, and calls it there; it does nothing for counts below *quiet_until.
template <typename Span>
void run_in_spans(RunCounters& counters, std::uint8_t* bytes, std::size_t count, OnByte on_byte,
                  Span span) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t length = count - done;
        if (on_byte.call)
            length = static_cast<std::size_t>(
                next_told(on_byte, counters.bytes_processed, counters.bytes_processed + length) -
                counters.bytes_processed);
        span(bytes + done, length);
        done += length;
        counters.bytes_processed += length;
        if (on_byte.call)
            on_byte.call(on_byte.context, counters.bytes_processed, counters.input_length);
    }
}

// run_in_spans with the direction fixed at compile time: span(encrypt,
// bytes, length) gets encrypt as std::true_type or std::false_type, so that
// each direction has its own loop.
template <typename Span>
void run_in_spans_of(CipherMode mode, RunCounters& counters, std::uint8_t* bytes, std::size_t count,
                     OnByte on_byte, Span span) {
    if (mode == CipherMode::Encrypt)
        run_in_spans(counters, bytes, count, on_byte,
                     [&span](std::uint8_t* b, std::size_t l) { span(std::true_type{}, b, l); });
    else
        run_in_spans(counters, bytes, count, on_byte,
                     [&span](std::uint8_t* b, std::size_t l) { span(std::false_type{}, b, l); });
}
