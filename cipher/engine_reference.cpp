#include "cipher/engine.h"
#include "cipher/fast_state.h"

namespace {

// Not inlined: its frame lies below the caller's, where clear_engine_traces
// reaches it.
[[gnu::noinline]] void run_chunk(RunningKey& key, RunCounters& counters, CipherMode mode,
                                 std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    for (std::size_t j = 0; j < count; ++j) {
        bytes[j] =
            mode == CipherMode::Encrypt ? encrypt_byte(key, bytes[j]) : decrypt_byte(key, bytes[j]);
        ++counters.bytes_processed;
        if (on_byte.call)
            on_byte.call(on_byte.context, counters.bytes_processed, counters.input_length);
        update_key(key);
    }
}

}  // namespace

// Step by step as the cipher is defined; the reference for the other engines.
// Its loops may hold parts of the key in vector registers, cleared after
// each chunk as the fast engines clear theirs.
void transform_chunk_reference(RunningKey& key, RunCounters& counters, CipherMode mode,
                               std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    run_chunk(key, counters, mode, bytes, count, on_byte);
    clear_engine_traces();
}
