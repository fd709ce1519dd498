#pragma once
// The program sequence: banner and dialogue, the two files, validation, the
// key set-up and the run, the report, the input file's fate and the end.

#include <cstdio>

#include "frontend/answers.h"
#include "frontend/errors.h"

// Opens the input for reading (Error 1) and opens or creates the output
// (Error 2), without emptying it. A name too long to take whole is refused
// with the error of its file, and an output that is the input file under any
// name is refused.
void open_files(const Answers& answers);

// Empties an existing regular output, once every answer has passed, so that
// a refused run leaves it as it was (Error 2 if that fails).
void empty_output(const Answers& answers);

// The first answer unfit for the run, as its error; none when all are fit.
struct AnswerFault {
    const ErrorEntry* error = nullptr;
};

// Mode, buffer size, keep answer and key length, in that order (Errors 3 to
// 6), then whether the key typed twice differs (Error 11).
AnswerFault answer_fault(const Answers& answers);

// Ends the process on the first fault answer_fault finds.
void validate_answers(const Answers& answers);

[[noreturn]] void wait_and_exit();

[[noreturn]] void run_program();
