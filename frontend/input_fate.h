#pragma once
// What becomes of the input file once both files are closed: retained, or
// overwritten in place with 0xFF, synced and deleted.

#include <cstdint>
#include <cstdio>

#include "cipher/file_run.h"
#include "frontend/answers.h"

void dispose_input_file(const Answers& answers, const RunCounters& counters);

// Writes input_length bytes of 0xFF from the start of wipe_stream, syncs and
// closes it and deletes name. Ends the process on a failed write.
void wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t input_length);
