#include "cipher/file_run.h"

#include "cipher/engine.h"

#include <sys/types.h>

namespace {

// The chunk being transformed, in place.
std::uint8_t processing_buffer[max_buffer_size];

std::uint64_t measure_length(std::FILE* input) {
    if (fseeko(input, 0, SEEK_END) != 0) return unmeasured_length;
    off_t length = ftello(input);
    if (fseeko(input, 0, SEEK_SET) != 0 || length < 0) return unmeasured_length;
    return static_cast<std::uint64_t>(length);
}

}  // namespace

RunCounters prepare_run(RunningKey& key, std::FILE* input) {
    prepare_key(key);
    RunCounters counters;
    counters.input_length = measure_length(input);
    counters.bytes_processed = 0;
    return counters;
}

RunOutcome run_file(RunningKey& key, RunCounters& counters, CipherMode mode,
                    std::size_t buffer_size, std::FILE* input, std::FILE* output, OnByte on_byte) {
    return run_file_with(chunk_transform(fastest_engine()), key, counters, mode, buffer_size, input,
                         output, on_byte);
}

RunOutcome run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                         CipherMode mode, std::size_t buffer_size, std::FILE* input,
                         std::FILE* output, OnByte on_byte) {
    if (buffer_size > max_buffer_size) buffer_size = max_buffer_size;  // never past the buffer
    while (counters.bytes_processed < counters.input_length) {
        // A read error ends the run like the end of the file; the report's
        // length check then tells the user and keeps the input.
        if (std::ferror(input)) break;
        std::size_t got = std::fread(processing_buffer, 1, buffer_size, input);
        if (got == 0) break;
        transform(key, counters, mode, processing_buffer, got, on_byte);
        if (std::fwrite(processing_buffer, 1, got, output) < got) return RunOutcome::WriteFailed;
    }
    return RunOutcome::Completed;
}
