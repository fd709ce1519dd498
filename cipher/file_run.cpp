#include "cipher/file_run.h"

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/engine_trial.h"
#include "process/register_traces.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// The run in turn: read, transform, put, one chunk after another.
RunEnd run_in_turn(ChunkTransform transform, RunningKey& key, RunCounters& counters,
                   CipherMode mode, std::size_t buffer_size, std::FILE* input, ByteSink sink,
                   OnByte on_byte) {
    for (;;) {
        // A chunk cut short by a read error is still passed on whole; the
        // run ends after it.
        errno = 0;
        std::size_t got = read_chunk(processing_buffer, buffer_size, input);
        int read_error = std::ferror(input) ? errno : 0;
        if (got > 0) {
            transform_chunk(transform, key, counters, mode, processing_buffer, got, on_byte);
            if (sink.transformed) sink.transformed(sink.context, key, counters);
            if (!sink.put(sink.context, processing_buffer, got))
                return {RunOutcome::WriteFailed, errno};
        }
        if (std::ferror(input)) return {RunOutcome::ReadFailed, read_error};
        if (got == 0) return {RunOutcome::Completed, 0};
    }
}

// The chunks on their way: a ring of slots, each read by the run, then
// transformed in place by the transformer (a second thread), then put by
// the run, in that order. A slot holds whole chunks exactly as read_chunk
// gave them. Handing over a slot of many chunks, not each chunk, keeps the
// threads' waking rare against the work.
constexpr std::size_t slot_capacity = std::size_t{512} * 1024;
static_assert(slot_capacity >= max_buffer_size);
constexpr std::size_t max_chunks_per_slot = 1024;  // fewer bytes in a slot of small chunks
constexpr std::size_t slot_count = 4;
// The transformed chunks of a slot are given out at least this many bytes
// at a time, and at the slot's end.
constexpr std::size_t announce_after = std::size_t{32} * 1024;

struct SlotChunk {
    std::size_t size;
    std::uint64_t done_after;  // counters.bytes_processed after its transform
};

struct Slot {
    std::uint8_t bytes[slot_capacity];
    SlotChunk chunks[max_chunks_per_slot];
    std::size_t chunk_count;
    bool at_end;       // the read after the last chunk gave nothing
    bool read_failed;  // the read of the last chunk failed, with read_error
    int read_error;
};

Slot slots[slot_count];

// Whole chunks as the run in turn reads them, up to the slot's room or most
// chunks (from an input whose reads may wait, those that wait in it: each
// chunk goes on as soon as it came); a slot ends early at the input's end or
// at a failed read.
void fill_slot(Slot& slot, std::FILE* input, std::size_t buffer_size, std::size_t most) {
    slot.chunk_count = 0;
    slot.at_end = false;
    slot.read_failed = false;
    slot.read_error = 0;
    std::size_t used = 0;
    while (slot.chunk_count < max_chunks_per_slot && used + buffer_size <= slot_capacity) {
        errno = 0;
        std::size_t got = read_chunk(slot.bytes + used, buffer_size, input);
        int read_error = std::ferror(input) ? errno : 0;
        if (got > 0) {
            slot.chunks[slot.chunk_count++].size = got;
            used += got;
        }
        if (std::ferror(input)) {
            slot.read_failed = true;
            slot.read_error = read_error;
            return;
        }
        if (got == 0) {
            slot.at_end = true;
            return;
        }
        if (slot.chunk_count == most) return;
    }
}

// Below this length a regular input is run in turn: a second thread would
// cost more than it saves.
constexpr std::uint64_t min_length_beside = std::uint64_t{1} << 20;

enum class InputKind { Regular, Pipe, Other };

InputKind input_kind(std::FILE* input) {
    struct stat status {};
    int fd = fileno(input);
    if (fd < 0 || fstat(fd, &status) != 0) return InputKind::Other;
    if (S_ISREG(status.st_mode)) return InputKind::Regular;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return InputKind::Pipe;
    return InputKind::Other;
}

// How many whole chunks a pipe holds now, which can be read without waiting
// (the stream's own buffer may hold more).
std::size_t chunks_waiting(std::FILE* input, std::size_t buffer_size) {
    int in_pipe = 0;
    if (ioctl(fileno(input), FIONREAD, &in_pipe) != 0 || in_pipe < 0) return 0;
    return static_cast<std::size_t>(in_pipe) / buffer_size;
}

