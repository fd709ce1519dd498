#include "cipher/engine.h"
#include "cipher/fast_state.h"

bool engine_available(Engine engine) {
    return engine != Engine::avx2 || avx2_supported();
}

TransformChunk chunk_transform(Engine engine) {
    switch (engine) {
    case Engine::plain: return transform_chunk_plain;
    case Engine::portable: return transform_chunk_portable;
    case Engine::avx2: return transform_chunk_avx2;
    }
    return transform_chunk_plain;
}

const char* engine_name(Engine engine) {
    switch (engine) {
    case Engine::plain: return "plain";
    case Engine::portable: return "portable";
    case Engine::avx2: return "avx2";
    }
    return "?";
}

Engine fastest_engine() {
    static const Engine chosen = engine_available(Engine::avx2) ? Engine::avx2 : Engine::portable;
    return chosen;
}
