#pragma once
// The engines that transform a chunk of bytes in place. All give the same
// bytes and leave the same RunningKey and RunCounters behind (of the feedback
// sum, whose low byte alone is ever read, the same low byte): the plain one
// follows the cipher's definition step by step and is the reference; the
// others compute the same values with far fewer steps per byte.

#include <cstddef>
#include <cstdint>

#include "cipher/file_run.h"
#include "cipher/running_key.h"

enum class Engine { plain, portable, avx2 };

// Each TransformChunk (declared with run_file) does, for each byte: transform
// it, count it, report it through on_byte (when due), update the key.

void transform_chunk_plain(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte);
void transform_chunk_portable(RunningKey& key, RunCounters& counters, CipherMode mode,
                              std::uint8_t* bytes, std::size_t count, OnByte on_byte);
// Only where engine_available(Engine::avx2).
void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte);

bool engine_available(Engine engine);
TransformChunk chunk_transform(Engine engine);
const char* engine_name(Engine engine);

// The fastest engine this processor can run.
Engine fastest_engine();
