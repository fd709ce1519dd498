#include "cipher/engine_trial.h"

#include <chrono>

#include "cipher/engine_choice.h"

namespace {

void add_engine(EngineTrial& trial, Engine engine) {
    for (std::size_t i = 0; i < trial.count; ++i)
        if (trial.engines[i] == engine) return;
    if (trial.count < EngineTrial::most_engines && engine_available(engine)) {
        trial.engines[trial.count] = engine;
        trial.transforms[trial.count++] = chunk_transform(engine);
    }
}

// An engine's fastest piece of those kept; 0 when it has none yet.
double best_sample(const EngineTrial& trial, std::size_t engine) {
    double best = 0;
    for (double sample : trial.samples[engine])
        if (sample > 0 && (best == 0 || sample < best)) best = sample;
    return best;
}

// After a round: the leader stays unless another went faster by more than
// the margin.
void choose_leader(EngineTrial& trial) {
    double leading = best_sample(trial, trial.current);
    std::size_t fastest = trial.current;
    for (std::size_t i = 0; i < trial.count; ++i) {
        double best = best_sample(trial, i);
        if (best > 0 && best < best_sample(trial, fastest)) fastest = i;
    }
    if (fastest != trial.current &&
        (leading == 0 || best_sample(trial, fastest) < leading * (1 - trial_margin)))
        trial.current = fastest;
}

bool round_due(const EngineTrial& trial, const RunCounters& counters) {
    return trial.count > 1 &&
           (trial.rounds < first_trial_rounds || counters.bytes_processed >= trial.next_round_at);
}

// A round on the chunk's first bytes: a piece to each engine in turn, timed;
// the bytes the round took.
std::size_t take_round(EngineTrial& trial, RunningKey& key, RunCounters& counters, CipherMode mode,
                       std::uint8_t* bytes, std::size_t count) {
    std::size_t piece = count / trial.count;
    if (piece > trial_piece) piece = trial_piece;
    if (piece < smallest_trial_piece) return 0;
    std::size_t kept_at = trial.rounds % EngineTrial::kept_samples;
    for (std::size_t i = 0; i < trial.count; ++i) {
        auto start = std::chrono::steady_clock::now();
        trial.transforms[i](key, counters, mode, bytes + i * piece, piece, OnByte{});
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        trial.samples[i][kept_at] = took.count() / static_cast<double>(piece);
    }
    ++trial.rounds;
    if (trial.rounds >= first_trial_rounds)
        trial.next_round_at = counters.bytes_processed + trial_round_every;
    choose_leader(trial);
    return piece * trial.count;
}

}  // namespace

EngineTrial engine_trial_of(const Engine* engines, std::size_t count) {
    EngineTrial trial;
    for (std::size_t i = 0; i < count; ++i) add_engine(trial, engines[i]);
    return trial;
}

EngineTrial transform_trial_of(const TransformChunk* transforms, std::size_t count) {
    EngineTrial trial;
    for (std::size_t i = 0; i < count && i < EngineTrial::most_engines; ++i) {
        trial.engines[i] = Engine::Reference;
        trial.transforms[i] = transforms[i];
    }
    trial.count = count < EngineTrial::most_engines ? count : EngineTrial::most_engines;
    return trial;
}

EngineTrial start_engine_trial(std::size_t key_length, CipherMode mode) {
    Engine chosen = chosen_engine(key_length, mode);
    if (forced_engine()) return engine_trial_of(&chosen, 1);
    Engine engines[EngineTrial::most_engines];
    std::size_t count = 0;
    engines[count++] = chosen;
    engines[count++] = Engine::Avx512;
    engines[count++] = Engine::Avx2;
    if (key_length <= 15)
        engines[count++] = Engine::Short;
    else if (!engine_available(Engine::Avx2) && !engine_available(Engine::Avx512))
        engines[count++] = Engine::Portable;
    return engine_trial_of(engines, count);
}

Engine trial_leader(const EngineTrial& trial) {
    return trial.engines[trial.current];
}

void tell_progress(OnByte on_byte, std::uint64_t from, std::uint64_t to, std::uint64_t total) {
    if (!on_byte.call) return;
    for (std::uint64_t done = from; done < to;) {
        done = next_told(on_byte, done, to);
        on_byte.call(on_byte.context, done, total);
    }
}

void transform_chunk(ChunkTransform transform, RunningKey& key, RunCounters& counters,
                     CipherMode mode, std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    if (!transform.trial) {
        transform.fixed(key, counters, mode, bytes, count, on_byte);
        return;
    }
    EngineTrial& trial = *transform.trial;
    std::size_t tried = 0;
    std::uint64_t from = counters.bytes_processed;
    // A cleared key (an ending signal's) is left alone by every engine.
    if (key.length != 0 && round_due(trial, counters))
        tried = take_round(trial, key, counters, mode, bytes, count);
    TransformChunk leader = trial.transforms[trial.current];
    if (tried == 0) {
        leader(key, counters, mode, bytes, count, on_byte);
        return;
    }
    if (count > tried) leader(key, counters, mode, bytes + tried, count - tried, OnByte{});
    tell_progress(on_byte, from, counters.bytes_processed, counters.input_length);
}
