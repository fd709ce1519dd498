#include "cipher/engine.h"
#include "cipher/engine_parts.h"

bool engine_available(Engine engine) {
    return engine != Engine::Avx2 || avx2_supported();
}

TransformChunk chunk_transform(Engine engine) {
    switch (engine) {
    case Engine::Reference: return transform_chunk_reference;
    case Engine::Portable: return transform_chunk_portable;
    case Engine::Avx2: return transform_chunk_avx2;
    }
    return transform_chunk_reference;
}

const char* engine_name(Engine engine) {
    switch (engine) {
    case Engine::Reference: return "reference";
    case Engine::Portable: return "portable";
    case Engine::Avx2: return "avx2";
    }
    return "?";
}

Engine fastest_engine() {
    static const Engine chosen = engine_available(Engine::Avx2) ? Engine::Avx2 : Engine::Portable;
    return chosen;
}
