#include "cipher/file_run.h"

#include "cipher/engine.h"
#include "cipher/engine_choice.h"

#include <cerrno>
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

// Up to size bytes; 0 at the end of the input or on a read error.
std::size_t read_chunk(std::uint8_t* bytes, std::size_t size, std::FILE* input) {
    for (;;) {
        std::size_t got = std::fread(bytes, 1, size, input);
        if (std::ferror(input) && errno == EINTR) {
            std::clearerr(input);
            if (got == 0) continue;
        }
        return got;
    }
}

bool write_chunk(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* output = static_cast<std::FILE*>(context);
    while (count > 0) {
        std::size_t put = std::fwrite(bytes, 1, count, output);
        bytes += put;
        count -= put;
        if (count == 0) break;
        if (!std::ferror(output) || errno != EINTR) return false;
        std::clearerr(output);
    }
    return true;
}

}  // namespace

RunCounters prepare_run(RunningKey& key, std::FILE* input) {
    prepare_key(key);
    RunCounters counters;
    counters.input_length = measure_length(input);
    counters.bytes_processed = 0;
    return counters;
}

ByteSink file_sink(std::FILE* output) {
    return {write_chunk, output};
}

RunEnd run_file(RunningKey& key, RunCounters& counters, CipherMode mode, std::size_t buffer_size,
                std::FILE* input, ByteSink sink, OnByte on_byte) {
    return run_file_with(chunk_transform(chosen_engine(static_cast<std::size_t>(key.length), mode)),
                         key, counters, mode, buffer_size, input, sink, on_byte);
}

RunEnd run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                     CipherMode mode, std::size_t buffer_size, std::FILE* input, ByteSink sink,
                     OnByte on_byte) {
    if (buffer_size > max_buffer_size) buffer_size = max_buffer_size;  // never past the buffer
    for (;;) {
        // A chunk cut short by a read error is still passed on whole; the
        // run ends after it.
        errno = 0;
        std::size_t got = read_chunk(processing_buffer, buffer_size, input);
        int read_error = std::ferror(input) ? errno : 0;
        if (got > 0) {
            transform(key, counters, mode, processing_buffer, got, on_byte);
            if (!sink.put(sink.context, processing_buffer, got))
                return {RunOutcome::WriteFailed, errno};
        }
        if (std::ferror(input)) return {RunOutcome::ReadFailed, read_error};
        if (got == 0) return {RunOutcome::Completed, 0};
    }
}
