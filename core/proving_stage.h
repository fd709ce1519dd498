#pragma once
// The proof before a wipe, made beside the run: a stage that the run's
// chunks pass through on their way to the output stream. Every segment of
// the output is closed at a chunk's end, where the running key holds the
// state the next chunk starts from: the stream is flushed there and a copy
// of that state kept, from which a second thread proves the segment
// (core/output_proof.h prove_segment) while the run goes on. Once the
// output is synced the last segment is proven, and the wipe waits for it
// alone; the calling thread proves beside the threads then. A thread that
// takes a segment has the next one's pages read from storage while it
// proves its own. Where the process runs on one processor, or the thread
// cannot be started, the same segments are proven one after another after
// the run.
//
// The key's copies (the segments' starting states and the thread's working
// key) are registered secrets from start to stop; the thread blocks every
// signal, so that the handlers run on the calling thread, and clears its
// registers and stack before it ends. The progress callback of finish is
// called on the calling thread only.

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
    std::uint64_t input_length = 0;      // as measured before the run: sets the segments' size
    bool take_sample = false;            // the output's first bytes, for the wrong-key rule
    bool beside = true;                  // false: after the run, as on one processor
    TransformChunk transform = nullptr;  // the inverse pass; nullptr: the fastest engines
};

// The size of the segment that starts at start of an input of input_length
// bytes.
std::uint64_t proof_segment_size(std::uint64_t input_length, std::uint64_t start);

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
    // Once the output is synced and run_ended told, before the output is
    // put in place: writes out (or waits for) the segments closed during
    // the run, and gives OutputNotOnDisk if the write-back of one failed. A
    // segment's sync takes the write-back's error from the output's open
    // file, where the output's own sync would then not see it.
    MaybeFault write_back_fault();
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
    // Two threads prove where three processors or more run the process: the
    // inverse pass costs as much as the run, so one thread alone would not
    // keep up with it once its reads and syncs are counted.
    static constexpr std::size_t max_workers = 2;
    static constexpr std::size_t slots = 8;
    struct Worker {
        ProvingStage* stage;
        std::size_t index;
        pthread_t thread;
    };
    static bool put(void* context, const std::uint8_t* bytes, std::size_t count);
    static void transformed(void* context, const RunningKey& key, const RunCounters& counters);
    // States taken ahead of their segments' close: the transform runs at
    // most a few MiB ahead of the put, segments of 64 KiB or more.
    static constexpr std::size_t pending_starts = 48;
    static void* prove_beside(void* context);
    bool ready(std::uint64_t index) const;
    bool claimable() const;
    bool proving_on() const;
    void prove_claimed(std::size_t worker);
    void prove_next(std::size_t prover, std::unique_lock<std::mutex>& lock);
    void drop_pages(std::uint64_t index, std::unique_lock<std::mutex>& lock);
    void note_fault(std::uint64_t index, const Fault& fault);
    void forget_prover(std::size_t prover);
    ChunkTransform transform_for(std::size_t prover);
    MaybeFault prove_after_run(OnByte on_byte);

    // The key's copies, registered as one region.
    struct Keys {
        RunningKey starts[slots];             // segment i starts from starts[i % slots]
        RunningKey working[max_workers + 1];  // the last: the calling thread's
        RunningKey pending[pending_starts];   // taken by transformed, given by put
    };
    Keys keys_;

    ProvingSetup setup_;
    EngineTrial trials_[max_workers + 1];  // the last: the calling thread's
    std::uint64_t taken_at_ = 0;           // the transform's side: where the next state is taken
    ByteSink forward_;
    bool started_ = false;
    bool thread_started_ = false;
    Worker workers_[max_workers] = {};
    std::size_t worker_count_ = 0;

    // The run's side (the calling thread only).
    std::uint64_t written_ = 0;     // bytes put
    std::uint64_t open_start_ = 0;  // where the segment being written starts
    std::uint64_t next_end_ = 0;    // written_ from which on it is closed
    bool page_to_flush_ = false;    // the page of the last segment's end is still open
    std::uint64_t sent_ = 0;        // bytes sent on to storage

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    ProofSegment segments_[slots];
    bool done_[slots] = {};
    // Where each segment's drop_cached_pages stands: a segment is taken only
    // once the drop that another thread made ahead of it is done.
    enum class Drop : unsigned char { Waiting, Dropping, Done };
    Drop drops_[slots] = {};
    std::uint64_t closed_ = 0;   // segments closed, counted from the first
    std::uint64_t claimed_ = 0;  // segments a thread has taken
    std::uint64_t proven_ = 0;   // segments proven, all those before included
    std::uint64_t proven_bytes_ = 0;
    std::uint64_t taken_ = 0;       // states taken at a segment's end, counted from the first
    std::uint64_t given_ = 0;       // of them, given to a closed segment
    std::uint64_t flushed_to_ = 0;  // bytes of the output written out of the stream
    std::uint64_t length_ = 0;      // the output's length, once ended_
    std::uint64_t closed_before_end_ = 0;  // segments closed during the run
    bool ended_ = false;
    bool stopping_ = false;
    std::size_t running_ = 0;  // threads not ended
    // The first segment found wrong, and what was found; the first failed
    // write-back of any segment.
    std::uint64_t fault_index_ = UINT64_MAX;
    MaybeFault fault_;
    MaybeFault write_back_fault_;
    PlainSample sample_;
};
