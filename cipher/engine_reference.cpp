#include "cipher/engine.h"

// Step by step as the cipher is defined; the reference for the other engines.
void transform_chunk_reference(RunningKey& key, RunCounters& counters, CipherMode mode,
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
