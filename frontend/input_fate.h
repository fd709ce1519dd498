#pragma once
// What becomes of the input file after the report: retained, or overwritten
// in place with 0xFF, synced and deleted.

#include "cipher/file_run.h"
#include "frontend/answers.h"
#include "frontend/run_files.h"

// The wipe begins only when the file its name now denotes is the one that
// was read, unchanged since it was opened and as long as the bytes processed,
// and the output is still there as the report synced it (its stream is still
// open). The name is removed only when, after the wipe, it still denotes the
// wiped file, nothing was added to it and the output is still unchanged.
// Otherwise the input is retained with an Error 8. Closes the output stream.
void dispose_input_file(const Answers& answers, const RunCounters& counters, RunFiles& files);
