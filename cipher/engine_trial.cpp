/*
 * Picks a run's engine by timing the candidates on bytes the run has to transform anyway. The
 * trial builders fill an EngineTrial with distinct transforms, and transform_chunk then carries it
 * from chunk to chunk. When a round is due, take_round hands consecutive pieces to the transforms,
 * stores their times and lets choose_leader set current; the leader does the rest of the chunk.
 * Key and counters pass from one piece to the next, so chunks must come in stream order.
 */
#include "cipher/engine_trial.h"

#include <chrono>

#include "cipher/engine_choice.h"

namespace {

// Keeps first-come order, so the first transform added leads until a round is taken, as current
// starts at 0. Duplicates would be timed twice for nothing, and any beyond most_engines are
// dropped.
void add_transform(EngineTrial& trial, TransformChunk transform) {
    for (std::size_t i = 0; i < trial.count; ++i)
        if (trial.transforms[i] == transform) return;
    if (trial.count < EngineTrial::most_engines) trial.transforms[trial.count++] = transform;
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
    std::size_t fastest = trial.current;
    double fastest_best = best_sample(trial, fastest);
    for (std::size_t i = 0; i < trial.count; ++i) {
        double best = best_sample(trial, i);
        if (best > 0 && (fastest_best == 0 || best < fastest_best)) {
            fastest = i;
            fastest_best = best;
        }
    }
    double leading = best_sample(trial, trial.current);
    // With the leader at 1.00 ns a byte the bar is 0.97: 0.98 changes nothing, 0.96 takes over. A
    // leader without samples yields at once.
    if (leading == 0 || fastest_best < leading * (1 - trial_margin)) trial.current = fastest;
}

bool round_due(const EngineTrial& trial, const RunCounters& counters) {
    return trial.count > 1 &&
           (trial.rounds < first_trial_rounds || counters.bytes_processed >= trial.next_round_at);
}

// A round on the chunk's first bytes: a piece to each engine in turn, timed;
// the bytes the round took.
std::size_t take_round(EngineTrial& trial, RunningKey& key, RunCounters& counters, CipherMode mode,
                       std::uint8_t* bytes, std::size_t count) {
    // Three engines on 30000 bytes would get 10000 each, cut to 8192, so the round takes 24576. On
    // 5000 bytes they would get 1666, too few: 0 is returned with no byte touched and no round
    // counted, so the round stays due.
    std::size_t piece = count / trial.count;
    if (piece > trial_piece) piece = trial_piece;
    if (piece < smallest_trial_piece) return 0;
    // The slots form a ring: round 4 overwrites round 0. As the best kept sample counts, an engine
    // that slows down can hold its lead until its fast samples are overwritten.
    std::size_t kept_at = trial.rounds % EngineTrial::kept_samples;
    for (std::size_t i = 0; i < trial.count; ++i) {
        auto start = std::chrono::steady_clock::now();
        // No progress calls here, since their time would count against the engine.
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

// The trial of those of the engines that processor runs, each once.
EngineTrial trial_on(const Processor& processor, const Engine* engines, std::size_t count) {
    EngineTrial trial;
    for (std::size_t i = 0; i < count; ++i)
        if (engine_runs_on(engines[i], processor))
            add_transform(trial, chunk_transform(engines[i]));
    return trial;
}

}  // namespace

EngineTrial engine_trial_of(const Engine* engines, std::size_t count) {
    return trial_on(this_processor(), engines, count);
}

EngineTrial transform_trial_of(const TransformChunk* transforms, std::size_t count) {
    EngineTrial trial;
    for (std::size_t i = 0; i < count; ++i) add_transform(trial, transforms[i]);
    return trial;
}

EngineTrial engine_trial_on(const Processor& processor, std::size_t key_length, CipherMode mode) {
    Engine candidates[EngineTrial::most_engines];
    std::size_t count = 0;
    // The measured choice goes first in order to lead; if it comes up again below, add_transform
    // drops the repeat.
    candidates[count++] = measured_choice(processor, key_length, mode);
    candidates[count++] = Engine::Avx512;
    candidates[count++] = Engine::Avx2;
    const bool vector_engine =
        engine_runs_on(Engine::Avx2, processor) || engine_runs_on(Engine::Avx512, processor);
    if (key_length <= 15)
        candidates[count++] = Engine::Short;
    else if (!vector_engine)
        candidates[count++] = Engine::Portable;
    return trial_on(processor, candidates, count);
}

EngineTrial start_engine_trial(std::size_t key_length, CipherMode mode) {
    if (const EngineEntry* forced = forced_engine()) return engine_trial_of(&forced->engine, 1);
    return engine_trial_on(this_processor(), key_length, mode);
}

Engine trial_leader(const EngineTrial& trial) {
    for (const EngineEntry& entry : engine_table)
        if (entry.transform == trial.transforms[trial.current]) return entry.engine;
    return Engine::Reference;
}

void tell_progress(OnByte on_byte, std::uint64_t from, std::uint64_t to, std::uint64_t total) {
    if (!on_byte.call) return;
    // Ends only because next_told returns a count above done.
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
    // Read before the round, whose pieces already move the counter on.
    std::uint64_t from = counters.bytes_processed;
    if (round_due(trial, counters)) tried = take_round(trial, key, counters, mode, bytes, count);
    TransformChunk leader = trial.transforms[trial.current];
    if (tried == 0) {
        leader(key, counters, mode, bytes, count, on_byte);
        return;
    }
    // Two engines on 16384 bytes leave no rest. Progress stays silent here and is told below for
    // the whole chunk, round included.
    if (count > tried) leader(key, counters, mode, bytes + tried, count - tried, OnByte{});
    tell_progress(on_byte, from, counters.bytes_processed, counters.input_length);
}
