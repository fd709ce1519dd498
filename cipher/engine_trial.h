#pragma once
// The engine a run goes on with, measured on the run's own bytes.
//
// The table of measured choices (engine_choice.h) ranks the engines as they
// ran on a processor of the family at one time. On a shared machine the
// ranking moves with the work beside: on one AMD EPYC (Zen 5) the AVX-512
// engine gave 168 MB/s at n = 15 in decryption, and 78 MB/s a few minutes
// later, while the AVX2 engine kept 122 to 165. So the engines that may be
// the fastest for the key length and mode take turns on short pieces of the
// run's first chunks, and the run goes on with the one that went fastest;
// the turns are taken again every few MiB, for the machine may change under
// a long run. Every engine gives the same bytes and leaves the same key
// behind, so the turns change nothing but the time.

#include <cstddef>
#include <cstdint>

#include "cipher/engine.h"
#include "cipher/processor.h"
#include "cipher/run_types.h"
#include "cipher/running_key.h"

struct EngineTrial {
    static constexpr std::size_t most_engines = engine_table.size();
    static constexpr std::size_t kept_samples = 4;
    TransformChunk transforms[most_engines] = {};  // the engines', the table's choice first
    std::size_t count = 0;
    std::size_t current = 0;  // the engine the run goes on with
    // Each engine's nanoseconds per byte over its last pieces, the newest at
    // rounds % kept_samples; 0 where none was taken yet.
    double samples[most_engines][kept_samples] = {};
    std::uint64_t rounds = 0;
    std::uint64_t next_round_at = 0;  // the bytes processed from which a round is due
};

// Rounds at the run's start, on the first chunks one after another, and one
// round every so many bytes after those.
inline constexpr std::uint64_t first_trial_rounds = 3;
inline constexpr std::uint64_t trial_round_every = std::uint64_t{8} * 1024 * 1024;
// The bytes of one engine's piece in a round, and the fewest a piece may be
// cut down to in a short chunk (below that a chunk goes on one engine).
inline constexpr std::size_t trial_piece = std::size_t{8} * 1024;
inline constexpr std::size_t smallest_trial_piece = std::size_t{2} * 1024;
// Another engine takes over only when it went faster by more than this
// share: engines that tie do not take turns at leading.
inline constexpr double trial_margin = 0.03;

// The trial for a working key of key_length bytes (odd, 5 to 511) in mode:
// the table's choice (chosen_engine), and beside it those of the engines
// this processor runs that may beat it: AVX2 and AVX-512 where it has them,
// the short-key engine up to n = 15 (past it, it is the portable one), and
// the portable one where neither vector engine runs. A forced engine
// (KVT_ENGINE) runs alone.
EngineTrial start_engine_trial(std::size_t key_length, CipherMode mode);

// The trial the same run would take on a processor that offers what the
// given one does (this one, or this one without its AVX-512, for the
// benchmark), the forced engine aside.
EngineTrial engine_trial_on(const Processor& processor, std::size_t key_length, CipherMode mode);

// The trial with the given engines, first the one that leads until the
// turns show another faster (for the tests and the benchmark).
EngineTrial engine_trial_of(const Engine* engines, std::size_t count);

// The trial of transforms that stand for engines (for the tests: one made
// slow on purpose, say).
EngineTrial transform_trial_of(const TransformChunk* transforms, std::size_t count);

// The engine the run goes on with now; Engine::Reference for a transform
// that is no engine of the table.
Engine trial_leader(const EngineTrial& trial);

// What gives each chunk its transform: a fixed engine (a test's, say), or a
// trial's engines.
struct ChunkTransform {
    TransformChunk fixed = nullptr;
    EngineTrial* trial = nullptr;
};

// Transforms count bytes in place as transform says, with the progress
// calls the engine makes. In a trial's round the first pieces of the chunk
// go to each engine in turn, timed, and the rest to the leader.
void transform_chunk(ChunkTransform transform, RunningKey& key, RunCounters& counters,
                     CipherMode mode, std::uint8_t* bytes, std::size_t count, OnByte on_byte);

// The progress calls an engine makes for a chunk whose bytes from + 1 to to
// it transformed: at each count that is due, and at the chunk's end.
void tell_progress(OnByte on_byte, std::uint64_t from, std::uint64_t to, std::uint64_t total);
