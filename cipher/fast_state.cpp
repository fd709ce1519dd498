#include "cipher/fast_state.h"

#include <cstring>

void load_fast_state(FastKeyState& state, const RunningKey& key) {
    state.n = key.length;
    std::memset(state.key, 0, sizeof state.key);
    std::memset(state.shifted, 0, sizeof state.shifted);
    std::memcpy(state.key, key.key_bytes, static_cast<std::size_t>(state.n) + 1);
    state.tail = key.key_bytes[state.n];
    state.remainder_multiplier = UINT64_MAX / static_cast<std::uint64_t>(state.n) + 1;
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

void store_fast_state(const FastKeyState& state, RunningKey& key, std::uint64_t bytes_done) {
    std::memcpy(key.key_bytes, state.key, static_cast<std::size_t>(state.n));
    key.feedback = state.feedback;
    key.updates += bytes_done;
}
