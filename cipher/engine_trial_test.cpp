#include "cipher/engine_trial.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/engine_choice.h"
#include "tests/support.h"

namespace {

// Every count told; with quiet_for, a display that asks to be told only
// every quiet_for bytes, does nothing when told before, and so notes only
// the counts told when due (an engine may leave out the calls before).
struct Progress {
    std::vector<std::uint64_t> told;
    std::uint64_t quiet_for = 0;
    std::uint64_t quiet_until = 0;
};

struct Transformed {
    std::string bytes;
    RunningKey key;
    std::vector<std::uint64_t> progress;
};

void note_progress(void* context, std::uint64_t done, std::uint64_t) {
    auto& progress = *static_cast<Progress*>(context);
    if (done < progress.quiet_until) return;
    progress.told.push_back(done);
    progress.quiet_until = done + progress.quiet_for;
}

// bytes through transform in chunks of chunk; with round_every_chunk, the
// trial takes a round in every chunk, so that the engines change hands
// within every chunk and at every chunk's end.
Transformed run_chunks(ChunkTransform transform, const std::string& typed_key, CipherMode mode,
                       std::string bytes, std::size_t chunk, bool round_every_chunk,
                       std::uint64_t quiet_for = 0) {
    Transformed result;
    Progress progress;
    progress.quiet_for = quiet_for;
    OnByte on_byte{note_progress, &progress, quiet_for ? &progress.quiet_until : nullptr};
    result.key = make_running_key(typed_key);
    prepare_key(result.key);
    RunCounters counters;
    counters.input_length = bytes.size();
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        if (round_every_chunk && transform.trial) transform.trial->next_round_at = 0;
        transform_chunk(transform, result.key, counters, mode, data + at,
                        std::min(chunk, bytes.size() - at), on_byte);
    }
    result.bytes = bytes;
    result.progress = progress.told;
    return result;
}

std::vector<Engine> engines_here() {
    std::vector<Engine> engines;
    for (const EngineEntry& entry : engine_table)
        if (entry.supported()) engines.push_back(entry.engine);
    return engines;
}

// Every engine this processor runs taking turns, the reference engine among
// them, must give what the reference engine alone gives: the bytes, the key
// (of the feedback sum its low byte, the only one read) and the progress.
TEST(EngineTrial, EnginesTakingTurnsGiveWhatOneEngineGives) {
    struct Case {
        std::size_t key_length;
        CipherMode mode;
        std::size_t length;
        std::size_t chunk;
        std::uint64_t quiet_for;  // progress wanted every so many bytes; 0: every byte
    };
    const Case cases[] = {
        {5, CipherMode::Encrypt, 200000, max_buffer_size, 0},
        {15, CipherMode::Decrypt, 200000, 30000, 0},
        {16, CipherMode::Encrypt, 100000, 12000, 0},  // a round in pieces shorter than a whole one
        {63, CipherMode::Decrypt, 150000, 40000, 0},
        {200, CipherMode::Encrypt, 100000, max_buffer_size, 0},
        {511, CipherMode::Decrypt, 60000, 20000, 0},
        {9, CipherMode::Encrypt, 20000, 1000, 0},                  // chunks too short for a round
        {15, CipherMode::Encrypt, 200000, max_buffer_size, 4099},  // due inside pieces
        {33, CipherMode::Decrypt, 200000, 30000, 70000},           // due past chunks
    };
    std::vector<Engine> engines = engines_here();
    std::mt19937 generator(1225);
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.key_length) + ", chunks of " +
                     std::to_string(c.chunk));
        std::string key = random_bytes(generator, c.key_length, 1, 255);
        std::string plain = random_bytes(generator, c.length);
        Transformed alone = run_chunks({chunk_transform(Engine::Reference), nullptr}, key, c.mode,
                                       plain, c.chunk, false, c.quiet_for);
        EngineTrial trial = engine_trial_of(engines.data(), engines.size());
        Transformed turns =
            run_chunks({nullptr, &trial}, key, c.mode, plain, c.chunk, true, c.quiet_for);
        EXPECT_TRUE(alone.bytes == turns.bytes);
        EXPECT_EQ(
            0, std::memcmp(alone.key.key_bytes, turns.key.key_bytes, sizeof alone.key.key_bytes));
        EXPECT_EQ(alone.key.feedback & 0xFF, turns.key.feedback & 0xFF);
        EXPECT_EQ(alone.key.updates, turns.key.updates);
        EXPECT_EQ(alone.progress, turns.progress);
        if (c.chunk >= engines.size() * smallest_trial_piece) {
            EXPECT_GE(trial.rounds, c.length / c.chunk);
        } else {
            EXPECT_EQ(0u, trial.rounds);
        }
    }
}

