#include "frontend/sequence.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/file_run.h"
#include "cipher/running_key.h"
#include "console/console.h"
#include "console/secrets.h"
#include "frontend/errors.h"
#include "frontend/input_fate.h"
#include "frontend/run_display.h"
#include "frontend/run_files.h"

namespace {

RunFiles files;

constexpr char final_prompt[] = "Press any key to clear screen and exit to DOS";

RunningKey running_key;
RunCounters run_counters;
ProgressLine run_progress{run_progress_place, 0, 0};

// Written into, the file behind standard input, output or error would take
// the screen's texts into the output, or block the run on its own answers.
// A terminal or /dev/null there takes no harm.
bool is_standard_stream_file(const struct stat& output) {
    if (!S_ISREG(output.st_mode) && !S_ISFIFO(output.st_mode)) return false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 && same_file(standard, output)) return true;
    }
    return false;
}

// Two runs writing one output would each take the other's bytes for its
// own, and wipe an input that neither output holds. The lock is held until
// the input's fate is settled; where the file system has no locks, nothing
// is refused.
bool in_use_by_another_run(int fd, const struct stat& output) {
    return S_ISREG(output.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

void open_files(const Answers& answers) {
    if (answers.input_name_too_long)
        fatal_error(error_entry(ErrorId::CannotOpenInput), answers.input_name);
    files.input_stream = std::fopen(answers.input_name, "rb");
    if (!files.input_stream || fstat(fileno(files.input_stream), &files.input_status) != 0 ||
        S_ISDIR(files.input_status.st_mode))
        fatal_error(error_entry(ErrorId::CannotOpenInput), answers.input_name);

    if (answers.output_name_too_long)
        fatal_error(error_entry(ErrorId::CannotCreateOutput), answers.output_name);
    // Opened without truncation: an output which turns out to be the input
    // file itself, or a file open on a standard descriptor, is refused before
    // a byte of it is lost (a file that did not exist before the open can be
    // neither), and an answer refused later leaves an existing output as it
    // was (empty_output truncates it).
    int fd = open(answers.output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat output_status;
    if (fd < 0 || fstat(fd, &output_status) != 0 || same_file(files.input_status, output_status) ||
        is_standard_stream_file(output_status) || in_use_by_another_run(fd, output_status) ||
        !(files.output_stream = fdopen(fd, "wb"))) {
        if (fd >= 0) close(fd);
        fatal_error(error_entry(ErrorId::CannotCreateOutput), answers.output_name);
    }
    // Every chunk goes to the file as it is written, so a short write is seen
    // at the chunk it belongs to.
    std::setvbuf(files.output_stream, nullptr, _IONBF, 0);
}

void empty_output(const Answers& answers) {
    struct stat output_status;
    int fd = fileno(files.output_stream);
    if (fstat(fd, &output_status) != 0 || (S_ISREG(output_status.st_mode) && ftruncate(fd, 0) != 0))
        fatal_error(error_entry(ErrorId::CannotCreateOutput), answers.output_name);
}

AnswerFault answer_fault(const Answers& answers) {
    if (answers.mode != static_cast<int>(CipherMode::Encrypt) &&
        answers.mode != static_cast<int>(CipherMode::Decrypt))
        return {&error_entry(ErrorId::BadMode)};
    if (answers.buffer_size < 0 || answers.buffer_size > static_cast<std::int64_t>(max_buffer_size))
        return {&error_entry(ErrorId::BadBufferSize)};
    if (answers.keep_input != 0 && answers.keep_input != 1)
        return {&error_entry(ErrorId::BadKeepAnswer)};
    if (std::strlen(answers.key) < min_typed_key_length)
        return {&error_entry(ErrorId::KeyTooShort)};
    if (answers.keys_differ) return {&error_entry(ErrorId::KeysDiffer)};
    return {};
}

void validate_answers(const Answers& answers) {
    AnswerFault fault = answer_fault(answers);
    if (fault.error) fatal_error(*fault.error);
}

void wait_and_exit() {
    set_cursor(final_prompt_place);
    print_text("%s", final_prompt);
    // With standard input at its end (answers from a pipe, say) no key is
    // coming: the report stays on the screen, and the shell goes on below it.
    if (wait_for_key())
        clear_screen();
    else
        move_to_next_row();
    std::exit(run_exit_status());
}

void run_program() {
    static Answers answers;  // for the whole process, like the key and the counters
    open_console();
    register_secret(answers.key, sizeof answers.key);
    register_secret(&running_key, sizeof running_key);
    clear_screen();
    set_cursor(banner_place);
    show_banner();
    ask_answers(answers);
    open_files(answers);
    validate_answers(answers);
    empty_output(answers);
    if (answers.buffer_size == 0) answers.buffer_size = static_cast<std::int64_t>(max_buffer_size);

    // Made in a named record, so that its copy on the stack can be cleared.
    RunningKey made = make_running_key(std::string_view(answers.key, std::strlen(answers.key)));
    running_key = made;
    explicit_bzero(&made, sizeof made);
    run_counters = prepare_run(running_key, files.input_stream);

    show_run_screen(answers);
    CipherMode mode = static_cast<CipherMode>(answers.mode);
    OnByte on_byte{show_progress_on_byte, &run_progress, &run_progress.next_count};
    RunOutcome outcome =
        run_file(running_key, run_counters, mode, static_cast<std::size_t>(answers.buffer_size),
                 files.input_stream, files.output_stream, on_byte);
    if (outcome == RunOutcome::WriteFailed)
        fatal_error(error_entry(ErrorId::OutputWriteFailed), answers.output_name);

    show_report(answers, run_counters, running_key.updates, outcome == RunOutcome::ReadFailed,
                files);
    dispose_input_file(answers, run_counters, files);
    wait_and_exit();
}
