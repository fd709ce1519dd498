#include "cipher/engine.h"
#include "cipher/engine_parts.h"

namespace {

bool runs_anywhere() {
    return true;
}

}  // namespace

constinit const std::array<EngineEntry, 5> engine_table = {{
    {Engine::Reference, "reference", transform_chunk_reference, runs_anywhere},
    {Engine::Portable, "portable", transform_chunk_portable, runs_anywhere},
    {Engine::Short, "short", transform_chunk_short, runs_anywhere},
    {Engine::Avx2, "avx2", transform_chunk_avx2, avx2_supported},
    {Engine::Avx512, "avx512", transform_chunk_avx512, avx512_supported},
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
