#pragma once
// The six answers of the dialogue, the banner, and the conversion of the
// numeric answers.

#include <climits>
#include <cstddef>
#include <cstdint>

#include "cipher/running_key.h"

// A file name is taken whole up to the longest path the system opens.
inline constexpr std::size_t name_field_size = PATH_MAX;
inline constexpr std::size_t answer_line_size = 80;  // a numeric answer's line

struct Answers {
    char input_name[name_field_size] = {};
    char output_name[name_field_size] = {};
    // A name line longer than its field, or holding a zero byte: the name is
    // refused, never cut.
    bool input_name_too_long = false;
    bool output_name_too_long = false;
    std::int64_t mode = 0;                // 1 encrypt, 2 decrypt, once validated
    std::int64_t buffer_size = 0;         // 0 to 55000 once validated; 0 then means 55000
    std::int64_t keep_input = 0;          // 0 wipe and delete the input, 1 retain it
    char key[typed_key_field_size] = {};  // the typed key; the working key is built from it
    // The key was asked twice (typed at a terminal, the input to be deleted)
    // and the two differ. The second key itself is not kept.
    bool keys_differ = false;
};

// Decimal value of a numeric answer: leading blanks and tabs skipped, one
// optional sign, digits up to the first other character; 0 when there is no
// digit. A value beyond the 64-bit range is clamped to its end, which every
// validation rejects.
std::int64_t answer_number(const char* text);

// Given for a keep answer that is not blank but has no digit where
// answer_number looks for one; neither 0 nor 1, so validation refuses it.
inline constexpr std::int64_t unreadable_keep_answer = -1;

// The fifth answer: 0 (delete) when blank, that is empty or only blanks and
// tabs; answer_number's value when it finds a digit; unreadable_keep_answer
// otherwise, so that "n" or "keep" never means delete.
std::int64_t keep_answer(const char* text);

void show_banner();

void ask_answers(Answers& answers);
