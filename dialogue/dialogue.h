#pragma once
// The dialogue: banner and the six questions, then one run, the report, the
// input file's fate and the final prompt. It decides the exit status from
// what the run gave back.

#include <optional>

#include "core/faults.h"
#include "core/run_state.h"
#include "dialogue/answers.h"

// The first answer unfit for the run: mode, buffer size, keep answer and key
// length, in that order (Errors 3 to 6), then whether the key typed twice
// differs (Error 11). None when all are fit.
std::optional<ErrorId> answer_fault(const Answers& answers);

// The dialogue's exit status after a run: an error's that ended it, or the
// worst of the warnings the report and the input's fate told.
ExitStatus dialogue_status(const RunResult& result);

[[noreturn]] void run_dialogue();
