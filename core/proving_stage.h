#pragma once
// The proof before a wipe, made beside the run: a stage that the run's
// chunks pass through on their way to the output stream. Every segment of
// the output is closed at a chunk's end, where the running key holds the
// state the next chunk starts from: the stream is flushed there and a copy
// of that state kept, from which a second thread proves the segment
// (core/output_proof.h prove_segment) while the run goes on. Once the
// output is synced the last segment is proven, and the wipe waits for it
// alone. Where the process runs on one processor, or the thread cannot be
// started, the same segments are proven one after another after the run.
//
// The key's copies (the segments' starting states and the thread's working
// key) are registered secrets from start to stop; the thread blocks every
// signal, so that the handlers run on the calling thread, and clears its
// registers and stack before it ends. The progress callback of finish is
// called on the calling thread only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <pthread.h>

#include "cipher/file_run.h"
#include "cipher/running_key.h"
#include "core/output_proof.h"

struct ProvingSetup {
    ProofFiles files;
    std::FILE* output = nullptr;  // the run's output stream, flushed at every segment's end
    CipherMode run_mode = CipherMode::Encrypt;
    std::uint64_t input_length = 0;  // as measured before the run: sets the segments' size
    bool take_sample = false;        // the output's first bytes, for the wrong-key rule
    bool beside = true;              // false: after the run, as on one processor
    TransformChunk transform = nullptr;  // the inverse pass; nullptr: the fastest engine
};

// The size of the segments of an input of input_length bytes.
std::uint64_t proof_segment_size(std::uint64_t input_length);

// Whether the process may run on more than one processor (its affinity).
bool runs_on_several_processors();

class ProvingStage {
  public:
    ProvingStage() = default;
    ~ProvingStage() {
        stop();
    }
    ProvingStage(const ProvingStage&) = delete;
    ProvingStage& operator=(const ProvingStage&) = delete;

    // Starts the stage before the run's first byte: run_key is the running
    // key as that byte finds it (prepare_run done), read at every segment's
    // end until the run ends.
    void start(const ProvingSetup& setup, const RunningKey& run_key);
    bool started() const {
        return started_;
    }
    // Whether the segments are proven by the second thread.
    bool beside() const {
        return thread_started_;
    }
    // The run's sink: each chunk goes to file_sink(setup.output), and a
    // failed flush at a segment's end fails as a failed write does.
    ByteSink sink();
    // The run is over and the output, length bytes long, is flushed and
    // synced: its last segment may be proven.
    void run_ended(std::uint64_t length);
    // Waits for the proof of every segment (after run_ended), telling
    // on_byte of the bytes proven of length; the fault that the first
    // segment not proven gave, and sample (when given and taken) as
    // prove_output gives them. The stage is stopped afterwards.
    MaybeFault finish(OnByte on_byte, PlainSample* sample);
    // Ends the proof wherever it stands and forgets the key's copies; the
    // result is left unknown. Nothing when not started.
    void stop();

  private:
    static constexpr std::size_t slots = 4;
    static bool put(void* context, const std::uint8_t* bytes, std::size_t count);
    static void* prove_beside(void* context);
    static void note_proven(void* context, std::uint64_t done, std::uint64_t total);
    bool ready(std::uint64_t index) const;
    void prove_queued();
    MaybeFault prove_after_run(OnByte on_byte);

    // The key's copies, registered as one region.
    struct Keys {
        RunningKey starts[slots];  // segment i starts from starts[i % slots]
        RunningKey working;
    };
    Keys keys_;

    ProvingSetup setup_;
    TransformChunk transform_ = nullptr;
    const RunningKey* run_key_ = nullptr;
    ByteSink forward_;
    std::uint64_t segment_size_ = 0;
    bool started_ = false;
    bool thread_started_ = false;
    pthread_t thread_{};

    // The run's side (the calling thread only).
    std::uint64_t written_ = 0;       // bytes put
    std::uint64_t open_start_ = 0;    // where the segment being written starts
    std::uint64_t next_end_ = 0;      // written_ from which on it is closed
    bool page_to_flush_ = false;      // the page of the last segment's end is still open

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    ProofSegment segments_[slots];
    std::uint64_t closed_ = 0;      // segments closed, counted from the first
    std::uint64_t proven_ = 0;      // segments proven
    std::uint64_t flushed_to_ = 0;  // bytes of the output written out of the stream
    std::uint64_t length_ = 0;      // the output's length, once ended_
    bool ended_ = false;
    bool stopping_ = false;
    bool thread_done_ = false;
    MaybeFault fault_;

    // The thread's side, read by the caller after it ends (or as it goes:
    // proven_bytes_).
    std::atomic<std::uint64_t> proven_bytes_{0};
    std::uint64_t next_note_ = 0;
    PlainSample sample_;
};
