/*
 * Asks the six questions of the dialogue and turns the numeric replies into numbers. ask_answers
 * fills an Answers in a fixed order, and its numeric questions go through ask_number, which reads
 * a line and hands it to answer_number. Ranges are not checked here, so the caller must validate
 * the result before using it.
 */
#include "frontend/answers.h"

#include <cstdint>
#include <limits>

#include "console/console.h"

namespace {

constexpr char title_text[] = "                         Kavettan -KVT-\n";
constexpr char version_text[] = "                              Version 1.019\n";
constexpr char notice_text[] =
    "        Encrypts or decrypts a file; only the same key decrypts it again\n\n";

constexpr char input_question[] = "(1) Please enter the input file name: ";
constexpr char output_question[] = "(2) Please enter the output file name: ";
constexpr char mode_question[] = "(3) Cipher operation mode ( 1: encrypt, 2: decrypt ): ";
constexpr char buffer_question[] = "(4) Size of processing buffer (55,000 maximum): ";
constexpr char delete_question_format[] = "(5) Delete input file <%s>?\n";
constexpr char delete_default_text[] = "    Default is to delete\n";
constexpr char delete_choice_text[] = "    Enter ('0': delete, '1': retain): ";
constexpr char key_question[] =
    "(6) Please enter your KEY below (greater than 3 bytes, and less than 127 bytes)";
constexpr char key_prompt[] = "KEY: ";

// An empty line gives 0, as does one without a digit.
std::int64_t ask_number(const char* question) {
    char line[answer_line_size];
    print_text("%s", question);
    read_answer_line(line, sizeof line, Echo::shown);
    return answer_number(line);
}

}  // namespace

std::int64_t answer_number(const char* text) {
    const char* at = text;
    while (*at == ' ' || *at == '\t') ++at;
    bool negative = false;
    if (*at == '-' || *at == '+') {
        negative = *at == '-';
        ++at;
    }
    // The largest accepted value is 9223372036854775807, and limit + 1 still fits the unsigned
    // type, so it can mark an overflow.
    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        unsigned digit = static_cast<unsigned>(*at - '0');
        // Tests before multiplying, so value * 10 + digit cannot pass the limit. After
        // 922337203685477580 a 7 is still taken, while an 8 marks the overflow.
        if (value > (limit - digit) / 10)
            value = limit + 1;  // past every accepted range; stays there
        else
            value = value * 10 + digit;
    }
    if (value > limit)
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    std::int64_t whole = static_cast<std::int64_t>(value);
    return negative ? -whole : whole;
}

void show_banner() {
    print_text("%s", title_text);
    print_text("%s", version_text);
    print_text("%s", notice_text);
}

// The order of the questions is also the order of the lines when the answers come from a pipe, so
// moving one breaks such input.
void ask_answers(Answers& answers) {
    print_text("%s", input_question);
    read_answer_line(answers.input_name, sizeof answers.input_name, Echo::shown);
    print_text("%s", output_question);
    read_answer_line(answers.output_name, sizeof answers.output_name, Echo::shown);
    answers.mode = ask_number(mode_question);
    answers.buffer_size = ask_number(buffer_question);
    print_text(delete_question_format, answers.input_name);
    print_text("%s", delete_default_text);
    // An empty reply becomes 0, which agrees with the default just printed.
    answers.keep_input = ask_number(delete_choice_text);
    print_text("%s", key_question);
    set_cursor(key_prompt_place);
    print_text("%s", key_prompt);
    // Read without echo, so the key does not appear on the screen.
    read_answer_line(answers.key, sizeof answers.key, Echo::hidden);
}
