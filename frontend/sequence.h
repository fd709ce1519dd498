#pragma once
// The program sequence: banner and dialogue, the two files, validation, the
// key set-up and the run, the report, the input file's fate and the end.

#include <cstdio>

#include "frontend/answers.h"
#include "frontend/errors.h"

// Opens the input for reading (Error 1) and creates or empties the output
// (Error 2). An output that is the input file under any name is refused
// before anything is truncated.
void open_files(const Answers& answers);

// The first answer unfit for the run, as its error; none when all are fit.
struct AnswerFault {
    const ErrorEntry* error = nullptr;
};

// Mode, buffer size, keep answer and key length, in that order (Errors 3 to 6).
AnswerFault answer_fault(const Answers& answers);

// Ends the process on the first fault answer_fault finds.
void validate_answers(const Answers& answers);

[[noreturn]] void wait_and_exit();

[[noreturn]] void run_program();
