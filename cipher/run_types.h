#pragma once
// The types a run is made of, shared by the file run, the engines and their
// callers: the direction, the counters, the progress callback, the engines'
// common signature, the largest chunk and the run's outcome.

#include <cstddef>
#include <cstdint>

struct RunningKey;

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

// The count after done at which on_byte is next called, in a chunk that
// ends at end: where it is due, or the next byte if it is due already, or
// the chunk's end if it is due only later.
inline std::uint64_t next_told(OnByte on_byte, std::uint64_t done, std::uint64_t end) {
    std::uint64_t next = done + 1;
    std::uint64_t due = on_byte.quiet_until ? *on_byte.quiet_until : next;
    if (due <= next) return next;
    return due < end ? due : end;
}

// One engine's pass over a chunk: for each byte, transform it in place,
// count it, report it through on_byte (when due) and update the key.
using TransformChunk = void (*)(RunningKey& key, RunCounters& counters, CipherMode mode,
                                std::uint8_t* bytes, std::size_t count, OnByte on_byte);