// The run with its transform on a second thread: this thread reads the
// next slots and puts the ones transformed, so that reads, writes and
// progress stay on the calling thread, in the order of a run in turn.
class RunBeside {
  public:
    RunBeside(ChunkTransform transform, RunningKey& key, RunCounters& counters, CipherMode mode,
              std::size_t buffer_size, std::FILE* input, bool reads_may_wait, ByteSink sink,
              OnByte on_byte)
        : transform_(transform),
          key_(key),
          counters_(counters),
          mode_(mode),
          buffer_size_(buffer_size),
          input_(input),
          reads_may_wait_(reads_may_wait),
          sink_(sink),
          on_byte_(on_byte),
          told_(counters.bytes_processed),
          updates_before_bytes_(key.updates - counters.bytes_processed) {}
    RunBeside(const RunBeside&) = delete;
    RunBeside& operator=(const RunBeside&) = delete;
    ~RunBeside() {
        stop();
    }

    // False if the thread could not be made.
    bool start() {
        // Every signal reaches the calling thread, whose handlers clear the
        // key: the transformer blocks them all.
        sigset_t blocked;
        sigset_t previous;
        sigfillset(&blocked);
        pthread_sigmask(SIG_SETMASK, &blocked, &previous);
        started_ = pthread_create(&transformer_, nullptr, &RunBeside::run_transformer, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started_;
    }

    RunEnd run() {
        bool input_done = false;
        for (;;) {
            // Every chunk transformed goes out first.
            for (;;) {
                Slot& slot = slots[put_ % slot_count];
                Transformed now = transformed_now();
                std::size_t ready = put_ < now.slots ? slot.chunk_count : now.chunks;
                if (put_chunks_ < ready) {
                    if (std::optional<RunEnd> failed = put_chunks(slot, ready)) return *failed;
                    continue;
                }
                if (put_ == now.slots) break;
                put_chunks_ = 0;
                put_bytes_ = 0;
                ++put_;
                if (slot.at_end || slot.read_failed) {
                    stop();
                    return {slot.read_failed ? RunOutcome::ReadFailed : RunOutcome::Completed,
                            slot.read_error};
                }
            }
            // Then the next read, if a slot is free and the read would not
            // hold back a slot that is soon transformed; with nothing on its
            // way, a read that waits.
            bool nothing_on_its_way = handed_ == put_;
            std::size_t most = SIZE_MAX;
            if (reads_may_wait_ && !input_done && handed_ - put_ < slot_count) {
                most = chunks_waiting(input_, buffer_size_);
                if (most == 0 && nothing_on_its_way) most = 1;  // a read that waits
            }
            if (!input_done && handed_ - put_ < slot_count && most > 0) {
                Slot& slot = slots[handed_ % slot_count];
                fill_slot(slot, input_, buffer_size_, most);
                input_done = slot.at_end || slot.read_failed;
                hand_over();
                continue;
            }
            wait_for_transform();
        }
    }

  private:
    static void* run_transformer(void* self) {
        static_cast<RunBeside*>(self)->transform_all();
        // The key passed through this thread's registers and stack, which
        // stay in memory for the next thread.
        clear_register_traces();
        return nullptr;
    }

    void transform_all() {
        for (std::size_t number = 0;; ++number) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || handed_ > number; });
                if (stopping_) return;
            }
            Slot& slot = slots[number % slot_count];
            // Read before the slot's last chunk is given out: the run may
            // fill the slot again at once.
            bool last = slot.at_end || slot.read_failed;
            std::size_t count = slot.chunk_count;
            std::uint8_t* bytes = slot.bytes;
            std::size_t unannounced = 0;
            for (std::size_t i = 0; i < count; ++i) {
                // Progress is told by the calling thread, before the put.
                transform_chunk(transform_, key_, counters_, mode_, bytes, slot.chunks[i].size,
                                OnByte{});
                if (sink_.transformed) sink_.transformed(sink_.context, key_, counters_);
                slot.chunks[i].done_after = counters_.bytes_processed;
                bytes += slot.chunks[i].size;
                // The chunks go out as they are done, not with the whole
                // slot, so that what follows the run (its proof) follows
                // closely; small chunks in bunches, to keep the waking rare.
                unannounced += slot.chunks[i].size;
                if (i + 1 < count && unannounced >= announce_after) {
                    unannounced = 0;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        chunks_transformed_ = i + 1;
                    }
                    changed_.notify_all();
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                transformed_ = number + 1;
                chunks_transformed_ = 0;
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    // The slot's chunks up to ready, each as a run in turn gives it: its
    // progress told, then put. A failed put ends the run where a run in turn
    // would have ended it.
    std::optional<RunEnd> put_chunks(const Slot& slot, std::size_t ready) {
        for (; put_chunks_ < ready; ++put_chunks_) {
            const SlotChunk& chunk = slot.chunks[put_chunks_];
            std::uint64_t done = chunk.done_after;
            tell_progress(on_byte_, told_, done, input_length_);
            told_ = done;
            if (!sink_.put(sink_.context, slot.bytes + put_bytes_, chunk.size)) {
                int error = errno;
                stop();
                counters_.bytes_processed = done;
                key_.updates = updates_before_bytes_ + done;
                return RunEnd{RunOutcome::WriteFailed, error};
            }
            put_bytes_ += chunk.size;
        }
        return std::nullopt;
    }

    struct Transformed {
        std::size_t slots;   // wholly transformed
        std::size_t chunks;  // of the next slot, transformed and given out
    };

    Transformed transformed_now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {transformed_, chunks_transformed_};
    }

    void hand_over() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++handed_;
        }
        changed_.notify_all();
    }

    void wait_for_transform() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return transformed_ > put_ ||
                   (transformed_ == put_ && chunks_transformed_ > put_chunks_);
        });
    }

    // Ends the transformer after the slot it works on, and waits for it.
    void stop() {
        if (!started_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        pthread_join(transformer_, nullptr);
        started_ = false;
    }

    ChunkTransform transform_;  // the transformer's while it runs
    RunningKey& key_;
    RunCounters& counters_;  // the transformer's while it runs
    CipherMode mode_;
    std::size_t buffer_size_;
    std::FILE* input_;
    bool reads_may_wait_;
    ByteSink sink_;
    OnByte on_byte_;
    std::uint64_t input_length_ = counters_.input_length;
    std::uint64_t told_;
    std::uint64_t updates_before_bytes_;
    pthread_t transformer_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t handed_ = 0;              // slots filled and handed to the transformer
    std::size_t transformed_ = 0;         // of them, transformed
    std::size_t chunks_transformed_ = 0;  // of the slot after those, given out so far
    // This thread's own: the slots wholly put, and of the slot after those
    // the chunks put and their bytes.
    std::size_t put_ = 0;
    std::size_t put_chunks_ = 0;
    std::size_t put_bytes_ = 0;
    bool stopping_ = false;
};

}  // namespace

