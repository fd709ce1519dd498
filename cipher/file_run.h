#pragma once
// The set-up before a run and the chunked run from the input stream to the
// output stream. Nothing here touches the screen: progress goes to a
// callback and a failed write comes back as the outcome.

#include <cstddef>
#include <cstdio>

#include "cipher/run_types.h"
#include "cipher/running_key.h"

// Sets the key up for the run (prepare_key) and measures the input length on
// input, from which nothing has been read yet.
RunCounters prepare_run(RunningKey& key, std::FILE* input);

// Reads input to its end, however long it was measured to be, and writes
// every chunk whole (reads and writes cut short by a signal are retried).
// buffer_size is 1 to max_buffer_size; a larger one is taken as max_buffer_size.
// Uses the engine chosen for the key's length and the mode (chosen_engine).
RunOutcome run_file(RunningKey& key, RunCounters& counters, CipherMode mode,
                    std::size_t buffer_size, std::FILE* input, std::FILE* output, OnByte on_byte);

// run_file with the given engine.
RunOutcome run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                         CipherMode mode, std::size_t buffer_size, std::FILE* input,
                         std::FILE* output, OnByte on_byte);
