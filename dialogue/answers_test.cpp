/*
 * Checks the two conversions of typed answers against tables of text and expected value. Each test
 * loops over its own table and calls the function directly, so no terminal or question is
 * involved. The two functions part on text without a digit: "x1" is 0 to answer_number but
 * unreadable_keep_answer to keep_answer, where 0 would mean delete.
 */
#include "dialogue/answers.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

struct NumberCase {
    const char* text;
    std::int64_t value;
};

TEST(AnswerNumber, ConvertsAsTheDialogueReadsIt) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    // 65537 and 4294967297 are 2^16 + 1 and 2^32 + 1: cut to 16 or 32 bits, either would pass for
    // 1.
    const NumberCase cases[] = {
        {"1", 1},
        {"2", 2},
        {"", 0},
        {"   ", 0},
        {"\t \t2", 2},
        {"+2", 2},
        {"-1", -1},
        {"2abc", 2},
        {"1.5", 1},
        {"0x1", 0},
        {"x1", 0},
        {"-", 0},
        {"+", 0},
        {"+-1", 0},
        {"- 1", 0},
        {"+ 1", 0},
        {"\n1", 0},
        {"55000", 55000},
        {"55001", 55001},
        {"65537", 65537},
        {"007", 7},
        {"4294967297", 4294967297},
        {"9223372036854775807", top},
        {"9223372036854775808", top},
        {"99999999999999999999", top},
        {"-99999999999999999999", bottom},
        {"123456789012345678901234567890", top},
    };
    // EXPECT_EQ goes on after a mismatch, so the quoted text is what tells which row failed.
    for (const NumberCase& c : cases)
        EXPECT_EQ(c.value, answer_number(c.text)) << '"' << c.text << '"';
}

// The fifth answer: blank is the default delete, a number is taken as
// answer_number reads it, and anything else must never come out as 0.
TEST(KeepAnswer, OnlyBlankOrADigitGivesANumber) {
    // "-1" has a digit and reads as -1, the same value as unreadable_keep_answer, so validation
    // refuses both alike.
    const NumberCase cases[] = {
        {"", 0},
        {"   ", 0},
        {" \t ", 0},
        {"0", 0},
        {"1", 1},
        {" 1", 1},
        {"\t0", 0},
        {"1x", 1},
        {"0x", 0},
        {"+1", 1},
        {"-0", 0},
        {"2", 2},
        {"-1", -1},
        {"n", unreadable_keep_answer},
        {"no", unreadable_keep_answer},
        {"N", unreadable_keep_answer},
        {"y", unreadable_keep_answer},
        {"keep", unreadable_keep_answer},
        {"retain", unreadable_keep_answer},
        {" n", unreadable_keep_answer},
        {"\xef\xbc\x91", unreadable_keep_answer},  // a full-width 1
        {"+", unreadable_keep_answer},
        {"-", unreadable_keep_answer},
        {"- 1", unreadable_keep_answer},
        {"x1", unreadable_keep_answer},
        {"\r", unreadable_keep_answer},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(c.value, keep_answer(c.text)) << '"' << c.text << '"';
}

}  // namespace
