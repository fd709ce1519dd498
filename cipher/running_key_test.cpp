/*
 * Checks the key's layout, its value, one update and the two byte transforms, mostly against
 * results worked out by hand. Each test builds its key with make_running_key and never calls
 * prepare_key, so feedback starts at zero unless the test sets it.
 */
#include "cipher/running_key.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MakeRunningKey, OddKeyIsTheTypedBytesWithAZeroTail) {
    RunningKey key = make_running_key("abcde");
    EXPECT_EQ(5, key.length);
    EXPECT_EQ("abcde", std::string(reinterpret_cast<char*>(key.key_bytes), 5));
    EXPECT_EQ(0x00, key.key_bytes[5]);
    EXPECT_EQ(0u, key.feedback);
    EXPECT_EQ(0u, key.updates);
}

TEST(MakeRunningKey, EvenKeyGainsAZeroByteAndCopiesTheFirstIntoTheTail) {
    RunningKey key = make_running_key("abcd");
    EXPECT_EQ(5, key.length);
    // The explicit length 7 keeps the embedded zeros: four typed bytes, the added 0x00, the tail
    // 'a' and one untouched zero behind it.
    EXPECT_EQ(std::string("abcd\0a\0", 7), std::string(reinterpret_cast<char*>(key.key_bytes), 7));
}

TEST(MakeRunningKey, LongestKey) {
    std::string typed(511, '\x91');
    RunningKey key = make_running_key(typed);
    EXPECT_EQ(511, key.length);
    EXPECT_EQ(0x91, key.key_bytes[510]);
    // With 511 working bytes the tail is the array's last element, still zero from initialisation.
    EXPECT_EQ(0x00, key.key_bytes[511]);
}

struct KeyValueCase {
    std::string typed;
    std::int16_t value;
};

TEST(KeyValue, RemainderOfTheUnsignedSum) {
    // In the third case 0xFFFFFFFF ^ 5 is 0xFFFFFFFA, whose low 16 bits read as -6.
    const KeyValueCase cases[] = {
        {"abcd", 4},                          // 394 mod 5
        {"abcde", 490},                       // 495 mod 5 = 0: 495 xor 5
        {"\xff\x01\x01\x01\xfd", -6},         // sum -1, unsigned 2^32 - 1 divisible by 5
        {"\xff\xff\xff\xff\xff", 1},          // sum -5: (2^32 - 5) mod 5 = 1, not 0
        {"\x80\x80\x80\x80\x80\x80\x80", 4},  // sum -896: (2^32 - 896) mod 7
    };
    for (const KeyValueCase& c : cases)
        EXPECT_EQ(c.value, key_value(make_running_key(c.typed))) << c.typed;
}

TEST(UpdateKey, EachByteFromItsRightNeighbourAndTheFeedbackLowByte) {
    RunningKey key = make_running_key("abcd");  // a b c d 00 | tail a
    key.feedback = 0x1234'5601;                 // low byte 01
    update_key(key);
    const std::uint8_t expected[] = {'a' ^ 'b' ^ 1, 'b' ^ 'c' ^ 1, 'c' ^ 'd' ^ 1,
                                     'd' ^ 0 ^ 1,   0 ^ 'a' ^ 1,   'a'};
    // Six positions, not five, so that the tail is seen to stay 'a'.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], key.key_bytes[i]) << i;
    EXPECT_EQ(1u, key.updates);
}

TEST(ByteTransforms, DecryptUndoesEncryptAndFeedsTheSameSum) {
    RunningKey encrypting = make_running_key("secret key");
    RunningKey decrypting = encrypting;
    for (int p = 0; p < 256; ++p) {
        std::uint8_t c = encrypt_byte(encrypting, static_cast<std::uint8_t>(p));
        EXPECT_EQ(p, decrypt_byte(decrypting, c));
        // Compared before the updates: a differing low byte would give the two sides different
        // keys for the next byte.
        EXPECT_EQ(encrypting.feedback, decrypting.feedback);
        update_key(encrypting);
        update_key(decrypting);
    }
}

}  // namespace
