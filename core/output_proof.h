#pragma once
// The proof before a wipe: the output, synced and its cached pages dropped,
// is read back from storage through the run's own descriptor, transformed
// back with the running key and compared byte for byte with the input,
// read again through its own descriptor. Neither file is opened anew, so
// that the run's leases stand. The output is proven whole here, or in
// segments, each from the running key's state at its start
// (core/proving_stage.h proves them beside the run).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cipher/engine_trial.h"
#include "cipher/run_types.h"
#include "core/faults.h"
#include "core/plain_check.h"

struct ProofFiles {
    int output = -1;  // open for reading (and writing) on the synced output
    int input = -1;   // open for reading on the input
};

// Proves that the first length bytes of the output, transformed back
// (the inverse of run_mode) with the running key of typed_key, are the
// input's, and that the output holds no more. ReadBackFailed when a read
// of the output failed, OutputDiffersFromInput when a byte differs or the
// output is shorter or longer; InputReadFailed or InputSizeChanged of the
// input. on_byte is told of the bytes proven. sample, when given, gets the
// output's first bytes as read back. transform nullptr: the fastest engine
// (inverse_trial).
MaybeFault prove_output(ProofFiles files, std::uint64_t length, CipherMode run_mode,
                        std::string_view typed_key, OnByte on_byte, PlainSample* sample,
                        TransformChunk transform = nullptr);

// Where a proof reads to, a chunk at a time: the output as read back and
// transformed back, and the input read again.
inline constexpr std::size_t proof_chunk_size = std::size_t{256} * 1024;
struct ProofBuffers {
    std::uint8_t output[proof_chunk_size];
    std::uint8_t input[proof_chunk_size];
};

// Bytes start to end of the output; the last segment ends at the output's
// length, and nothing may stand past it.
struct ProofSegment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool last = false;
    bool dropped = false;  // drop_cached_pages done for it already
};

// Ahead of a segment's read back: what the kernel holds of it is written
// out and dropped, and read again from storage ahead of the reads.
// OutputNotOnDisk when the write-back failed, ReadBackFailed when the drop
// was refused.
MaybeFault drop_cached_pages(int fd, const ProofSegment& segment);

// One segment's proof, the steps prove_output takes for the whole: its
// pages written out (sync_file_range, waiting for them) and dropped, read
// back, transformed back by transform in inverse_mode from key, the running
// key's state at the segment's start (left at its end's), and compared
// with the input's bytes at the same place. counters.bytes_processed is
// the segment's start. Whole pages only can be dropped: the pages that hold
// start and end must be written whole when it is called (the output written
// up to end's page's end), or end must be the output's end. The same faults
// as prove_output. Threads that prove segments at once each read into
// buffers of their own.
MaybeFault prove_segment(ProofFiles files, const ProofSegment& segment, CipherMode inverse_mode,
                         RunningKey& key, RunCounters& counters, ChunkTransform transform,
                         OnByte on_byte, PlainSample* sample, ProofBuffers& buffers);

// Clears what a proof read (the output's bytes as transformed back, and
// the input's).
void clear_proof_buffers(ProofBuffers& buffers);

// The direction that undoes mode.
CipherMode inverse_of(CipherMode mode);

// The engines that may be the fastest for undoing a run in run_mode with a
// working key of key_length bytes, on trial (engine_trial.h).
EngineTrial inverse_trial(std::size_t key_length, CipherMode run_mode);

// The reasons the proof itself gives (and the wrong-key rule after it): the
// output is whole and on storage, but cannot stand in for the input.
constexpr bool found_by_proof(ErrorId id) {
    return id == ErrorId::OutputDiffersFromInput || id == ErrorId::ReadBackFailed ||
           id == ErrorId::OutputLooksRandom || id == ErrorId::OutputTooShortToJudge;
}
