#include "core/proving_stage.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "process/register_traces.h"
#include "process/secrets.h"

namespace {

constexpr std::uint64_t smallest_segment = std::uint64_t{64} * 1024;
constexpr std::uint64_t largest_segment = std::uint64_t{64} * 1024 * 1024;

// How often the thread tells the bytes it has proven.
constexpr std::uint64_t note_step = std::uint64_t{256} * 1024;

std::uint64_t page_end(std::uint64_t offset) {
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (offset + page - 1) / page * page;
}

}  // namespace

// About a sixteenth of the input: the wipe waits for the last segment's
// proof alone, so a sixteenth of the proof's time is what the proof adds to
// a run on two processors, for a file of 1 MiB as for one of 1 GiB. At
// least 64 KiB, below which a segment's flush, sync and system calls cost
// more than its bytes; at most 64 MiB, which bounds both that wait and how
// far the proof may fall behind the run on the longest files.
std::uint64_t proof_segment_size(std::uint64_t input_length) {
    std::uint64_t size = input_length / 16;
    if (size < smallest_segment) return smallest_segment;
    if (size > largest_segment) return largest_segment;
    return size;
}

bool runs_on_several_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

void ProvingStage::start(const ProvingSetup& setup, const RunningKey& run_key) {
    if (started_) return;
    setup_ = setup;
    forward_ = file_sink(setup.output);
    transform_ = setup.transform ? setup.transform
                                 : inverse_transform(static_cast<std::size_t>(run_key.length),
                                                     setup.run_mode);
    segment_size_ = proof_segment_size(setup.input_length);
    next_end_ = segment_size_;
    run_key_ = &run_key;
    register_secret(&keys_, sizeof keys_);
    keys_.starts[0] = run_key;
    started_ = true;
    if (!setup.beside || !runs_on_several_processors()) return;
    // Every signal blocked in the new thread: the handlers, which clear the
    // secrets and give the terminal back, run on this one.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_started_ = pthread_create(&thread_, nullptr, prove_beside, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ByteSink ProvingStage::sink() {
    return {put, this};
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
    std::unique_lock lock(stage.mutex_);
    stage.flushed_to_ = stage.written_;
    stage.page_to_flush_ = false;
    if (segment_end && !stage.thread_done_) {
        stage.segments_[stage.closed_ % slots] = {stage.open_start_, stage.written_, false};
        ++stage.closed_;
        stage.changed_.notify_all();
        // The next segment's start takes a place a proven one leaves.
        stage.changed_.wait(lock, [&] {
            return stage.closed_ - stage.proven_ < slots || stage.thread_done_;
        });
        // The state the next chunk starts from.
        stage.keys_.starts[stage.closed_ % slots] = *stage.run_key_;
        stage.open_start_ = stage.written_;
        stage.next_end_ = stage.written_ + stage.segment_size_;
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
    if (thread_started_ && !thread_done_) {
        segments_[closed_ % slots] = {open_start_, length, true};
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

void ProvingStage::note_proven(void* context, std::uint64_t done, std::uint64_t) {
    auto& stage = *static_cast<ProvingStage*>(context);
    stage.proven_bytes_.store(done, std::memory_order_relaxed);
    stage.next_note_ = done + note_step;
}

void ProvingStage::prove_queued() {
    CipherMode inverse_mode = inverse_of(setup_.run_mode);
    PlainSample* sample = setup_.take_sample ? &sample_ : nullptr;
    OnByte noted{note_proven, this, &next_note_};
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] {
            return stopping_ || (proven_ < closed_ && ready(proven_)) ||
                   (ended_ && proven_ == closed_);
        });
        if (stopping_ || proven_ == closed_) break;
        ProofSegment segment = segments_[proven_ % slots];
        keys_.working = keys_.starts[proven_ % slots];
        lock.unlock();
        RunCounters counters{UINT64_MAX, segment.start};
        MaybeFault fault = prove_segment(setup_.files, segment, inverse_mode, keys_.working,
                                         counters, transform_, noted, sample);
        proven_bytes_.store(segment.end, std::memory_order_relaxed);
        lock.lock();
        if (fault) {
            fault_ = fault;
            break;
        }
        ++proven_;
        changed_.notify_all();
    }
    thread_done_ = true;
    changed_.notify_all();
}

void* ProvingStage::prove_beside(void* context) {
    auto& stage = *static_cast<ProvingStage*>(context);
    stage.prove_queued();
    explicit_bzero(&stage.keys_.working, sizeof stage.keys_.working);
    clear_proof_buffers();
    // glibc keeps a finished thread's stack mapped for the next thread.
    clear_register_traces();
    return nullptr;
}

MaybeFault ProvingStage::prove_after_run(OnByte on_byte) {
    keys_.working = keys_.starts[0];
    RunCounters counters{length_, 0};
    PlainSample* sample = setup_.take_sample ? &sample_ : nullptr;
    CipherMode inverse_mode = inverse_of(setup_.run_mode);
    MaybeFault fault;
    for (std::uint64_t start = 0;;) {
        std::uint64_t end = length_ - start > segment_size_ ? start + segment_size_ : length_;
        ProofSegment segment{start, end, end == length_};
        fault = prove_segment(setup_.files, segment, inverse_mode, keys_.working, counters,
                              transform_, on_byte, sample);
        if (fault || segment.last) break;
        start = end;
    }
    explicit_bzero(&keys_.working, sizeof keys_.working);
    clear_proof_buffers();
    return fault;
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
        // The bytes proven told from here, as the thread goes on.
        std::uint64_t told = 0;
        std::unique_lock lock(mutex_);
        while (!thread_done_) {
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            std::uint64_t done = proven_bytes_.load(std::memory_order_relaxed);
            if (done > length_) done = length_;
            if (!on_byte.call || done == told ||
                (on_byte.quiet_until && done < *on_byte.quiet_until))
                continue;
            told = done;
            lock.unlock();
            on_byte.call(on_byte.context, done, length_);
            lock.lock();
        }
        fault = fault_;
        lock.unlock();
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
        pthread_join(thread_, nullptr);
        thread_started_ = false;
    }
    run_key_ = nullptr;
    forget_secret(&keys_);
    started_ = false;
}
