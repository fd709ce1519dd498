#include "core/proving_stage.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "process/register_traces.h"
#include "process/secrets.h"

namespace {

constexpr std::uint64_t smallest_segment = std::uint64_t{64} * 1024;
constexpr std::uint64_t largest_segment = std::uint64_t{64} * 1024 * 1024;

std::uint64_t page_end(std::uint64_t offset) {
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (offset + page - 1) / page * page;
}

// What each proving thread, and the calling thread last, reads into (one
// stage proves at a time).
ProofBuffers worker_buffers[3];

}  // namespace

// About a sixteenth of what is left of the input: the wipe waits for the
// last segments' proof alone, and the segments grow smaller towards the
// end, so that what is left to prove when the run ends is small against the
// run, for a file of 1 MiB as for one of 1 GiB (a sixteenth of the whole
// would leave a sixteenth of the proof, and the one before it still being
// proven, to wait for). At least 64 KiB, below which a segment's flush,
// sync and system calls cost more than its bytes; at most 64 MiB, which
// bounds how far the proof may fall behind the run on the longest files.
std::uint64_t proof_segment_size(std::uint64_t input_length, std::uint64_t start) {
    std::uint64_t size = start < input_length ? (input_length - start) / 16 : 0;
    if (size < smallest_segment) return smallest_segment;
    if (size > largest_segment) return largest_segment;
    return size;
}

void ProvingStage::start(const ProvingSetup& setup, const RunningKey& run_key) {
    if (started_) return;
    setup_ = setup;
    forward_ = file_sink(setup.output);
    // Each prover's engines on trial of their own: the provers run at once.
    for (EngineTrial& trial : trials_)
        trial = inverse_trial(static_cast<std::size_t>(run_key.length), setup.run_mode);
    next_end_ = proof_segment_size(setup.input_length, 0);
    taken_at_ = next_end_;
    register_secret(&keys_, sizeof keys_);
    keys_.starts[0] = run_key;
    started_ = true;
    int processors = processors_to_run_on();
    if (!setup.beside || processors < 2) return;
    std::size_t wanted = processors >= 3 ? max_workers : 1;
    // Every signal blocked in the new threads: the handlers, which clear the
    // secrets and give the terminal back, run on this one.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    {
        std::lock_guard lock(mutex_);
        for (std::size_t index = 0; index < wanted; ++index) {
            Worker& worker = workers_[worker_count_];
            worker.stage = this;
            worker.index = worker_count_;
            if (pthread_create(&worker.thread, nullptr, prove_beside, &worker) != 0) break;
            ++worker_count_;
            ++running_;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    thread_started_ = worker_count_ > 0;
}

ByteSink ProvingStage::sink() {
    return {put, this, transformed};
}

// The transform of a chunk may run ahead of its put (on a thread of its
// own): the state the next segment starts from is taken here, where the
// chunk that closes a segment has just been transformed, and waits in
// order for the put that closes it. The same segment ends are found on
// both sides, from the same counts.
void ProvingStage::transformed(void* context, const RunningKey& key, const RunCounters& counters) {
    auto& stage = *static_cast<ProvingStage*>(context);
    if (!stage.thread_started_ || counters.bytes_processed < stage.taken_at_) return;
    std::uint64_t done = counters.bytes_processed;
    stage.taken_at_ = done + proof_segment_size(stage.setup_.input_length, done);
    std::unique_lock lock(stage.mutex_);
    stage.changed_.wait(
        lock, [&] { return stage.taken_ - stage.given_ < pending_starts || !stage.proving_on(); });
    if (!stage.proving_on()) return;
    stage.keys_.pending[stage.taken_ % pending_starts] = key;
    ++stage.taken_;
    stage.changed_.notify_all();
}

// Whether segments are still to be proven beside the run: a thread runs,
// and none has found a segment wrong.
bool ProvingStage::proving_on() const {
    return running_ > 0 && fault_index_ == UINT64_MAX && !stopping_;
}

bool ProvingStage::put(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& stage = *static_cast<ProvingStage*>(context);
    if (!stage.forward_.put(stage.forward_.context, bytes, count)) return false;
    stage.written_ += count;
    if (!stage.thread_started_) return true;
    bool segment_end = stage.written_ >= stage.next_end_;
    bool page_whole = stage.page_to_flush_ && stage.written_ >= page_end(stage.open_start_);
    if (!segment_end && !page_whole) return true;
    if (std::fflush(stage.setup_.output) != 0) return false;
    // Sent on to storage now, without waiting, so that a segment's sync
    // finds it written or on its way.
    std::uint64_t whole_pages = stage.written_ / page_end(1) * page_end(1);
    if (segment_end && whole_pages > stage.sent_) {
        sync_file_range(stage.setup_.files.output, static_cast<off_t>(stage.sent_),
                        static_cast<off_t>(whole_pages - stage.sent_), SYNC_FILE_RANGE_WRITE);
        stage.sent_ = whole_pages;
    }
    std::unique_lock lock(stage.mutex_);
    stage.flushed_to_ = stage.written_;
    stage.page_to_flush_ = false;
    if (segment_end && stage.proving_on()) {
        stage.segments_[stage.closed_ % slots] = {stage.open_start_, stage.written_, false};
        stage.drops_[stage.closed_ % slots] = Drop::Waiting;
        ++stage.closed_;
        stage.changed_.notify_all();
        // The next segment's start takes a place a proven one leaves.
        stage.changed_.wait(
            lock, [&] { return stage.closed_ - stage.proven_ < slots || !stage.proving_on(); });
        // The state the next chunk starts from, as its transform took it.
        stage.changed_.wait(lock,
                            [&] { return stage.taken_ > stage.given_ || !stage.proving_on(); });
        if (stage.proving_on()) {
            stage.keys_.starts[stage.closed_ % slots] =
                stage.keys_.pending[stage.given_ % pending_starts];
            ++stage.given_;
        }
        stage.open_start_ = stage.written_;
        stage.next_end_ =
            stage.written_ + proof_segment_size(stage.setup_.input_length, stage.written_);
        // The page that holds the closed segment's end is written whole
        // before that segment is proven.
        stage.page_to_flush_ = true;
    }
    stage.changed_.notify_all();
    return true;
}

void ProvingStage::run_ended(std::uint64_t length) {
    if (!started_) return;
    std::lock_guard lock(mutex_);
    // The open segment's start is in its place already.
    closed_before_end_ = closed_;
    if (thread_started_ && proving_on()) {
        segments_[closed_ % slots] = {open_start_, length, true};
        drops_[closed_ % slots] = Drop::Waiting;
        ++closed_;
    }
    length_ = length;
    ended_ = true;
    changed_.notify_all();
}

// Whether segment index may be proven: the pages that hold its bytes are
// whole in the file.
bool ProvingStage::ready(std::uint64_t index) const {
    const ProofSegment& segment = segments_[index % slots];
    return segment.last || ended_ || flushed_to_ >= page_end(segment.end);
}

// Whether the next segment may be taken now.
bool ProvingStage::claimable() const {
    return !stopping_ && claimed_ < fault_index_ && claimed_ < closed_ && ready(claimed_) &&
           drops_[claimed_ % slots] != Drop::Dropping;
}

void ProvingStage::prove_claimed(std::size_t worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Segments are taken in their order; none after one found wrong.
        changed_.wait(lock, [&] {
            return stopping_ || claimed_ >= fault_index_ || (ended_ && claimed_ == closed_) ||
                   claimable();
        });
        if (!claimable()) break;
        prove_next(worker, lock);
    }
    --running_;
    changed_.notify_all();
}

