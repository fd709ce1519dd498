#include "cipher/fast_state.h"
#include "process/register_traces.h"

#include <atomic>
#include <cstring>
#include <mutex>

void load_fast_state(FastKeyState& state, const RunningKey& key) {
    state.n = key.length;
    std::memset(state.key, 0, sizeof state.key);
    std::memset(state.shifted, 0, sizeof state.shifted);
    std::memcpy(state.key, key.key_bytes, static_cast<std::size_t>(state.n) + 1);
    state.tail = key.key_bytes[state.n];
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

void store_fast_state(FastKeyState& state, RunningKey& key, std::uint64_t bytes_done) {
    std::memcpy(key.key_bytes, state.key, static_cast<std::size_t>(state.n));
    key.feedback = state.feedback;
    key.updates += bytes_done;
    explicit_bzero(&state, sizeof state);
}

namespace {

// The run's transform and the proving threads may each take an engine's
// first chunk at once, each engine on trial: a table is built by one of
// them, under the lock, and read by all once built.
std::mutex tables_building;

}  // namespace

const std::uint8_t* key_value_table(int n) {
    static std::uint8_t table[255 * 511 + 1];
    static std::atomic<int> built_for{0};
    if (built_for.load(std::memory_order_acquire) != n) {
        std::lock_guard lock(tables_building);
        if (built_for.load(std::memory_order_relaxed) != n) {
            const Divisor divisor = divisor_for(n);
            for (int total = 0; total <= 255 * n; ++total)
                table[total] = key_value_byte(total - 128 * n, divisor);
            built_for.store(n, std::memory_order_release);
        }
    }
    return table;
}

const std::uint64_t* spread_key_value_table(int n) {
    static std::uint64_t table[255 * 15 + 1];
    static std::atomic<int> built_for{0};
    if (n > 15) return nullptr;
    if (built_for.load(std::memory_order_acquire) != n) {
        const std::uint8_t* values = key_value_table(n);
        std::lock_guard lock(tables_building);
        if (built_for.load(std::memory_order_relaxed) != n) {
            for (int total = 0; total <= 255 * n; ++total)
                table[total] = 0x0101010101010101ull * values[total];
            built_for.store(n, std::memory_order_release);
        }
    }
    return table;
}

void clear_engine_traces() {
    // The engines' own frames and spilled vectors lie well within the
    // stack region cleared; the AVX-512 engine's key bits in k0 to k7 are
    // cleared with the vector registers.
    clear_register_traces();
}
