#include "cipher/file_run.h"

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "process/register_traces.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <pthread.h>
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
RunEnd run_in_turn(TransformChunk transform, RunningKey& key, RunCounters& counters,
                   CipherMode mode, std::size_t buffer_size, std::FILE* input, ByteSink sink,
                   OnByte on_byte) {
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

// The progress calls an engine makes for a chunk whose bytes from + 1 to
// to it transformed: at each count that is due, and at the chunk's end.
void tell_progress(OnByte on_byte, std::uint64_t from, std::uint64_t to, std::uint64_t total) {
    if (!on_byte.call) return;
    for (std::uint64_t done = from; done < to;) {
        std::uint64_t next = done + 1;
        std::uint64_t due = on_byte.quiet_until ? *on_byte.quiet_until : next;
        done = due > next && due < to ? due : due <= next ? next : to;
        on_byte.call(on_byte.context, done, total);
    }
}

// The chunks on their way: a ring of slots, each read (by the reader, or by
// the run itself for an input whose reads may wait), transformed in place by
// the run, and written by the writer, in that order. A slot holds whole
// chunks exactly as read_chunk gave them, the input's bytes or the output's,
// never the key. Handing over a slot of many chunks, not each chunk, keeps
// the threads' waking rare against the work.
constexpr std::size_t slot_capacity = std::size_t{512} * 1024;
static_assert(slot_capacity >= max_buffer_size);
constexpr std::size_t max_chunks_per_slot = 1024;  // fewer bytes in a slot of small chunks
constexpr std::size_t slot_count = 4;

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

// As many whole chunks as the slot holds (one only where reads may wait,
// so that each goes out as soon as it came), read as the run in turn reads
// them; a slot ends early at the input's end or at a failed read.
void fill_slot(Slot& slot, std::FILE* input, std::size_t buffer_size, bool one_chunk) {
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
        if (one_chunk) return;
    }
}

bool reads_never_wait(std::FILE* input) {
    struct stat status {};
    return fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode);
}

// Counts only grow; slot number k is slots[k % slot_count]. Filled by the
// reader, transformed by the run, written by the writer, released by the
// run once their progress is told.
class ChunkRing {
  public:
    ChunkRing(std::FILE* input, std::size_t buffer_size, std::FILE* output, bool read_ahead)
        : input_(input), buffer_size_(buffer_size), output_(output), read_ahead_(read_ahead) {}
    ChunkRing(const ChunkRing&) = delete;
    ChunkRing& operator=(const ChunkRing&) = delete;
    ~ChunkRing() {
        stop();
    }

    // False if a thread could not be made; none is left running then.
    bool start() {
        // A new thread starts with its creator's registers: none may still
        // hold a piece of the key when the thread's first call saves them.
        clear_register_traces();
        sigset_t blocked;
        sigset_t previous;
        sigfillset(&blocked);
        pthread_sigmask(SIG_SETMASK, &blocked, &previous);
        writer_started_ = pthread_create(&writer_, nullptr, &ChunkRing::run_writer, this) == 0;
        if (writer_started_ && read_ahead_)
            reader_started_ = pthread_create(&reader_, nullptr, &ChunkRing::run_reader, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (writer_started_ && (reader_started_ || !read_ahead_)) return true;
        stop();
        return false;
    }

    // Slots handed to the writer and not yet released.
    std::size_t unreleased() {
        std::lock_guard<std::mutex> lock(mutex_);
        return transformed_ - released_;
    }

    // The next slot to transform, once it is filled; there must be one
    // that is not unreleased.
    Slot& next_filled() {
        if (!read_ahead_) {
            Slot& slot = slots[transformed_ % slot_count];
            fill_slot(slot, input_, buffer_size_, true);
            return slot;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > transformed_; });
        return slots[transformed_ % slot_count];
    }