int processors_to_run_on() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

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

namespace {

RunEnd run_with(ChunkTransform transform, RunningKey& key, RunCounters& counters, CipherMode mode,
                std::size_t buffer_size, std::FILE* input, ByteSink sink, OnByte on_byte) {
    if (buffer_size > max_buffer_size) buffer_size = max_buffer_size;  // never past the buffer
    InputKind kind = input_kind(input);
    bool beside = kind == InputKind::Pipe ||
                  (kind == InputKind::Regular && counters.input_length != unmeasured_length &&
                   counters.input_length - counters.bytes_processed >= min_length_beside);
    // A second thread helps only where the process may run on two processors.
    if (!beside || processors_to_run_on() < 2)
        return run_in_turn(transform, key, counters, mode, buffer_size, input, sink, on_byte);
    RunBeside run(transform, key, counters, mode, buffer_size, input, kind == InputKind::Pipe, sink,
                  on_byte);
    if (!run.start())
        return run_in_turn(transform, key, counters, mode, buffer_size, input, sink, on_byte);
    return run.run();
}

}  // namespace

RunEnd run_file(RunningKey& key, RunCounters& counters, CipherMode mode, std::size_t buffer_size,
                std::FILE* input, ByteSink sink, OnByte on_byte) {
    EngineTrial trial = start_engine_trial(static_cast<std::size_t>(key.length), mode);
    return run_with({nullptr, &trial}, key, counters, mode, buffer_size, input, sink, on_byte);
}

RunEnd run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                     CipherMode mode, std::size_t buffer_size, std::FILE* input, ByteSink sink,
                     OnByte on_byte) {
    return run_with({transform, nullptr}, key, counters, mode, buffer_size, input, sink, on_byte);
}
