#include "core/output_proof.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/file_run.h"
#include "cipher/running_key.h"
#include "process/secret_buffer.h"

namespace {

constexpr std::size_t proof_chunk_size = std::size_t{256} * 1024;

// The output as read back and transformed, and the input read again.
std::uint8_t output_chunk[proof_chunk_size];
std::uint8_t input_chunk[proof_chunk_size];

// Reads count bytes at offset, retrying short reads and signals; gives the
// bytes read (fewer only at the end of the file), or -1 with errno.
std::int64_t read_at(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

// Ahead of the read back: what the kernel holds of the output is written
// out and dropped, so that the bytes read come from storage. A file system
// that keeps its pages in memory only (tmpfs) keeps them.
void drop_cached_pages(int fd) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// The sink the transformed output goes to: each chunk compared with the
// input's bytes at the same place.
struct CompareSink {
    int input_fd;
    std::uint64_t offset = 0;
    MaybeFault fault;
};

bool compare_chunk(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& sink = *static_cast<CompareSink*>(context);
    std::int64_t got = read_at(sink.input_fd, input_chunk, count, sink.offset);
    if (got < 0) {
        sink.fault = Fault{ErrorId::ReadBackFailed, errno};
        return false;
    }
    // An input that is shorter now differs from what the output gives.
    if (static_cast<std::size_t>(got) != count || std::memcmp(bytes, input_chunk, count) != 0) {
        sink.fault = Fault{ErrorId::OutputDiffersFromInput};
        return false;
    }
    sink.offset += count;
    return true;
}

CipherMode inverse(CipherMode mode) {
    return mode == CipherMode::Encrypt ? CipherMode::Decrypt : CipherMode::Encrypt;
}

MaybeFault prove_with(ProofFiles files, std::uint64_t length, CipherMode mode, RunningKey& key,
                      OnByte on_byte, PlainSample* sample, TransformChunk transform) {
    RunCounters counters{length, 0};
    CompareSink compare{files.input, 0, std::nullopt};
    ByteSink sink{compare_chunk, &compare};
    for (std::uint64_t offset = 0; offset < length;) {
        std::uint64_t left = length - offset;
        std::size_t wanted =
            left < proof_chunk_size ? static_cast<std::size_t>(left) : proof_chunk_size;
        std::int64_t got = read_at(files.output, output_chunk, wanted, offset);
        if (got < 0) return Fault{ErrorId::ReadBackFailed, errno};
        auto count = static_cast<std::size_t>(got);
        if (count < wanted) return Fault{ErrorId::OutputDiffersFromInput};  // shorter
        if (sample) add_to_sample(*sample, output_chunk, count);
        transform(key, counters, mode, output_chunk, count, on_byte);
        if (!sink.put(sink.context, output_chunk, count)) return compare.fault;
        offset += count;
    }
    // Nothing past the length.
    std::int64_t past = read_at(files.output, output_chunk, 1, length);
    if (past < 0) return Fault{ErrorId::ReadBackFailed, errno};
    if (past > 0) return Fault{ErrorId::OutputDiffersFromInput};
    return std::nullopt;
}

}  // namespace

MaybeFault prove_output(ProofFiles files, std::uint64_t length, CipherMode run_mode,
                        std::string_view typed_key, OnByte on_byte, PlainSample* sample,
                        TransformChunk transform) {
    drop_cached_pages(files.output);
    SecretBuffer<RunningKey> key;
    {
        RunningKey made = make_running_key(typed_key);
        key.get() = made;
        explicit_bzero(&made, sizeof made);
    }
    if (!transform)
        transform = chunk_transform(
            chosen_engine(static_cast<std::size_t>(key.get().length), inverse(run_mode)));
    prepare_key(key.get());
    MaybeFault fault =
        prove_with(files, length, inverse(run_mode), key.get(), on_byte, sample, transform);
    explicit_bzero(output_chunk, sizeof output_chunk);
    explicit_bzero(input_chunk, sizeof input_chunk);
    return fault;
}