// What segment index was found to be; a failed write-back is also kept
// apart, whatever segment it came from.
void ProvingStage::note_fault(std::uint64_t index, const Fault& fault) {
    if (index < fault_index_) {
        fault_index_ = index;
        fault_ = fault;
    }
    if (fault.id == ErrorId::OutputNotOnDisk && !write_back_fault_) write_back_fault_ = fault;
}

// Writes segment index out and drops its pages (drop_cached_pages);
// called and left with lock held, which is let go meanwhile.
void ProvingStage::drop_pages(std::uint64_t index, std::unique_lock<std::mutex>& lock) {
    ProofSegment segment = segments_[index % slots];
    drops_[index % slots] = Drop::Dropping;
    lock.unlock();
    MaybeFault refused = drop_cached_pages(setup_.files.output, segment);
    lock.lock();
    drops_[index % slots] = Drop::Done;
    if (refused) note_fault(index, *refused);
    changed_.notify_all();
}

// Takes the next segment and proves it with the prover's key and buffers;
// called and left with lock held.
void ProvingStage::prove_next(std::size_t prover, std::unique_lock<std::mutex>& lock) {
    std::uint64_t index = claimed_++;
    if (drops_[index % slots] == Drop::Waiting) drop_pages(index, lock);
    // The segment after it, if it may be proven already and nobody has
    // taken it, is read from storage while this one is proven.
    std::uint64_t ahead = claimed_;
    if (ahead < closed_ && ready(ahead) && drops_[ahead % slots] == Drop::Waiting)
        drop_pages(ahead, lock);
    ProofSegment segment = segments_[index % slots];
    segment.dropped = true;
    RunningKey& key = keys_.working[prover];
    key = keys_.starts[index % slots];
    bool found_already = fault_index_ <= index;  // this one's drop failed, or one before it
    lock.unlock();
    MaybeFault fault;
    if (!found_already) {
        RunCounters counters{UINT64_MAX, segment.start};
        // The sample is the output's first bytes: the first segment's.
        PlainSample* sample = setup_.take_sample && index == 0 ? &sample_ : nullptr;
        fault = prove_segment(setup_.files, segment, inverse_of(setup_.run_mode), key, counters,
                              transform_for(prover), OnByte{}, sample, worker_buffers[prover]);
    }
    lock.lock();
    if (fault) note_fault(index, *fault);
    done_[index % slots] = true;
    while (proven_ < claimed_ && done_[proven_ % slots]) {
        done_[proven_ % slots] = false;
        proven_bytes_ = segments_[proven_ % slots].end;
        ++proven_;
    }
    changed_.notify_all();
}

