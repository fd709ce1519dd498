#pragma once
// Which engine a run starts on: the one measured fastest for its key length
// and mode on processors of this one's family (or, where the family was not
// measured, of its instruction set), among the engines this processor runs.
// The run then tries it against the others on its own bytes (engine_trial.h).

#include <cstddef>
#include <span>

#include "cipher/engine.h"
#include "cipher/processor.h"
#include "cipher/run_types.h"

// Up to working-key length up_to (and from the row before's), the engine
// for each mode.
struct ChoiceRow {
    int up_to;
    Engine encrypt;
    Engine decrypt;
};

// Rows by ascending up_to, the last 511.
struct ChoiceTable {
    const char* measured_on;
    bool (*fits)(const Processor& processor);
    std::span<const ChoiceRow> rows;
};

// In the order they are tried: the first table that fits the processor and
// whose choice it runs gives the engine. The last fits any processor and
// names only engines that run anywhere.
extern const std::span<const ChoiceTable> choice_tables;

// The engine table's choice for working-key length n (odd, 5 to 511).
Engine table_choice(const ChoiceTable& table, int n, CipherMode mode);

// Whether a processor runs the engine: this one, or one that offers less
// (the benchmark asks for this one without its AVX-512, as a virtual
// machine may show it).
bool engine_runs_on(Engine engine, const Processor& processor);

// The measured choice for such a processor, for a working key of
// key_length bytes (odd, 5 to 511); always an engine it runs.
Engine measured_choice(const Processor& processor, std::size_t key_length, CipherMode mode);

// The engine for a run with a working key of key_length bytes (odd, 5 to
// 511): the forced engine if one is (forced_engine below), else the
// measured choice for this processor. Always an engine this processor runs.
Engine chosen_engine(std::size_t key_length, CipherMode mode);

// The engine named by the environment variable KVT_ENGINE, for the tests and
// the benchmark to run the whole program on each engine: only an engine this
// processor runs, so that it can never make a run fail; every engine gives
// the same bytes and clears the same traces, so no choice weakens the run.
// Read once, and not at all in a set-user-ID or set-group-ID process.
// nullptr when none is forced.
const EngineEntry* forced_engine();

// The supported engine of the given name; nullptr for any other name, and
// for the name of an engine this processor cannot run.
const EngineEntry* supported_engine_named(const char* name);
