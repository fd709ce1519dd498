#pragma once
// The cipher run in this process, from a temporary file to another, and the
// temporary files it reads and writes.

#include <cstddef>
#include <cstdio>
#include <string>

#include "cipher/file_run.h"

// A file run through the cipher in this process, from a temporary file to
// another: what the run wrote, and the key and counters it left.
struct Transformed {
    std::string output;
    RunningKey key;
    RunCounters counters;
    RunOutcome outcome = RunOutcome::Completed;
};
Transformed run_through(const std::string& typed_key, const std::string& input, CipherMode mode,
                        std::size_t buffer_size);

// A temporary file holding bytes, read from its start; and all a file holds.
std::FILE* file_holding(const std::string& bytes);
std::string contents(std::FILE* file);
