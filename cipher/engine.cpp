#include "cipher/engine.h"
#include "cipher/engine_parts.h"

namespace {

bool runs_anywhere() {
    return true;
}

// An ending signal's handler clears every key on the main thread, while the
// run's transform and the proof may go on with theirs on other threads
// until the process ends. No key has length 0 otherwise: a cleared key's
// chunk is left alone, rather than the 0 taken for a key's length.
template <TransformChunk transform>
void unless_cleared(RunningKey& key, RunCounters& counters, CipherMode mode, std::uint8_t* bytes,
                    std::size_t count, OnByte on_byte) {
    if (key.length == 0) return;
    transform(key, counters, mode, bytes, count, on_byte);
}

}  // namespace

constinit const std::array<EngineEntry, 5> engine_table = {{
    {Engine::Reference, "reference", unless_cleared<transform_chunk_reference>, runs_anywhere},
    {Engine::Portable, "portable", unless_cleared<transform_chunk_portable>, runs_anywhere},
    {Engine::Short, "short", unless_cleared<transform_chunk_short>, runs_anywhere},
    {Engine::Avx2, "avx2", unless_cleared<transform_chunk_avx2>, avx2_supported},
    {Engine::Avx512, "avx512", unless_cleared<transform_chunk_avx512>, avx512_supported},
}};

const EngineEntry& engine_entry(Engine engine) {
    for (const EngineEntry& entry : engine_table)
        if (entry.engine == engine) return entry;
    return engine_table.front();  // not reached: every Engine has its entry
}

bool engine_available(Engine engine) {
    return engine_entry(engine).supported();
}

TransformChunk chunk_transform(Engine engine) {
    return engine_entry(engine).transform;
}

const char* engine_name(Engine engine) {
    return engine_entry(engine).name;
}
