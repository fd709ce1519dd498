#pragma once
// The working state that the fast engines keep while they run through a
// chunk, and the maths it rests on.
//
// Three facts about the cipher, with K the working key, n its length, K[n]
// the tail, P[i] = K[0] ^ ... ^ K[i] its prefix XOR, p a plaintext byte, c
// its ciphertext byte and v the key value's low byte:
//
// 1. The values added to the feedback sum are q ^ P[i], with q = p ^ v, and
//    c = q ^ P[n - 1]. Encryption starts from x = p ^ v and XORs in K[0],
//    ..., K[i] before the i-th addition, so x = q ^ P[i] then, and the last
//    x is c. Decryption adds the same values for p; its q is c ^ P[n - 1],
//    and p = q ^ v (byte_ends below).
//
// 2. After an update with f, the new key's prefix XOR is
//    P'[i] = K[0] ^ K[i + 1] ^ (f when i is even), in terms of the key before
//    the update, so no serial scan is needed. The update makes
//    K'[j] = K[j] ^ K[j + 1] ^ f, and in
//      P'[i] = (K[0] ^ K[1]) ^ (K[1] ^ K[2]) ^ ... ^ (K[i] ^ K[i + 1]) ^ f ^ ... ^ f
//    every inner K appears twice and cancels, leaving K[0] ^ K[i + 1]; f
//    appears i + 1 times, so once when i is even and not at all when i is
//    odd. With n odd, P'[n - 1] = K[0] ^ K[n] ^ f.
//
// 3. The key value's signed sum is the unsigned sum of the bytes XOR 0x80,
//    less 128 n. A byte b taken as signed is b for b < 128 and b - 256 from
//    128 on; b ^ 0x80 is b + 128 below 128 and b - 128 from 128 on; so in
//    both cases the signed byte is (b ^ 0x80) - 128. The unsigned total,
//    0 to 255 n, then indexes a table of key values (key_value_table).

#include <cstddef>
#include <cstdint>

#include "cipher/running_key.h"
#include "cipher/wide_math.h"

// Room for 16 vectors of 32 bytes, and one more of zeros behind them.
inline constexpr std::size_t fast_key_room = 544;

struct FastKeyState {
    alignas(32) std::uint8_t key[fast_key_room];      // K, the tail at n, zeros behind
    alignas(32) std::uint8_t shifted[fast_key_room];  // for the prefix XOR, below
    int n = 0;
    std::uint8_t tail = 0;
    // The current key's prefix XOR is P[i] = base ^ shifted[i] ^ (even_fill
    // when i is even), by fact 2: base is K[0] and shifted[i] is K[i + 1] of
    // the key before the last update, even_fill that update's f. P[n - 1] is
    // kept as last_prefix. Before the first update of a chunk, shifted holds
    // the prefix XOR itself, and base and even_fill are 0.
    std::uint8_t base = 0;
    std::uint8_t even_fill = 0;
    std::uint8_t last_prefix = 0;
    std::int32_t signed_sum = 0;  // of the current key's bytes, each as signed
    std::uint32_t feedback = 0;
};

void load_fast_state(FastKeyState& state, const RunningKey& key);
// Stores the state back into key, then clears it: no copy of the working key
// stays behind on the stack.
void store_fast_state(FastKeyState& state, RunningKey& key, std::uint64_t bytes_done);

// Clears what an engine's pass over a chunk leaves of the key beyond its
// records: the stack below the caller's frame, where the pass's frames kept
// their locals and spilled registers, and the vector registers (and the
// general ones that a call may change), which a signal's frame or a later
// spill would put on the stack. Each engine calls it after each chunk, from
// a frame above the one that did the work.
void clear_engine_traces();

// The two ends of one byte's chain (fact 1): q, from which the feedback
// values come, and the output byte.
struct ByteEnds {
    std::uint8_t q;
    std::uint8_t out;
};

template <bool encrypt>
inline ByteEnds byte_ends(std::uint8_t in, std::uint8_t v, std::uint8_t last_prefix) {
    if (encrypt) {
        const std::uint8_t q = in ^ v;
        return {q, static_cast<std::uint8_t>(q ^ last_prefix)};
    }
    const std::uint8_t q = in ^ last_prefix;
    return {q, static_cast<std::uint8_t>(q ^ v)};
}

// U mod n by reciprocal multiplication (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019): with the multiplier
// M = floor((2^64 - 1) / n) + 1, about 2^64 / n, the low 64 bits of M U are
// the fractional part of U / n in 64-bit fixed point (rounded up a little),
// and that fraction times n, ((M U mod 2^64) n) >> 64, is the remainder. It
// is exact for every 32-bit U and every n below 2^32: 64 bits of fraction
// are enough for 32 bits of dividend and 32 of divisor. Loops take a copy,
// which a store through a byte pointer cannot be taken to change.
struct Divisor {
    std::uint64_t multiplier = 0;
    std::uint32_t n = 0;
};

inline Divisor divisor_for(int n) {
    const std::uint64_t divisor = static_cast<std::uint64_t>(n);
    return {UINT64_MAX / divisor + 1, static_cast<std::uint32_t>(n)};
}

inline std::uint32_t remainder_of(std::uint32_t value, Divisor divisor) {
    std::uint64_t fraction = divisor.multiplier * value;
    return static_cast<std::uint32_t>((static_cast<u128>(fraction) * divisor.n) >> 64);
}

// The low byte of the key value, from the signed sum of the current key.
inline std::uint8_t key_value_byte(std::int32_t signed_sum, Divisor divisor) {
    std::uint32_t unsigned_sum = static_cast<std::uint32_t>(signed_sum);
    std::uint32_t remainder = remainder_of(unsigned_sum, divisor);
    std::uint32_t value = remainder != 0 ? remainder : unsigned_sum ^ divisor.n;
    return static_cast<std::uint8_t>(value);
}

// The low byte of the key value for every unsigned total of the working key's
// bytes XOR 0x80 (0 to 255 n; the signed sum is the total less 128 n, fact
// 3), so that the remainder costs one load. Built when the key length
// changes, by one thread while any other waits; the threads of a run (its
// transform, its proof) all have the run's key length.
const std::uint8_t* key_value_table(int n);

// Likewise that byte repeated in all 8 bytes of a word, for keys of up to 15
// working bytes.
const std::uint64_t* spread_key_value_table(int n);
