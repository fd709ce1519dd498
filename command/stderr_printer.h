#pragma once
// The command line's printer: "kvt: NAME: text[: reason]" lines on standard
// error, and the progress of the run and of the wipe there when it is a
// terminal. It only prints: the command line folds the exit status.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/plan.h"
#include "console/terminal_turn.h"
#include "core/run_reporter.h"

// "kvt: NAME: text[: reason]", one line on standard error; no NAME when it
// is empty.
void say(const std::string& name, std::string_view text, int system_error = 0);

// A name as a message shows it: standard input or output by those words,
// a file's name with its control characters as '?'.
std::string display_name(const std::string& name, Concerns concerns);

// The message of a reason the command line meets, for the file of name
// (nothing for the key's reasons), with detail for its %s, the system's
// reason after what failed and before any advice, and consequence last.
void say_fault(const std::string& name, ErrorId id, int system_error = 0,
               const std::string& detail = {}, const std::string& consequence = {});

// The progress line on standard error, redrawn in place a few times a
// second: the amount in KiB, MiB or GiB, the rate, and with a known length
// the percentage and the time left. The run calls it only from next_count
// on, and at the end of each chunk; the clock is read only then.
struct ErrorStreamProgress {
    std::string label;  // "kvt: NAME: doing "
    std::uint64_t next_count = 0;
    std::uint64_t step = 0;       // bytes between two readings of the clock
    std::uint64_t last_done = 0;  // the last count the run gave
    std::uint64_t total = 0;
    std::int64_t started_ns = 0;
    std::int64_t drawn_ns = 0;
    std::size_t drawn_width = 0;  // of the text last drawn, to blank what is left of it
    bool called = false;
    bool shown = false;
    TerminalTurn turn;  // drawn only while no other kvt asks a key there
    // Once the wipe's bytes go to the file: the ending notice to take while
    // this line stands open, as it does from its first drawing on.
    const char* notice_while_shown = nullptr;
};

// What a run of several files did, for the line at the end.
struct RunsSummary {
    std::size_t files = 0;
    std::size_t failures = 0;
    std::uint64_t bytes = 0;
    std::int64_t started_ns = 0;
};

// The monotonic clock, in nanoseconds.
std::int64_t clock_ns();

// "kvt: 3 files, 12.0 MiB in 1.2 s, 1 failed" on standard error.
void say_summary(const RunsSummary& summary);

// 1023 bytes, 1.0 KiB, 12.3 MiB, 2.0 GiB.
std::string amount_text(std::uint64_t bytes);

class ErrorStreamPrinter : public RunReporter {
  public:
    ErrorStreamPrinter(const Job& job, bool wipe, bool progress_shown, bool verbose)
        : job_(job), wipe_(wipe), progress_shown_(progress_shown), verbose_(verbose) {}
    ~ErrorStreamPrinter() override;
    ErrorStreamPrinter(const ErrorStreamPrinter&) = delete;
    ErrorStreamPrinter& operator=(const ErrorStreamPrinter&) = delete;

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
