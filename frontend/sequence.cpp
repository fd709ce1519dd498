#include "frontend/sequence.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/file_run.h"
#include "cipher/running_key.h"
#include "console/console.h"
#include "frontend/errors.h"
#include "frontend/input_fate.h"
#include "frontend/run_display.h"

std::FILE* input_stream = nullptr;
std::FILE* output_stream = nullptr;

namespace {

constexpr char final_prompt[] = "Press any key to clear screen and exit to DOS";
constexpr int run_progress_row = 5;
constexpr int run_progress_column = 10;
constexpr int write_error_row = 19;
constexpr int final_prompt_row = 24;

RunningKey running_key;
RunCounters run_counters;
ProgressLine run_progress{run_progress_row, run_progress_column, 0, 0};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void open_files(const Answers& answers) {
    input_stream = std::fopen(answers.input_name, "rb");
    struct stat input_status;
    if (!input_stream || fstat(fileno(input_stream), &input_status) != 0 ||
        S_ISDIR(input_status.st_mode))
        fatal_error(cannot_open_input_status, cannot_open_input_format, answers.input_name);

    // Opened without truncation first, so that an output which turns out to
    // be the input file itself is refused before a byte of it is lost.
    int fd = open(answers.output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat output_status;
    if (fd < 0 || fstat(fd, &output_status) != 0 || same_file(input_status, output_status) ||
        (S_ISREG(output_status.st_mode) && ftruncate(fd, 0) != 0) ||
        !(output_stream = fdopen(fd, "wb"))) {
        if (fd >= 0) close(fd);
        fatal_error(cannot_create_output_status, cannot_create_output_format, answers.output_name);
    }
    // Every chunk goes to the file as it is written, so a short write is seen
    // at the chunk it belongs to.
    std::setvbuf(output_stream, nullptr, _IONBF, 0);
}

AnswerFault answer_fault(const Answers& answers) {
    if (answers.mode != static_cast<int>(CipherMode::Encrypt) &&
        answers.mode != static_cast<int>(CipherMode::Decrypt))
        return {bad_mode_status, bad_mode_text};
    if (answers.buffer_size < 0 || answers.buffer_size > static_cast<std::int64_t>(max_buffer_size))
        return {bad_buffer_size_status, bad_buffer_size_text};
    if (answers.keep_input != 0 && answers.keep_input != 1)
        return {bad_keep_answer_status, bad_keep_answer_text};
    if (std::strlen(answers.key) < min_key_length)
        return {key_too_short_status, key_too_short_text};
    return {};
}

void validate_answers(const Answers& answers) {
    AnswerFault fault = answer_fault(answers);
    if (fault.status != 0) fatal_error(fault.status, "%s", fault.text);
}

void wait_and_exit() {
    set_cursor(final_prompt_row, 0);
    print_text("%s", final_prompt);
    wait_for_key();
    clear_screen();
    std::exit(EXIT_SUCCESS);
}

void run_program() {
    static Answers answers;  // for the whole process, like the key and the counters
    open_console();
    clear_screen();
    set_cursor(0, 0);
    show_banner();
    ask_answers(answers);
    open_files(answers);
    validate_answers(answers);
    if (answers.buffer_size == 0) answers.buffer_size = static_cast<std::int64_t>(max_buffer_size);

    running_key = make_running_key(std::string_view(answers.key, std::strlen(answers.key)));
    run_counters = prepare_run(running_key, input_stream);

    show_run_screen(answers);
    CipherMode mode = static_cast<CipherMode>(answers.mode);
    OnByte on_byte{show_progress_on_byte, &run_progress, &run_progress.next_count};
    RunOutcome outcome =
        run_file(running_key, run_counters, mode, static_cast<std::size_t>(answers.buffer_size),
                 input_stream, output_stream, on_byte);
    if (outcome == RunOutcome::WriteFailed) {
        set_cursor(write_error_row, 0);
        fatal_error(output_write_failed_status, output_write_failed_format, answers.output_name);
    }

    show_report(answers, run_counters, running_key.updates, input_stream, output_stream);
    dispose_input_file(answers, run_counters);
    wait_and_exit();
}
