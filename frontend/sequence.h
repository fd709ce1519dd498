#pragma once
// The dialogue's face of a run: banner and questions, the two files,
// validation, the key set-up and the run, the report, the input file's fate
// and the end. It alone decides what is told on the screen and when the
// process ends.

#include <optional>

#include "frontend/answers.h"
#include "frontend/faults.h"

// The first answer unfit for the run: mode, buffer size, keep answer and key
// length, in that order (Errors 3 to 6), then whether the key typed twice
// differs (Error 11). None when all are fit.
std::optional<ErrorId> answer_fault(const Answers& answers);

[[noreturn]] void run_program();