void* ProvingStage::prove_beside(void* context) {
    auto& worker = *static_cast<Worker*>(context);
    worker.stage->prove_claimed(worker.index);
    worker.stage->forget_prover(worker.index);
    // glibc keeps a finished thread's stack mapped for the next thread.
    clear_register_traces();
    return nullptr;
}

MaybeFault ProvingStage::prove_after_run(OnByte on_byte) {
    RunningKey& key = keys_.working[0];
    key = keys_.starts[0];
    RunCounters counters{length_, 0};
    PlainSample* sample = setup_.take_sample ? &sample_ : nullptr;
    CipherMode inverse_mode = inverse_of(setup_.run_mode);
    MaybeFault fault;
    for (std::uint64_t start = 0;;) {
        std::uint64_t size = proof_segment_size(setup_.input_length, start);
        std::uint64_t end = length_ - start > size ? start + size : length_;
        ProofSegment segment{start, end, end == length_};
        fault = prove_segment(setup_.files, segment, inverse_mode, key, counters, transform_for(0),
                              on_byte, sample, worker_buffers[0]);
        if (fault || segment.last) break;
        start = end;
    }
    forget_prover(0);
    return fault;
}

ChunkTransform ProvingStage::transform_for(std::size_t prover) {
    if (setup_.transform) return {setup_.transform, nullptr};
    return {nullptr, &trials_[prover]};
}

// The prover's working key and what it read.
void ProvingStage::forget_prover(std::size_t prover) {
    explicit_bzero(&keys_.working[prover], sizeof keys_.working[prover]);
    clear_proof_buffers(worker_buffers[prover]);
}

MaybeFault ProvingStage::write_back_fault() {
    if (!thread_started_) return std::nullopt;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (write_back_fault_) return write_back_fault_;
        // The segments closed during the run and not proven yet: those no
        // thread has taken are written out here; those a thread is
        // writing out are waited for. None past one found wrong.
        bool others_writing = false;
        bool wrote_one = false;
        for (std::uint64_t index = proven_; index < closed_before_end_ && !wrote_one; ++index) {
            Drop& drop = drops_[index % slots];
            if (drop == Drop::Dropping) others_writing = true;
            if (drop == Drop::Waiting && index < fault_index_ && !stopping_) {
                drop_pages(index, lock);
                wrote_one = true;
            }
        }
        if (wrote_one) continue;
        if (!others_writing) return std::nullopt;
        changed_.wait(lock);
    }
}

MaybeFault ProvingStage::finish(OnByte on_byte, PlainSample* sample) {
    if (!started_ || !ended_) {
        stop();
        return Fault{ErrorId::ReadBackFailed};
    }
    MaybeFault fault;
    if (!thread_started_) {
        fault = prove_after_run(on_byte);
    } else {
        // The bytes proven told from here, as the threads go on; the
        // segments left are proven here too.
        std::uint64_t told = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            std::uint64_t done = proven_bytes_;
            if (on_byte.call && done != told &&
                (!on_byte.quiet_until || done >= *on_byte.quiet_until)) {
                told = done;
                lock.unlock();
                on_byte.call(on_byte.context, done, length_);
                lock.lock();
                continue;
            }
            if (claimable()) {
                prove_next(max_workers, lock);
                continue;
            }
            if (running_ == 0) break;
            changed_.wait(lock);
        }
        fault = fault_;
        lock.unlock();
        forget_prover(max_workers);
        if (!fault && on_byte.call && length_ > 0 && told != length_)
            on_byte.call(on_byte.context, length_, length_);
    }
    if (sample && setup_.take_sample) *sample = sample_;
    stop();
    return fault;
}

void ProvingStage::stop() {
    if (!started_) return;
    if (thread_started_) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::size_t index = 0; index < worker_count_; ++index)
            pthread_join(workers_[index].thread, nullptr);
        thread_started_ = false;
    }
    forget_secret(&keys_);
    started_ = false;
}
