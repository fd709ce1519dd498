// Arbitrary bytes as the whole standard input of the dialogue: the answer
// lines, their conversion to numbers and the validation of the answers.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "cipher/file_run.h"
#include "console/answer_input.h"
#include "console/safe_name.h"
#include "console/screen.h"
#include "dialogue/answers.h"
#include "dialogue/dialogue.h"
#include "dialogue/dialogue_messages.h"

namespace {

// Aborting makes the fuzzer stop and keep the current input as a failing one. Unlike assert, the
// check still holds when NDEBUG is defined.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "dialogue fuzz: %s\n", what);
    std::abort();
}

// The conversion as the C library does it, after the blanks and tabs that
// are the only white space an answer may start with.
std::int64_t reference_number(const char* text) {
    const char* at = text + std::strspn(text, " \t");
    // strtoll would itself skip a carriage return, vertical tab or form feed, so these are caught
    // first: "\r5" must give 0 here, where strtoll alone would give 5.
    if (std::isspace(static_cast<unsigned char>(*at))) return 0;
    return std::strtoll(at, nullptr, 10);
}

void check_numbers(const std::uint8_t* data, std::size_t size) {
    std::string line;
    // The loop runs one step past the data so that a last line without a newline is checked too:
    // "1\n2" checks "1" and then "2", and empty input checks one empty line.
    for (std::size_t at = 0; at <= size; ++at) {
        if (at < size && data[at] != '\n') {
            line += static_cast<char>(data[at]);
            continue;
        }
        // Both conversions take a C string, so a zero byte within the line ends it for both alike.
        require(answer_number(line.c_str()) == reference_number(line.c_str()),
                "answer_number differs from strtoll");
        line.clear();
    }
}

// Looks no further than the field itself, so a missing terminator is found before strlen runs over
// the key.
bool terminated(const char* field, std::size_t capacity) {
    return std::memchr(field, '\0', capacity) != nullptr;
}

// A memory file takes the whole input before anyone reads it, where a pipe could fill up and block
// this single thread. Each dup2 also closes the previous input's file on descriptor 0.
void feed_standard_input(const std::uint8_t* data, std::size_t size) {
    int fd = memfd_create("answers", 0);
    require(fd >= 0, "memfd_create failed");
    for (std::size_t done = 0; done < size;) {
        ssize_t written = write(fd, data + done, size - done);
        require(written > 0, "write to the memory file failed");
        done += static_cast<std::size_t>(written);
    }
    // The duplicated descriptor shares this file offset: without the rewind, reading would start
    // at the end of the data.
    require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    require(dup2(fd, STDIN_FILENO) == STDIN_FILENO, "dup2 failed");
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The questions go nowhere; the fuzzer reports on standard error.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) std::abort();
    close(null_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_numbers(data, size);

    feed_standard_input(data, size);
    open_console();
    Answers answers;
    ask_answers(answers);
    std::fflush(stdout);

    require(terminated(answers.input_name, sizeof answers.input_name), "input name unterminated");
    require(terminated(answers.output_name, sizeof answers.output_name),
            "output name unterminated");
    require(terminated(answers.key, sizeof answers.key), "key unterminated");
    require(!answers.keys_differ, "piped answers asked for the key twice");

    // Refused answers are a normal result, provided the status lies in 3 to 6. The checks after
    // this block restate the limits for accepted answers, independently of answer_fault.
    if (std::optional<ErrorId> fault = answer_fault(answers)) {
        int status = exit_code(error_entry(*fault).status);
        require(status >= 3 && status <= 6, "unknown fault");
        return 0;
    }
    require(answers.mode == 1 || answers.mode == 2, "accepted a bad mode");
    require(answers.buffer_size >= 0 &&
                answers.buffer_size <= static_cast<std::int64_t>(max_buffer_size),
            "accepted a bad buffer size");
    require(answers.keep_input == 0 || answers.keep_input == 1, "accepted a bad keep answer");
    std::size_t key_length = std::strlen(answers.key);
    // The upper bound is strict because the terminator takes one byte of the field.
    require(key_length >= min_typed_key_length && key_length < typed_key_field_size,
            "accepted a bad key");
    return 0;
}
