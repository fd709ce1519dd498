#include "dialogue/screen_printer.h"

#include "dialogue/dialogue_messages.h"
#include "process/ending_cleanup.h"

namespace {

// The name an error's text shows: the input's for the input's errors, the
// output's for the others that name a file.
const char* named_file(ErrorId id, const Answers& answers) {
    switch (id) {
    case ErrorId::CannotOpenInput:
    case ErrorId::InputGivesTheKey:
    case ErrorId::WipeWriteFailed:
    case ErrorId::CannotDelete: return answers.input_name;
    default: return answers.output_name;
    }
}

}  // namespace

void ScreenPrinter::run_starting(const RunRequest&) {
    show_run_screen(answers_);
}

OnByte ScreenPrinter::run_progress() {
    return {show_progress_on_byte, &progress_, &progress_.next_count};
}

void ScreenPrinter::run_fault(const Fault& fault, const RunResult&) {
    show_error(error_entry(fault.id), named_file(fault.id, answers_));
}

void ScreenPrinter::proof_starting(const RunResult&) {
    show_proving(answers_.output_name);
}

OnByte ScreenPrinter::proof_progress() {
    return {show_progress_on_byte, &proof_progress_, &proof_progress_.next_count};
}

void ScreenPrinter::output_checked(const RunResult& result) {
    // An output that cannot be synced cannot stand in for an input about to
    // be deleted: the input is kept, and the report says why.
    show_report(answers_, result.counters, result.key, result.verdict, result.kept);
    if (!result.verdict.doubt && result.input_changed)
        show_error(error_entry(ErrorId::InputChangedWhileRead));
}

void ScreenPrinter::fate_starting(const RunResult&) {
    begin_input_fate();
}

WipeWatch ScreenPrinter::wipe_watch() {
    wipe_screen_ = WipeScreen{answers_.input_name};
    return ::wipe_watch(wipe_screen_);
}

void ScreenPrinter::fate_settled(const RunResult& result) {
    if (result.fate.result == WipeResult::WriteFailed) {
        clear_ending_notice();
        show_error(error_entry(ErrorId::WipeWriteFailed), answers_.input_name);
        return;
    }
    show_input_fate(answers_.input_name, result.fate);
}