// The reference engine, made slower on purpose by a wait of 2 ms a call:
// whatever the build and the load beside, its pieces lose to any engine's
// 8 KiB by far.
void slow_reference(RunningKey& key, RunCounters& counters, CipherMode mode, std::uint8_t* bytes,
                    std::size_t count, OnByte on_byte) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    transform_chunk_reference(key, counters, mode, bytes, count, on_byte);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Whichever leads at first, the run goes on with the faster once the first
// rounds are taken, and stays on it between rounds; and the bytes are still
// the reference engine's.
TEST(EngineTrial, TheRunGoesOnWithTheEngineThatWentFastest) {
    std::mt19937 generator(26);
    std::string key = random_bytes(generator, 15, 1, 255);
    std::string plain = random_bytes(generator, 4 * max_buffer_size);
    Transformed expected = run_chunks({chunk_transform(Engine::Reference), nullptr}, key,
                                      CipherMode::Encrypt, plain, max_buffer_size, false);
    const TransformChunk slow_first[] = {slow_reference, chunk_transform(Engine::Portable)};
    const TransformChunk fast_first[] = {chunk_transform(Engine::Portable), slow_reference};
    for (const TransformChunk* transforms : {slow_first, fast_first}) {
        SCOPED_TRACE(transforms == slow_first ? "the slow one first" : "the fast one first");
        EngineTrial trial = transform_trial_of(transforms, 2);
        EXPECT_EQ(transforms[0], trial.transforms[trial.current]);
        Transformed turns =
            run_chunks({nullptr, &trial}, key, CipherMode::Encrypt, plain, max_buffer_size, false);
        EXPECT_EQ(first_trial_rounds, trial.rounds);
        EXPECT_EQ(chunk_transform(Engine::Portable), trial.transforms[trial.current]);
        EXPECT_TRUE(expected.bytes == turns.bytes);
    }
}

// A processor that offers less than this one (a virtual machine may hide
// AVX-512, or both vector units) starts on an engine it runs and tries only
// engines it runs: an engine it lacks would end the run on an illegal
// instruction. And it still tries those that may be fastest there.
TEST(EngineTrial, AProcessorTriesOnlyTheEnginesItRuns) {
    Processor without_avx512 = this_processor();
    without_avx512.avx512 = false;
    Processor without_vectors = without_avx512;
    without_vectors.avx2 = false;
    struct Case {
        const char* name;
        Processor processor;
    } cases[] = {{"this processor", this_processor()},
                 {"without AVX-512", without_avx512},
                 {"without AVX2 and AVX-512", without_vectors}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t n = 5; n <= 511; n += 2)
            for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
                SCOPED_TRACE(n);
                EXPECT_TRUE(engine_runs_on(measured_choice(c.processor, n, mode), c.processor));
                EngineTrial trial = engine_trial_on(c.processor, n, mode);
                ASSERT_GE(trial.count, 1u);
                EXPECT_EQ(chunk_transform(measured_choice(c.processor, n, mode)),
                          trial.transforms[0]);
                std::vector<Engine> tried;
                for (std::size_t i = 0; i < trial.count; ++i)
                    for (const EngineEntry& entry : engine_table)
                        if (entry.transform == trial.transforms[i]) tried.push_back(entry.engine);
                ASSERT_EQ(trial.count, tried.size());
                for (Engine engine : tried)
                    EXPECT_TRUE(engine_runs_on(engine, c.processor)) << engine_name(engine);
                auto has = [&](Engine engine) {
                    return std::find(tried.begin(), tried.end(), engine) != tried.end();
                };
                for (Engine vector : {Engine::Avx2, Engine::Avx512})
                    EXPECT_EQ(engine_runs_on(vector, c.processor), has(vector))
                        << engine_name(vector);
                if (n <= 15) {
                    EXPECT_TRUE(has(Engine::Short));
                }
            }
    }
}

}  // namespace
