#pragma once
// The engines that transform a chunk of bytes in place. All give the same
// bytes and leave the same RunningKey and RunCounters behind (of the feedback
// sum, whose low byte alone is ever read, the same low byte): the reference
// engine follows the cipher's definition step by step; the others compute
// the same values with far fewer steps per byte.
//
// Which engine runs which working-key length n (odd, 5 to 511), and how:
//
//   engine     n           path
//   Reference  5 to 511    encrypt_byte or decrypt_byte, then update_key, byte
//                          by byte (engine_reference.cpp)
//   Portable   5, 7        the key in one 64-bit word (engine_words.cpp)
//              9 to 15     the key in two 64-bit words (engine_words.cpp)
//              17 to 511   loops over the key and its prefix XOR
//                          (engine_portable.cpp)
//   Short      5 to 15     every key byte a term of its own in general
//                          registers, the sums as trees (engine_short.cpp)
//              17 to 511   as Portable
//   Avx2       5 to 127    1 to 8 128-bit registers, (n + 1) / 16 rounded up;
//                          from n = 33 on the shifted key waits in memory
//                          (run_narrow_span in engine_avx2.cpp)
//              129 to 511  5 to 16 256-bit vectors, (n + 1) / 32 rounded up,
//                          in three buffers used in turn (run_long_span)
//   Avx512     5 to 511    the chain in general registers, reading small
//                          tables that 1 to 8 512-bit registers, (n - 2) / 64
//                          rounded up, build a byte ahead (engine_avx512.cpp)
//
// Reference, Portable and Short run on any processor. Avx2 and Avx512 run
// only where their entry's supported() holds: a build for x86-64 by GCC or
// Clang, on a processor (and operating system) with the instructions, asked
// at run time; in a build for anything else they are Portable. Which engine
// a run starts on is chosen by key length and mode (engine_choice.h), and
// which it goes on with by timing them on its first chunks (engine_trial.h).

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/run_types.h"
#include "cipher/running_key.h"

enum class Engine { Reference, Portable, Short, Avx2, Avx512 };

// Each is a TransformChunk.
void transform_chunk_reference(RunningKey& key, RunCounters& counters, CipherMode mode,
                               std::uint8_t* bytes, std::size_t count, OnByte on_byte);
void transform_chunk_portable(RunningKey& key, RunCounters& counters, CipherMode mode,
                              std::uint8_t* bytes, std::size_t count, OnByte on_byte);
void transform_chunk_short(RunningKey& key, RunCounters& counters, CipherMode mode,
                           std::uint8_t* bytes, std::size_t count, OnByte on_byte);
// Only where engine_available(Engine::Avx2).
void transform_chunk_avx2(RunningKey& key, RunCounters& counters, CipherMode mode,
                          std::uint8_t* bytes, std::size_t count, OnByte on_byte);
// Only where engine_available(Engine::Avx512).
void transform_chunk_avx512(RunningKey& key, RunCounters& counters, CipherMode mode,
                            std::uint8_t* bytes, std::size_t count, OnByte on_byte);

struct EngineEntry {
    Engine engine;
    const char* name;
    TransformChunk transform;
    bool (*supported)();  // whether this processor runs it
};

// Every engine. Constant-initialised, so that it can be read during the
// dynamic initialisation of other units.
extern const std::array<EngineEntry, 5> engine_table;

// The entry of engine in engine_table.
const EngineEntry& engine_entry(Engine engine);

bool engine_available(Engine engine);
TransformChunk chunk_transform(Engine engine);
const char* engine_name(Engine engine);
