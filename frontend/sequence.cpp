#include "frontend/sequence.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cipher/file_run.h"
#include "console/console.h"
#include "console/secrets.h"
#include "frontend/errors.h"
#include "frontend/input_fate.h"
#include "frontend/new_output.h"
#include "frontend/output_check.h"
#include "frontend/run.h"
#include "frontend/wipe.h"

namespace {

constexpr char final_prompt[] = "Press any key to clear screen and exit to DOS";

// The name an error's text shows: the input's for the input's errors, the
// output's for the others that name a file.
const char* named_file(ErrorId id, const Answers& answers) {
    switch (id) {
    case ErrorId::CannotOpenInput:
    case ErrorId::WipeWriteFailed:
    case ErrorId::CannotDelete: return answers.input_name;
    default: return answers.output_name;
    }
}

void end_on(MaybeFault fault, const Answers& answers) {
    if (fault) fatal_error(error_entry(fault->id), named_file(fault->id, answers));
}

// The report needs only the key's length and its count of updates: the key
// and everything made from it go as soon as the run is over.
void clear_key(Run& run) {
    run.key_facts = {std::strlen(run.answers.key), run.running_key.updates};
    explicit_bzero(run.answers.key, sizeof run.answers.key);
    explicit_bzero(&run.running_key, sizeof run.running_key);
}

[[noreturn]] void wait_and_exit() {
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

void run_program() {
    static Run run;  // for the whole process: its key is a registered secret
    open_console();
    register_secret(run.answers.key, sizeof run.answers.key);
    register_secret(&run.running_key, sizeof run.running_key);
    Answers& answers = run.answers;
    clear_screen();
    set_cursor(banner_place);
    show_banner();
    ask_answers(answers);
    end_on(open_files({answers.input_name, answers.input_name_too_long},
                      {answers.output_name, answers.output_name_too_long}, run.files,
                      {true, answers.keep_input == 0}),
           answers);
    if (std::optional<ErrorId> unfit = answer_fault(answers)) fatal_error(error_entry(*unfit));
    end_on(empty_output(run.files), answers);
    if (answers.buffer_size == 0) answers.buffer_size = static_cast<std::int64_t>(max_buffer_size);

    // Made in a named record, so that its copy on the stack can be cleared.
    RunningKey made = make_running_key(std::string_view(answers.key, std::strlen(answers.key)));
    run.running_key = made;
    explicit_bzero(&made, sizeof made);
    run.counters = prepare_run(run.running_key, run.files.input_stream);

    show_run_screen(answers);
    CipherMode mode = static_cast<CipherMode>(answers.mode);
    OnByte on_byte{show_progress_on_byte, &run.progress, &run.progress.next_count};
    RunOutcome outcome =
        run_file(run.running_key, run.counters, mode, static_cast<std::size_t>(answers.buffer_size),
                 run.files.input_stream, run.files.output_stream, on_byte);
    clear_key(run);
    if (outcome == RunOutcome::WriteFailed)
        fatal_error(error_entry(ErrorId::OutputWriteFailed), answers.output_name);

    OutputVerdict verdict =
        check_output(run.files, run.counters, outcome == RunOutcome::ReadFailed);
    // The output's name must be on storage too before the input's may go: a
    // new file's entry is in its folder.
    if (!verdict.doubt && verdict.regular && answers.keep_input == 0 &&
        !sync_folder_of(answers.output_name))
        verdict.doubt = ErrorId::OutputNotOnDisk;
    // An output that cannot be synced cannot stand in for an input about to
    // be deleted: the input is kept, and the report says why.
    bool keep_notice = !verdict.doubt && !verdict.regular && answers.keep_input == 0;
    show_report(answers, run.counters, run.key_facts, verdict, keep_notice);
    if (verdict.doubt || keep_notice) answers.keep_input = 1;

    begin_input_fate();
    WipeScreen wipe_screen{answers.input_name};
    WipeOutcome fate = wipe_input(answers.input_name, answers.keep_input != 0, run.counters,
                                  run.files, wipe_watch(wipe_screen));
    if (fate.result == WipeResult::WriteFailed) {
        clear_ending_notice();
        fatal_error(error_entry(ErrorId::WipeWriteFailed), answers.input_name);
    }
    show_input_fate(answers.input_name, fate);
    wait_and_exit();
}
