#include "dialogue/dialogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/answer_input.h"
#include "console/screen.h"
#include "core/run.h"
#include "dialogue/dialogue_messages.h"
#include "dialogue/screen_printer.h"
#include "process/register_traces.h"
#include "process/secrets.h"

namespace {

constexpr char final_prompt[] = "Press any key to clear screen and exit to DOS";

[[noreturn]] void wait_and_exit(ExitStatus status) {
    set_cursor(final_prompt_place);
    print_text("%s", final_prompt);
    // With standard input at its end (answers from a pipe, say) no key is
    // coming: the report stays on the screen, and the shell goes on below it.
    if (wait_for_key())
        clear_screen();
    else
        move_to_next_row();
    std::exit(exit_code(status));
}

RunRequest plan_run(const Answers& answers) {
    RunRequest request;
    request.input = {answers.input_name, answers.input_name_too_long};
    request.output = {answers.output_name, answers.output_name_too_long};
    request.output_way = OutputWay::InPlace;
    request.delete_input = answers.keep_input == 0;
    request.terminal_allowed = true;
    request.standard_input_taken = true;
    request.unfit = answer_fault(answers);
    if (!request.unfit) {
        request.mode = static_cast<CipherMode>(answers.mode);
        request.buffer_size = static_cast<std::size_t>(answers.buffer_size);
    }
    return request;
}

}  // namespace

std::optional<ErrorId> answer_fault(const Answers& answers) {
    if (answers.mode != static_cast<int>(CipherMode::Encrypt) &&
        answers.mode != static_cast<int>(CipherMode::Decrypt))
        return ErrorId::BadMode;
    if (answers.buffer_size < 0 || answers.buffer_size > static_cast<std::int64_t>(max_buffer_size))
        return ErrorId::BadBufferSize;
    if (answers.keep_input != 0 && answers.keep_input != 1) return ErrorId::BadKeepAnswer;
    if (std::strlen(answers.key) < min_typed_key_length) return ErrorId::KeyTooShort;
    if (answers.keys_differ) return ErrorId::KeysDiffer;
    return std::nullopt;
}

ExitStatus dialogue_status(const RunResult& result) {
    if (result.fault && facts_of(result.fault->id).ends_run)
        return error_entry(result.fault->id).status;
    ExitStatus status = ExitStatus::Success;
    // A deletion asked and not done, for whatever reason, ends with 8 (the
    // reasons with an error of their own are folded in below).
    if (result.kept == KeptBecause::OutputNotFile || result.kept == KeptBecause::InputNotFile)
        status = ExitStatus::NotDone;
    if (result.verdict.doubt) status = worse(status, error_entry(*result.verdict.doubt).status);
    if (result.input_changed)
        status = worse(status, error_entry(ErrorId::InputChangedWhileRead).status);
    const WipeOutcome& fate = result.fate;
    switch (fate.result) {
    case WipeResult::NotOpened:
        status = worse(status, error_entry(ErrorId::WipeOpenFailed).status);
        break;
    case WipeResult::Refused:
    case WipeResult::NameStayed:
    case WipeResult::Stopped:
        if (fate.cause) status = worse(status, error_entry(*fate.cause).status);
        break;
    case WipeResult::WriteFailed:
        status = worse(status, error_entry(ErrorId::WipeWriteFailed).status);
        break;
    case WipeResult::Kept:
    case WipeResult::Deleted: break;
    }
    return status;
}

// The dialogue only where it can be seen whole: answers typed at a terminal
// with the questions going to a file would be typed blind, and a screen
// smaller than 80 x 25 garbles the places of the texts. Refused before the
// terminal is touched and before any question; the user can enlarge the
// terminal and start again, or use the command line.
static void refuse_unfit_console() {
    ConsoleCheck check = check_console();
    switch (check.unfit) {
    case ConsoleUnfit::None: return;
    case ConsoleUnfit::OutputNotTerminal:
        std::fputs(
            "kvt: the dialogue needs standard output on the terminal it is typed at; "
            "to write elsewhere, use the command line (kvt --help)\n",
            stderr);
        break;
    case ConsoleUnfit::TooSmall:
        std::fprintf(stderr,
                     "kvt: the dialogue needs a terminal of at least %d x %d; this one is %d x %d "
                     "(enlarge it and start again, or use the command line: kvt --help)\n",
                     screen_columns, screen_rows, check.columns, check.rows);
        break;
    }
    std::exit(exit_code(ExitStatus::Usage));
}

void run_dialogue() {
    static Answers answers;  // for the whole process: its key is a registered secret
    refuse_unfit_console();
    open_console();
    register_secret(answers.key, sizeof answers.key);
    clear_screen();
    set_cursor(banner_place);
    show_banner();
    ask_answers(answers);
    if (answers.buffer_size == 0) answers.buffer_size = static_cast<std::int64_t>(max_buffer_size);

    RunRequest request = plan_run(answers);
    ScreenPrinter printer(answers);
    TypedKey key{answers.key, std::strlen(answers.key), true};
    // strlen (here and in the answers' check) read the key in vector registers.
    clear_register_traces();
    RunResult result = run_one(request, key, printer);
    ExitStatus status = dialogue_status(result);
    if (result.ended_at != RunStep::InputFate || result.fate.result == WipeResult::WriteFailed)
        std::exit(exit_code(status));
    wait_and_exit(status);
}
