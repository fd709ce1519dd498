#pragma once
// The command line's printer: "kvt: NAME: text[: reason]" lines on standard
// error, and the progress of the run and of the wipe there when it is a
// terminal. It only prints: the command line folds the exit status.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/plan.h"
#include "core/run_reporter.h"

// "kvt: NAME: text[: reason]", one line on standard error; no NAME when it
// is empty.
void say(const std::string& name, std::string_view text, int system_error = 0);

// A name as a message shows it: standard input or output by those words,
// a file's name with its control characters as '?'.
std::string display_name(const std::string& name, Concerns concerns);

// The message of a reason the command line meets, for the file of name
// (nothing for the key's reasons), with detail for its %s and consequence
// after the system's reason.
void say_fault(const std::string& name, ErrorId id, int system_error = 0,
               const std::string& detail = {}, const std::string& consequence = {});

// The percentage line on standard error, rewritten in place.
struct ErrorStreamProgress {
    std::string label;  // "kvt: NAME: doing "
    std::int64_t last_percent = 0;
    std::uint64_t next_count = 0;
    bool shown = false;
};

class ErrorStreamPrinter : public RunReporter {
public:
    ErrorStreamPrinter(const Job& job, bool wipe, bool progress_shown, bool verbose)
        : job_(job), wipe_(wipe), progress_shown_(progress_shown), verbose_(verbose) {}

    void run_starting(const RunRequest& request) override;
    OnByte run_progress() override;
    void run_ended() override;
    void run_fault(const Fault& fault, const RunResult& result) override;
    void proof_starting(const RunResult& result) override;
    OnByte proof_progress() override;
    void proof_ended() override;
    void output_checked(const RunResult& result) override;
    void fate_starting(const RunResult& result) override;
    WipeWatch wipe_watch() override;
    void fate_settled(const RunResult& result) override;

private:
    OnByte progress_for(const std::string& doing, const std::string& name);
    void end_progress();

    const Job& job_;
    bool wipe_;
    bool progress_shown_;
    bool verbose_;
    CipherMode mode_ = CipherMode::Encrypt;
    ErrorStreamProgress progress_;
};
