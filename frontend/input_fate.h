#pragma once
// What becomes of the input file after the report: retained, or overwritten
// in place with 0xFF, synced and deleted.

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "cipher/file_run.h"
#include "frontend/answers.h"

// The wipe begins only when the file its name now denotes is the one that
// was read (input_status, taken when it was opened), as long as the bytes
// processed, and the output still exists (its stream is still open; this
// closes it). Otherwise the input is retained with an Error 8.
void dispose_input_file(const Answers& answers, const RunCounters& counters,
                        const struct stat& input_status, std::FILE* output_stream);
