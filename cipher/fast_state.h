#pragma once
// The working state that the fast engines keep while they run through a
// chunk, and what they share.
//
// They rest on three facts about the cipher:
// - with q = p ^ v and P the prefix XOR of the working key
//   (P[i] = K[0] ^ ... ^ K[i]), the values added to the feedback sum are
//   q ^ P[i], and the ciphertext byte is q ^ P[n - 1];
// - after an update with f, the new key's prefix XOR is
//   P'[i] = K[0] ^ K[i + 1] ^ (f when i is even), in terms of the key before
//   the update (K[n] the tail), so no serial scan is needed;
// - the key value's signed sum is the unsigned sum of the bytes XOR 0x80,
//   less 128 n.

#include <cstddef>
#include <cstdint>

#include "cipher/file_run.h"
#include "cipher/running_key.h"

// Room for 16 vectors of 32 bytes, and one more of zeros behind them.
inline constexpr std::size_t fast_key_room = 544;

struct FastKeyState {
    alignas(32) std::uint8_t key[fast_key_room];      // K, the tail at n, zeros behind
    alignas(32) std::uint8_t shifted[fast_key_room];  // for the prefix XOR, below
    int n = 0;
    std::uint8_t tail = 0;
    // The current key's prefix XOR is P[i] = base ^ shifted[i] ^ (even_fill
    // when i is even); P[n - 1] is kept as last_prefix.
    std::uint8_t base = 0;
    std::uint8_t even_fill = 0;
    std::uint8_t last_prefix = 0;
    std::int32_t signed_sum = 0;  // of the current key's bytes, each as signed
    std::uint32_t feedback = 0;
};

bool avx2_supported();

void load_fast_state(FastKeyState& state, const RunningKey& key);
void store_fast_state(const FastKeyState& state, RunningKey& key, std::uint64_t bytes_done);

// U mod n with two multiplications (exact for every 32-bit U). Loops take a
// copy, which a store through a byte pointer cannot be taken to change.
struct Divisor {
    std::uint64_t multiplier = 0;
    std::uint32_t n = 0;
};

inline Divisor divisor_for(int n) {
    const std::uint64_t divisor = static_cast<std::uint64_t>(n);
    return {UINT64_MAX / divisor + 1, static_cast<std::uint32_t>(n)};
}

inline std::uint32_t remainder_of(std::uint32_t value, Divisor divisor) {
#ifdef __SIZEOF_INT128__
    __extension__ typedef unsigned __int128 u128;
    std::uint64_t low = divisor.multiplier * value;
    return static_cast<std::uint32_t>((static_cast<u128>(low) * divisor.n) >> 64);
#else
    return value % divisor.n;
#endif
}

// The low byte of the key value, from the signed sum of the current key.
inline std::uint8_t key_value_byte(std::int32_t signed_sum, Divisor divisor) {
    std::uint32_t unsigned_sum = static_cast<std::uint32_t>(signed_sum);
    std::uint32_t remainder = remainder_of(unsigned_sum, divisor);
    std::uint32_t value = remainder != 0 ? remainder : unsigned_sum ^ divisor.n;
    return static_cast<std::uint8_t>(value);
}

// Runs span(bytes, length) over the chunk in spans that end where on_byte is
// due, and calls it there; it does nothing for counts below *quiet_until.
template <typename Span>
void run_in_spans(RunCounters& counters, std::uint8_t* bytes, std::size_t count, OnByte on_byte,
                  Span span) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t length = count - done;
        if (on_byte.call) {
            std::uint64_t next = counters.bytes_processed + 1;
            std::uint64_t due = on_byte.quiet_until ? *on_byte.quiet_until : next;
            if (due > next && due - counters.bytes_processed < length)
                length = static_cast<std::size_t>(due - counters.bytes_processed);
            else if (due <= next)
                length = 1;
        }
        span(bytes + done, length);
        done += length;
        counters.bytes_processed += length;
        if (on_byte.call)
            on_byte.call(on_byte.context, counters.bytes_processed, counters.input_length);
    }
}

// The low byte of the key value for every unsigned total of the working key's
// bytes XOR 0x80 (0 to 255 n; the signed sum is the total less 128 n), so
// that the remainder costs one load. Built once for each key length.
const std::uint8_t* key_value_table(int n);

// Likewise that byte repeated in all 8 bytes of a word, for keys of up to 15
// working bytes.
const std::uint64_t* spread_key_value_table(int n);

// The fast path for keys whose working bytes and tail fit in 16 bytes, in
// 64-bit words; false if the key is longer.
bool transform_chunk_words(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte);
