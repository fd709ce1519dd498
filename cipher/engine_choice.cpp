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

bool amd_family_26_without_avx512(const Processor& p) {
    return p.vendor == Vendor::Amd && p.family == 26 && !p.avx512;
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

// AMD EPYC, Zen 5 (family 26), 2026-12-25, MB/s of the benchmark's run:
//
//   n    encrypt: short  avx2   avx512    decrypt: short  avx2   avx512
//   5             236.8  103.6  151.8              307.7  169.9  182.0
//   9             176.2  101.8  146.7              234.3  167.8  181.3
//   11            159.4  103.4  148.3              205.2  167.2  177.9
//   13            130.6  103.0  146.5              175.4  168.1  178.7
//   15            111.8  102.1  139.4              158.4  167.2  177.1
//   63             24.0   72.6  144.3               36.4  110.9  114.0
//   127            17.5   53.6  133.2               26.2   85.6  151.5
//   255             9.5   39.3   70.2               16.6   90.6  126.1
//   511             7.2   41.6   79.8                8.4   74.5   79.4
//
// (the short-key engine is the portable one from n = 17 on). The short-key
// engine up to n = 11, where its chain grows past the AVX-512 engine's; at
// n = 13 decryption the three are within the noise.
constexpr ChoiceRow zen5_rows[] = {
    {11, Engine::Short, Engine::Short},
    {511, Engine::Avx512, Engine::Avx512},
};

// The same processor with its AVX-512 hidden, as a virtual machine may show
// it: `kvt_bench` measures it so after the table above. The short-key
// engine where it beat AVX2 by more than the noise in five runs (2026-12-25
// and four on 2026-12-26): up to n = 13 in encryption (at n = 13 short 99.4
// to 130.6 MB/s, AVX2 84.4 to 103.0) and to n = 11 in decryption (short
// 169.8 to 205.2, AVX2 139.1 to 167.2). At n = 15 in encryption each was
// the faster in two runs (by 9 % to 27 %) and they tied in one; at n = 13
// in decryption AVX2 was faster in three and the short-key engine in one
// (by 6 %). There AVX2 starts the run, and the run's trial goes on with the
// short-key engine where it is the faster then.
constexpr ChoiceRow zen5_without_avx512_rows[] = {
    {11, Engine::Short, Engine::Short},
    {13, Engine::Short, Engine::Avx2},
    {511, Engine::Avx2, Engine::Avx2},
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
// existed, until the short-key engine is measured on one. Any other
// processor: the engines that run anywhere, ranked on Zen 5 (n = 15: short
// 111.8 and 158.4 MB/s, portable 104.7 and 152.3).
constexpr ChoiceRow avx2_rows[] = {
    {511, Engine::Avx2, Engine::Avx2},
};

constexpr ChoiceRow anywhere_rows[] = {
    {15, Engine::Short, Engine::Short},
    {511, Engine::Portable, Engine::Portable},
};

constexpr ChoiceTable tables[] = {
    {"AMD family 26 (Zen 5) with AVX-512", amd_family_26_with_avx512, zen5_rows},
    {"AMD family 26 (Zen 5) without AVX-512", amd_family_26_without_avx512,
     zen5_without_avx512_rows},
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

bool engine_runs_on(Engine engine, const Processor& processor) {
    if (engine == Engine::Avx2 && !processor.avx2) return false;
    if (engine == Engine::Avx512 && !processor.avx512) return false;
    return engine_available(engine);
}

Engine measured_choice(const Processor& processor, std::size_t key_length, CipherMode mode) {
    const int n = static_cast<int>(key_length);
    for (const ChoiceTable& table : choice_tables) {
        if (!table.fits(processor)) continue;
        const Engine engine = table_choice(table, n, mode);
        if (engine_runs_on(engine, processor)) return engine;
    }
    return Engine::Reference;  // not reached: the last table names engines that run anywhere
}

Engine chosen_engine(std::size_t key_length, CipherMode mode) {
    if (const EngineEntry* forced = forced_engine()) return forced->engine;
    return measured_choice(this_processor(), key_length, mode);
}
