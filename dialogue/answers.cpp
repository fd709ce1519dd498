#include "dialogue/answers.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "console/answer_input.h"
#include "console/safe_name.h"
#include "console/screen.h"
#include "kvt_version.h"
#include "process/register_traces.h"

namespace {

// An answer line, and then its row ended where the terminal shows the
// dialogue as plain lines (an answer that came from a pipe is not echoed).
bool read_answer(char* field, std::size_t capacity, Echo echo) {
    bool whole = read_answer_line(field, capacity, echo);
    end_answer_row();
    return whole;
}

constexpr char title_text[] = "                         Kavettan -KVT-\n";
constexpr char version_text[] = "                              Version " KVT_VERSION "\n";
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
constexpr char key_again_prompt[] = "KEY (again): ";

const char* after_blanks(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

// Where answer_number's digits begin: after the blanks and one sign.
const char* first_digit_place(const char* text, bool* negative) {
    const char* at = after_blanks(text);
    *negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    return at;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The deletion the fifth answer asks for cannot be undone, and nothing would
// tell a slip in the key from the right one: the key is typed a second time,
// compared, and the second copy wiped at once.
bool second_key_differs(const char* key) {
    char again[typed_key_field_size];
    set_cursor(key_again_place);
    print_text("%s", key_again_prompt);
    read_answer(again, sizeof again, Echo::hidden);
    bool differ = std::strcmp(key, again) != 0;
    explicit_bzero(again, sizeof again);
    // strcmp compared both keys in vector registers.
    clear_register_traces();
    return differ;
}

}  // namespace

std::int64_t answer_number(const char* text) {
    bool negative = false;
    const char* at = first_digit_place(text, &negative);
    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0;
    for (; is_digit(*at); ++at) {
        unsigned digit = static_cast<unsigned>(*at - '0');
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

std::int64_t keep_answer(const char* text) {
    if (*after_blanks(text) == '\0') return 0;
    bool negative = false;
    if (!is_digit(*first_digit_place(text, &negative))) return unreadable_keep_answer;
    return answer_number(text);
}

void show_banner() {
    print_text("%s", title_text);
    print_text("%s", version_text);
    print_text("%s", notice_text);
}

void ask_answers(Answers& answers) {
    print_text("%s", input_question);
    answers.input_name_too_long =
        !read_answer(answers.input_name, sizeof answers.input_name, Echo::shown);
    print_text("%s", output_question);
    answers.output_name_too_long =
        !read_answer(answers.output_name, sizeof answers.output_name, Echo::shown);
    char line[answer_line_size];
    print_text("%s", mode_question);
    read_answer(line, sizeof line, Echo::shown);
    answers.mode = answer_number(line);
    print_text("%s", buffer_question);
    read_answer(line, sizeof line, Echo::shown);
    answers.buffer_size = answer_number(line);
    print_text(delete_question_format, shown_name(answers.input_name));
    print_text("%s", delete_default_text);
    print_text("%s", delete_choice_text);
    // Only a line that is blank whole means the default; one cut to its
    // field may have had its digit further on.
    bool keep_line_whole = read_answer(line, sizeof line, Echo::shown);
    answers.keep_input = keep_line_whole ? keep_answer(line) : unreadable_keep_answer;
    print_text("%s", key_question);
    set_cursor(key_prompt_place);
    print_text("%s", key_prompt);
    read_answer(answers.key, sizeof answers.key, Echo::hidden);
    // Piped answers stay six lines: only a key typed at a terminal is asked again.
    if (input_is_terminal() && answers.keep_input == 0)
        answers.keys_differ = second_key_differs(answers.key);
}
