#include "cipher/engine.h"
#include "cipher/fast_state.h"

namespace {

template <bool encrypt>
void run_span(FastKeyState& s, std::uint8_t* bytes, std::size_t length) {
    const int n = s.n;
    const Divisor divisor = divisor_for(n);
    for (std::size_t t = 0; t < length; ++t) {
        std::uint8_t v = key_value_byte(s.signed_sum, divisor);
        std::uint8_t q, out;
        if (encrypt) {
            q = bytes[t] ^ v;
            out = q ^ s.last_prefix;
        } else {
            q = bytes[t] ^ s.last_prefix;
            out = q ^ v;
        }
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

}  // namespace

void transform_chunk_portable(RunningKey& key, RunCounters& counters, CipherMode mode,
                              std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    if (transform_chunk_words(key, counters, mode, bytes, count, on_byte)) return;
    FastKeyState state;
    load_fast_state(state, key);
    if (mode == CipherMode::Encrypt)
        run_in_spans(counters, bytes, count, on_byte,
                     [&state](std::uint8_t* b, std::size_t l) { run_span<true>(state, b, l); });
    else
        run_in_spans(counters, bytes, count, on_byte,
                     [&state](std::uint8_t* b, std::size_t l) { run_span<false>(state, b, l); });
    store_fast_state(state, key, count);
}
