#pragma once
// The key set-up and the chunked run from the input stream to the output
// stream. Nothing here touches the screen: progress goes to a callback and a
// failed write comes back as the outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cipher/running_key.h"

inline constexpr std::size_t max_buffer_size = 55000;

enum class CipherMode : int { Encrypt = 1, Decrypt = 2 };

// ReadFailed: a read failed, and the run ended there with what came before.
enum class RunOutcome { Completed, WriteFailed, ReadFailed };

struct RunCounters {
    std::uint64_t input_length = 0;     // measured before the first read
    std::uint64_t bytes_processed = 0;  // bytes transformed so far
};

// The length given to an input whose length cannot be measured. The run
// always goes on until a read yields nothing, whatever the length.
inline constexpr std::uint64_t unmeasured_length = UINT64_MAX;

// Called after every byte with the bytes processed (that byte included) and
// the input length. A callback that does nothing while done is below
// *quiet_until says so, and those calls may be left out.
struct OnByte {
    void (*call)(void* context, std::uint64_t done, std::uint64_t total) = nullptr;
    void* context = nullptr;
    const std::uint64_t* quiet_until = nullptr;
};

extern std::uint8_t processing_buffer[max_buffer_size];

// Seeds the feedback sum with the key value, measures the input length on
// input (nothing has been read from it yet) and makes the first key update.
RunCounters prepare_run(RunningKey& key, std::FILE* input);

// Reads input to its end, however long it was measured to be, and writes
// every chunk whole (reads and writes cut short by a signal are retried).
// buffer_size is 1 to max_buffer_size; a larger one is taken as max_buffer_size.
// Uses the fastest engine this processor runs.
RunOutcome run_file(RunningKey& key, RunCounters& counters, CipherMode mode,
                    std::size_t buffer_size, std::FILE* input, std::FILE* output, OnByte on_byte);

using TransformChunk = void (*)(RunningKey& key, RunCounters& counters, CipherMode mode,
                                std::uint8_t* bytes, std::size_t count, OnByte on_byte);

// run_file with the given engine.
RunOutcome run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                         CipherMode mode, std::size_t buffer_size, std::FILE* input,
                         std::FILE* output, OnByte on_byte);