    // The slot just transformed goes to the writer.
    void hand_to_writer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++transformed_;
        }
        changed_.notify_all();
    }

    // Waits until the oldest slot not yet released is written (or its
    // write failed), or, with wait false, only looks; the slot, if so.
    Slot* oldest_written(bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (released_ == transformed_) return nullptr;
        auto ready = [&] { return written_ > released_ || failed_; };
        if (wait)
            changed_.wait(lock, ready);
        else if (!ready())
            return nullptr;
        return &slots[released_ % slot_count];
    }

    // Whether the oldest unreleased slot's write failed, and at which of
    // its chunks (the ones before it are written), with the write's errno.
    bool failed_in_oldest(std::size_t& chunk, int& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_ || written_ > released_) return false;
        chunk = failed_chunk_;
        error = failed_errno_;
        return true;
    }

    void release_oldest() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++released_;
        }
        changed_.notify_all();
    }

    // Ends both threads and waits for them: the reader after the slot it
    // fills, the writer after the slot it writes.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (reader_started_) pthread_join(reader_, nullptr);
        if (writer_started_) pthread_join(writer_, nullptr);
        reader_started_ = writer_started_ = false;
    }

  private:
    static void* run_reader(void* self) {
        static_cast<ChunkRing*>(self)->read_all();
        return nullptr;
    }

    static void* run_writer(void* self) {
        // A write into a pipe whose reader is gone raises SIGPIPE in the
        // thread that wrote; it ends the process here as it would have in
        // a run in turn.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
        static_cast<ChunkRing*>(self)->write_all();
        return nullptr;
    }

    void read_all() {
        for (std::size_t number = 0;; ++number) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || number - released_ < slot_count; });
                if (stopping_) return;
            }
            Slot& slot = slots[number % slot_count];
            fill_slot(slot, input_, buffer_size_, false);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                filled_ = number + 1;
            }
            changed_.notify_all();
            if (slot.at_end || slot.read_failed) return;
        }
    }

    void write_all() {
        for (std::size_t number = 0;; ++number) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || transformed_ > number; });
                if (transformed_ <= number) return;  // stopping, and nothing left
            }
            Slot& slot = slots[number % slot_count];
            const std::uint8_t* bytes = slot.bytes;
            for (std::size_t i = 0; i < slot.chunk_count; ++i) {
                if (!write_chunk(output_, bytes, slot.chunks[i].size)) {
                    int error = errno;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        failed_ = true;
                        failed_chunk_ = i;
                        failed_errno_ = error;
                    }
                    changed_.notify_all();
                    return;
                }
                bytes += slot.chunks[i].size;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                written_ = number + 1;
            }
            changed_.notify_all();
        }
    }

    std::FILE* input_;
    std::size_t buffer_size_;
    std::FILE* output_;
    bool read_ahead_;
    pthread_t reader_{};
    pthread_t writer_{};
    bool reader_started_ = false;
    bool writer_started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;
    std::size_t transformed_ = 0;
    std::size_t written_ = 0;
    std::size_t released_ = 0;
    bool failed_ = false;
    std::size_t failed_chunk_ = 0;
    int failed_errno_ = 0;
    bool stopping_ = false;
};

// The run with the writes (and a regular input's reads) beside it.
class PipedRun {
  public:
    PipedRun(TransformChunk transform, RunningKey& key, RunCounters& counters, CipherMode mode,
             OnByte on_byte, ChunkRing& ring)
        : transform_(transform),
          key_(key),
          counters_(counters),
          mode_(mode),
          on_byte_(on_byte),
          ring_(ring),
          told_(counters.bytes_processed),
          updates_per_byte_base_(key.updates - counters.bytes_processed) {}

    RunEnd run() {
        for (;;) {
            // The reader, and the next slot, need a released one.
            while (ring_.unreleased() == slot_count)
                if (std::optional<RunEnd> failed = settle_written(true, true)) return *failed;
            Slot& slot = ring_.next_filled();
            std::uint8_t* bytes = slot.bytes;
            for (std::size_t i = 0; i < slot.chunk_count; ++i) {
                // Progress is told once the chunk is written, as a run in
                // turn would have told it before the write.
                transform_(key_, counters_, mode_, bytes, slot.chunks[i].size, OnByte{});
                slot.chunks[i].done_after = counters_.bytes_processed;
                bytes += slot.chunks[i].size;
            }
            bool last = slot.at_end || slot.read_failed;
            RunEnd end{slot.read_failed ? RunOutcome::ReadFailed : RunOutcome::Completed,
                       slot.read_error};
            ring_.hand_to_writer();
            if (std::optional<RunEnd> failed = settle_written(last, false)) return *failed;
            if (last) return end;
        }
    }

  private:
    // Tells the progress of every slot written so far (with wait, of
    // every slot handed over; with just_one, of one slot), and releases
    // it; a failed write ends the run there.
    std::optional<RunEnd> settle_written(bool wait, bool just_one) {
        while (Slot* slot = ring_.oldest_written(wait)) {
            std::size_t failed_chunk = 0;
            int error = 0;
            if (ring_.failed_in_oldest(failed_chunk, error)) {
                ring_.stop();
                // A run in turn transformed the chunk that failed, told its
                // progress, and went no further.
                tell_chunks(*slot, failed_chunk + 1);
                std::uint64_t done = slot->chunks[failed_chunk].done_after;
                counters_.bytes_processed = done;
                key_.updates = updates_per_byte_base_ + done;
                return RunEnd{RunOutcome::WriteFailed, error};
            }
            tell_chunks(*slot, slot->chunk_count);
            ring_.release_oldest();
            if (just_one) break;
        }
        return std::nullopt;
    }

    // The progress of the slot's first count chunks, chunk by chunk.
    void tell_chunks(const Slot& slot, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            tell_progress(on_byte_, told_, slot.chunks[i].done_after, counters_.input_length);
            told_ = slot.chunks[i].done_after;
        }
    }

    TransformChunk transform_;
    RunningKey& key_;
    RunCounters& counters_;
    CipherMode mode_;
    OnByte on_byte_;
    ChunkRing& ring_;
    std::uint64_t told_;
    std::uint64_t updates_per_byte_base_;
};

}  // namespace

RunCounters prepare_run(RunningKey& key, std::FILE* input) {
    prepare_key(key);
    RunCounters counters;
    counters.input_length = measure_length(input);
    counters.bytes_processed = 0;
    return counters;
}

ByteSink file_sink(std::FILE* output) {
    return {write_chunk, output, output};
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
    if (!sink.stream)
        return run_in_turn(transform, key, counters, mode, buffer_size, input, sink, on_byte);
    ChunkRing ring(input, buffer_size, sink.stream, reads_never_wait(input));
    if (!ring.start())
        return run_in_turn(transform, key, counters, mode, buffer_size, input, sink, on_byte);
    return PipedRun(transform, key, counters, mode, on_byte, ring).run();
}
