#pragma once
// The six answers of the dialogue, the banner, and the conversion of the
// numeric answers.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t answer_line_size = 80;
inline constexpr std::size_t key_field_size = 512;
inline constexpr std::size_t min_key_length = 4;

struct Answers {
    char input_name[answer_line_size] = {};
    char output_name[answer_line_size] = {};
    std::int64_t mode = 0;         // 1 encrypt, 2 decrypt, once validated
    std::int64_t buffer_size = 0;  // 0 to 55000 once validated; 0 then means 55000
    std::int64_t keep_input = 0;   // 0 wipe and delete the input, 1 retain it
    char key[key_field_size] = {};
};

// Decimal value of a numeric answer: leading blanks and tabs skipped, one
// optional sign, digits up to the first other character; 0 when there is no
// digit. A value beyond the 64-bit range is clamped to its end, which every
// validation rejects.
std::int64_t answer_number(const char* text);

void show_banner();

void ask_answers(Answers& answers);
