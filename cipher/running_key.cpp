/*
 * Turns the typed bytes into a working key and carries it through a run. The order is
 * make_running_key, prepare_key once, then for each byte one transform followed by update_key. The
 * transforms leave key_bytes alone and only add to feedback; update_key then folds that sum's low
 * byte into every working position, so each key depends on the bytes before it.
 */
#include "cipher/running_key.h"

#include <cstring>

RunningKey make_running_key(std::string_view typed_key) {
    RunningKey key;
    std::size_t typed_length = typed_key.size();
    std::memcpy(key.key_bytes, typed_key.data(), typed_length);
    if (typed_length % 2 == 1) {
        key.length = static_cast<std::int16_t>(typed_length);
    } else {
        key.length = static_cast<std::int16_t>(typed_length + 1);
        key.key_bytes[typed_length] = 0x00;
        // A 510-byte key puts its tail at index 511, the last element. No update rewrites the
        // tail.
        key.key_bytes[typed_length + 1] = key.key_bytes[0];
    }
    return key;
}

std::int16_t key_value(const RunningKey& key) {
    std::int32_t sum = 0;
    for (int i = 0; i < key.length; ++i) sum += static_cast<std::int8_t>(key.key_bytes[i]);
    // The remainder is taken of the sum read as unsigned, not of the signed sum.
    std::uint32_t unsigned_sum = static_cast<std::uint32_t>(sum);
    std::uint32_t n = static_cast<std::uint32_t>(key.length);
    // A length of 0 would divide by zero here.
    std::uint32_t remainder = unsigned_sum % n;
    if (remainder != 0) return static_cast<std::int16_t>(remainder);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(unsigned_sum ^ n));
}

void update_key(RunningKey& key) {
    ++key.updates;
    std::uint8_t f = static_cast<std::uint8_t>(key.feedback);
    // Ascending, so each right-hand neighbour still holds its old value.
    for (int i = 0; i < key.length; ++i)
        key.key_bytes[i] = static_cast<std::uint8_t>(key.key_bytes[i] ^ key.key_bytes[i + 1] ^ f);
}

void prepare_key(RunningKey& key) {
    // A key value of -6 becomes 0xFFFFFFFA, so the update mixes in 0xFA.
    key.feedback = static_cast<std::uint32_t>(static_cast<std::int32_t>(key_value(key)));
    update_key(key);
}

std::uint8_t encrypt_byte(RunningKey& key, std::uint8_t plain) {
    std::uint8_t v = static_cast<std::uint8_t>(key_value(key));
    std::uint8_t x = plain ^ v;
    for (int i = 0; i < key.length; ++i) {
        x ^= key.key_bytes[i];
        key.feedback += x;
    }
    return x;
}

std::uint8_t decrypt_byte(RunningKey& key, std::uint8_t cipher) {
    std::uint8_t v = static_cast<std::uint8_t>(key_value(key));
    std::uint8_t y = cipher ^ v;
    for (int i = 0; i < key.length; ++i) y ^= key.key_bytes[i];
    // y is the plain byte again, so y ^ v is encrypt_byte's starting x and the loop adds the same
    // partial values.
    std::uint8_t x = y ^ v;
    for (int i = 0; i < key.length; ++i) {
        x ^= key.key_bytes[i];
        key.feedback += x;
    }
    return y;
}
