#include "cipher/engine_trial.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The reference engine is about three times slower than the short-key one
// at n = 5, in memory-checked builds too, which slow the reference engine's
// loops over the key most: whichever leads at first, the run goes on with
// the short-key engine once the first rounds are taken, and stays on it
// between rounds.
TEST(EngineTrial, TheRunGoesOnWithTheEngineThatWentFastest) {
    std::mt19937 generator(26);
    std::string key = random_bytes(generator, 5, 1, 255);
    std::string plain = random_bytes(generator, 4 * max_buffer_size);
    const Engine slow_first[] = {Engine::Reference, Engine::Short};
    const Engine fast_first[] = {Engine::Short, Engine::Reference};
    for (const Engine* engines : {slow_first, fast_first}) {
        EngineTrial trial = engine_trial_of(engines, 2);
        EXPECT_EQ(engines[0], trial_leader(trial));
        run_chunks({nullptr, &trial}, key, CipherMode::Encrypt, plain, max_buffer_size, false);
        EXPECT_EQ(first_trial_rounds, trial.rounds);
        EXPECT_EQ(Engine::Short, trial_leader(trial));
    }
}

}  // namespace
