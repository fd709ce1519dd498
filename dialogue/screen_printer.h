#pragma once
// The dialogue's printer of a run: the run screen and its percentage, the
// report, the wipe's lines and the input's fate, at their places on the
// 80 x 25 screen. It only prints: the dialogue decides the exit status.

#include "core/run_reporter.h"
#include "dialogue/answers.h"
#include "dialogue/fate_screen.h"
#include "dialogue/run_screen.h"

class ScreenPrinter : public RunReporter {
  public:
    explicit ScreenPrinter(const Answers& answers) : answers_(answers) {}

    void run_starting(const RunRequest& request) override;
    OnByte run_progress() override;
    void run_fault(const Fault& fault, const RunResult& result) override;
    void proof_starting(const RunResult& result) override;
    OnByte proof_progress() override;
    void output_checked(const RunResult& result) override;
    void fate_starting(const RunResult& result) override;
    WipeWatch wipe_watch() override;
    void fate_settled(const RunResult& result) override;

  private:
    const Answers& answers_;
    ProgressLine progress_{run_progress_place, 0, 0};
    ProgressLine proof_progress_{proof_progress_place, 0, 0};
    WipeScreen wipe_screen_;
};
