#include "core/output_proof.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cipher/engine.h"
#include "cipher/engine_trial.h"
#include "cipher/file_run.h"
#include "cipher/running_key.h"
#include "process/secret_buffer.h"

namespace {

constexpr std::uint64_t read_ahead_limit = std::uint64_t{64} * 1024 * 1024;

// prove_output's.
ProofBuffers whole_file_buffers;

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

}  // namespace

// Ahead of the read back: what the kernel holds of the segment is written
// out and dropped, so that the bytes read come from storage. Only whole
// pages are dropped: the range is widened to the pages that hold start and
// end, and the last segment's to the end of the file. A file system that
// keeps its pages in memory only (tmpfs) keeps them.
// OutputNotOnDisk when the write-back failed: the wait reports it to this
// open file once, and a later fsync through it would not see it again.
// ReadBackFailed when the drop is refused: the reads would find what the
// kernel holds, not what is on storage.
MaybeFault drop_cached_pages(int fd, const ProofSegment& segment) {
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint64_t first = segment.start / page * page;
    std::uint64_t past = segment.last ? 0 : (segment.end + page - 1) / page * page - first;
    if (sync_file_range(fd, static_cast<off_t>(first), static_cast<off_t>(past),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
        errno != ESPIPE && errno != EINVAL)
        return Fault{ErrorId::OutputNotOnDisk, errno};
    if (int refused = posix_fadvise(fd, static_cast<off_t>(first), static_cast<off_t>(past),
                                    POSIX_FADV_DONTNEED))
        return Fault{ErrorId::ReadBackFailed, refused};
    // Read from storage ahead of the segment's reads (at most the proof's
    // largest segment at once).
    std::uint64_t ahead = segment.end - first;
    if (ahead > read_ahead_limit) ahead = read_ahead_limit;
    posix_fadvise(fd, static_cast<off_t>(first), static_cast<off_t>(ahead), POSIX_FADV_WILLNEED);
    return std::nullopt;
}

namespace {

// The sink the transformed output goes to: each chunk compared with the
// input's bytes at the same place.
struct CompareSink {
    int input_fd;
    std::uint8_t* input_chunk;
    std::uint64_t offset = 0;
    MaybeFault fault;
};

bool compare_chunk(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& sink = *static_cast<CompareSink*>(context);
    std::int64_t got = read_at(sink.input_fd, sink.input_chunk, count, sink.offset);
    if (got < 0) {
        sink.fault = Fault{ErrorId::ReadBackFailed, errno};
        return false;
    }
    // An input that is shorter now differs from what the output gives.
    if (static_cast<std::size_t>(got) != count ||
        std::memcmp(bytes, sink.input_chunk, count) != 0) {
        sink.fault = Fault{ErrorId::OutputDiffersFromInput};
        return false;
    }
    sink.offset += count;
    return true;
}

}  // namespace

void clear_proof_buffers(ProofBuffers& buffers) {
    explicit_bzero(&buffers, sizeof buffers);
}

CipherMode inverse_of(CipherMode mode) {
    return mode == CipherMode::Encrypt ? CipherMode::Decrypt : CipherMode::Encrypt;
}

EngineTrial inverse_trial(std::size_t key_length, CipherMode run_mode) {
    return start_engine_trial(key_length, inverse_of(run_mode));
}

MaybeFault prove_segment(ProofFiles files, const ProofSegment& segment, CipherMode inverse_mode,
                         RunningKey& key, RunCounters& counters, ChunkTransform transform,
                         OnByte on_byte, PlainSample* sample, ProofBuffers& buffers) {
    if (!segment.dropped)
        if (MaybeFault refused = drop_cached_pages(files.output, segment)) return refused;
    std::uint8_t* output_chunk = buffers.output;
    CompareSink compare{files.input, buffers.input, segment.start, std::nullopt};
    ByteSink sink{compare_chunk, &compare};
    for (std::uint64_t offset = segment.start; offset < segment.end;) {
        std::uint64_t left = segment.end - offset;
        std::size_t wanted =
            left < proof_chunk_size ? static_cast<std::size_t>(left) : proof_chunk_size;
        std::int64_t got = read_at(files.output, output_chunk, wanted, offset);
        if (got < 0) return Fault{ErrorId::ReadBackFailed, errno};
        auto count = static_cast<std::size_t>(got);
        if (count < wanted) return Fault{ErrorId::OutputDiffersFromInput};  // shorter
        if (sample) add_to_sample(*sample, output_chunk, count);
        transform_chunk(transform, key, counters, inverse_mode, output_chunk, count, on_byte);
        if (!sink.put(sink.context, output_chunk, count)) return compare.fault;
        offset += count;
    }
    if (!segment.last) return std::nullopt;
    // Nothing past the length.
    std::int64_t past = read_at(files.output, output_chunk, 1, segment.end);
    if (past < 0) return Fault{ErrorId::ReadBackFailed, errno};
    if (past > 0) return Fault{ErrorId::OutputDiffersFromInput};
    return std::nullopt;
}

MaybeFault prove_output(ProofFiles files, std::uint64_t length, CipherMode run_mode,
                        std::string_view typed_key, OnByte on_byte, PlainSample* sample,
                        TransformChunk transform) {
    SecretBuffer<RunningKey> key;
    {
        RunningKey made = make_running_key(typed_key);
        key.get() = made;
        explicit_bzero(&made, sizeof made);
    }
    EngineTrial trial = inverse_trial(static_cast<std::size_t>(key.get().length), run_mode);
    ChunkTransform inverse{transform, transform ? nullptr : &trial};
    prepare_key(key.get());
    RunCounters counters{length, 0};
    MaybeFault fault = prove_segment(files, {0, length, true}, inverse_of(run_mode), key.get(),
                                     counters, inverse, on_byte, sample, whole_file_buffers);
    clear_proof_buffers(whole_file_buffers);
    return fault;
}
