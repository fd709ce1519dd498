#pragma once
// The working key of the stream cipher, its key value, the update made after
// every byte, and the two byte transforms.

#include <cstddef>
#include <cstdint>
#include <string_view>

// The key as typed: 4 to 511 bytes, read into a field with room for the
// longest and its terminating zero.
inline constexpr std::size_t min_typed_key_length = 4;
inline constexpr std::size_t max_typed_key_length = 511;
inline constexpr std::size_t typed_key_field_size = 512;
static_assert(typed_key_field_size == max_typed_key_length + 1);

// Positions 0 to n of the working key and its tail. The longest typed key is
// odd, so it is also the longest working key.
inline constexpr std::size_t key_bytes_size = 512;
static_assert(max_typed_key_length % 2 == 1 && key_bytes_size == max_typed_key_length + 1);

struct RunningKey {
    // Positions 0 to length - 1: the working key; position length: the tail
    // byte, the right-hand neighbour of the last working byte; zeros behind.
    std::uint8_t key_bytes[key_bytes_size] = {};
    std::int16_t length = 0;     // always odd, 5 to 511
    std::uint32_t feedback = 0;  // running sum; only its low byte is read
    std::uint64_t updates = 0;   // key updates made so far
};

// typed_key holds 4 to 511 bytes. An even-length key gains a 0x00 working
// byte and has its first byte copied into the tail.
RunningKey make_running_key(std::string_view typed_key);

std::int16_t key_value(const RunningKey& key);

void update_key(RunningKey& key);

// What a freshly built key needs before the first byte of a run: the
// feedback sum seeded with the key value, sign-extended, then one update.
void prepare_key(RunningKey& key);

// One byte each way, without the key update; both add the same values to
// feedback, so both directions walk through the same working keys.
std::uint8_t encrypt_byte(RunningKey& key, std::uint8_t plain);
std::uint8_t decrypt_byte(RunningKey& key, std::uint8_t cipher);
