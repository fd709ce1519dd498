// The measured choices. Each table comes from the benchmark
//   cmake --build build --target kvt kvt_bench && build/kvt_bench build/kvt
// run on the processors it names; it prints every engine's MB/s by key
// length and mode and the choice these tables make. Where two engines are
// within the run-to-run noise of each other (a few per cent) the simpler
// one stays. A new processor family gets its own table from the same run.

#include "cipher/engine_choice.h"

#include <cstdlib>
#include <cstring>

namespace {

bool amd_family_26_with_avx512(const Processor& p) {
    return p.vendor == Vendor::Amd && p.family == 26 && p.avx512;
}

bool amd_family_25_without_avx512(const Processor& p) {
    return p.vendor == Vendor::Amd && p.family == 25 && !p.avx512;
}

bool has_avx512(const Processor& p) {
    return p.avx512;
}

bool has_avx2(const Processor& p) {
    return p.avx2;
}

bool any_processor(const Processor&) {
    return true;
}

// AMD EPYC, Zen 5 (family 26), 2026-12-25.
constexpr ChoiceRow zen5_rows[] = {
    {9, Engine::Short, Engine::Short},
    {11, Engine::Short, Engine::Avx512},
    {13, Engine::Avx512, Engine::Avx512},
    {15, Engine::Avx512, Engine::Avx2},
    {253, Engine::Avx512, Engine::Avx512},
    {511, Engine::Avx512, Engine::Avx2},
};

// AMD EPYC, Zen 3 (family 25), where the AVX2 engine was tuned: about 25
// cycles a byte for keys up to 15 bytes. The other engines were not
// measured there, so AVX2 stays for every length.
constexpr ChoiceRow zen3_rows[] = {
    {511, Engine::Avx2, Engine::Avx2},
};

// Other processors with AVX-512 (Zen 4, Intel): not measured; the Zen 5
// choice, whose AVX-512 engine keeps its chain in general registers.
// Other processors with AVX2 only: the AVX2 engine, as before the others
// existed. Any other processor: the engines that run anywhere, ranked on
// Zen 5.
constexpr ChoiceRow avx2_rows[] = {
    {511, Engine::Avx2, Engine::Avx2},
};

constexpr ChoiceRow anywhere_rows[] = {
    {15, Engine::Short, Engine::Short},
    {511, Engine::Portable, Engine::Portable},
};

constexpr ChoiceTable tables[] = {
    {"AMD family 26 (Zen 5) with AVX-512", amd_family_26_with_avx512, zen5_rows},
    {"AMD family 25 (Zen 3) without AVX-512", amd_family_25_without_avx512, zen3_rows},
    {"any processor with AVX-512 (the Zen 5 choice)", has_avx512, zen5_rows},
    {"any processor with AVX2", has_avx2, avx2_rows},
    {"any processor", any_processor, anywhere_rows},
};

const EngineEntry* read_forced_engine() {
    // secure_getenv gives nothing in a process running with privileges it
    // was given by set-user-ID or set-group-ID bits.
#ifdef __GLIBC__
    const char* name = secure_getenv("KVT_ENGINE");
#else
    const char* name = std::getenv("KVT_ENGINE");
#endif
    return name ? supported_engine_named(name) : nullptr;
}

}  // namespace

constinit const std::span<const ChoiceTable> choice_tables = tables;

Engine table_choice(const ChoiceTable& table, int n, CipherMode mode) {
    for (const ChoiceRow& row : table.rows)
        if (n <= row.up_to) return mode == CipherMode::Encrypt ? row.encrypt : row.decrypt;
    return Engine::Reference;  // not reached: every table ends at 511
}

const EngineEntry* supported_engine_named(const char* name) {
    for (const EngineEntry& entry : engine_table)
        if (std::strcmp(entry.name, name) == 0) return entry.supported() ? &entry : nullptr;
    return nullptr;
}

const EngineEntry* forced_engine() {
    static const EngineEntry* const forced = read_forced_engine();
    return forced;
}

Engine chosen_engine(std::size_t key_length, CipherMode mode) {
    if (const EngineEntry* forced = forced_engine()) return forced->engine;
    const Processor& processor = this_processor();
    const int n = static_cast<int>(key_length);
    for (const ChoiceTable& table : choice_tables) {
        if (!table.fits(processor)) continue;
        const Engine engine = table_choice(table, n, mode);
        if (engine_available(engine)) return engine;
    }
    return Engine::Reference;  // not reached: the last table names engines that run anywhere
}
