#include "core/wipe.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/file_guards.h"
#include "core/output_check.h"
#include "process/signal_sets.h"

namespace {

constexpr int wipe_fill_byte = 0xFF;

// The wipe hands its bytes over one at a time; the stream gathers them.
char wipe_stream_buffer[1 << 16];

// Why the file open for the wipe (fd) must not be wiped. Between the run and
// now its name may have come to denote another file, the file may have been
// written to, grown or shrunk, or the output may have gone or changed: each
// time the input may hold data that the output does not.
std::optional<ErrorId> wipe_refusal(int fd, int output_fd, const RunFiles& files,
                                    const struct stat& output_synced, const RunCounters& counters) {
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !same_file(opened, files.input_status) ||
        !S_ISREG(opened.st_mode))
        return ErrorId::InputReplaced;
    if (static_cast<std::uint64_t>(opened.st_size) != counters.bytes_processed)
        return ErrorId::InputSizeChanged;
    if (written_since(opened, files.input_status)) return ErrorId::InputChanged;
    return output_change(output_fd, output_synced);
}

// Why the wiped file behind fd must keep its name: while the wipe ran, its
// name may have been taken by another file, or bytes never encrypted may
// have been added or written into it (written is its state after the wipe's
// last write of length bytes).
std::optional<ErrorId> wiped_file_change(int fd, const struct stat& written, std::uint64_t length) {
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_nlink == 0) return ErrorId::InputReplaced;
    if (static_cast<std::uint64_t>(written.st_size) != length || now.st_size != written.st_size)
        return ErrorId::InputSizeChanged;
    if (written_since(now, written)) return ErrorId::InputChanged;
    return std::nullopt;
}

void tell_byte(const OnByte& on_byte, std::uint64_t done, std::uint64_t total) {
    if (on_byte.call && (!on_byte.quiet_until || done >= *on_byte.quiet_until))
        on_byte.call(on_byte.context, done, total);
}

// The output as the wipe watches it: its guard, its lease, its synced state.
struct OutputWatch {
    int fd = -1;
    Lease lease = Lease::None;
    const struct stat* synced = nullptr;
};

// Why the output no longer stands in for the input, between two buffers of
// the wipe: another program opened it, or it changed.
std::optional<ErrorId> output_astray(const OutputWatch& output) {
    if (!lease_unbroken(output.fd, output.lease, F_WRLCK)) return ErrorId::OutputOpenedElsewhere;
    return output_change(output.fd, *output.synced);
}

enum class Overwrite { Done, Failed, Stopped };

// Writes length bytes of 0xFF from the start of wipe_stream and syncs them;
// written gets the file's state after the last write, before the sync.
// Failed when any of them may not have reached the file. The bytes are
// handed over one at a time (each is told); before each full buffer goes
// to the file, and before the last, the output is looked at: astray, the
// buffer is dropped and the wipe stops (overwritten: what reached the file).
Overwrite overwrite(std::FILE* wipe_stream, std::uint64_t length, const WipeWatch& watch,
                    const OutputWatch& output, struct stat& written,
                    std::optional<ErrorId>& stopped, std::uint64_t& overwritten) {
    std::setvbuf(wipe_stream, wipe_stream_buffer, _IOFBF, sizeof wipe_stream_buffer);
    constexpr std::uint64_t buffer_bytes = sizeof wipe_stream_buffer;
    std::uint64_t next_look = buffer_bytes;
    // From the word that the input may be partly overwritten until the
    // first write has returned, the handled signals wait: one that came in
    // between would leave the word with the input still whole.
    sigset_t before_first_write;
    bool first_write_held = false;
    auto release = [&] {
        if (first_write_held) restore_signal_mask(before_first_write);
        first_write_held = false;
    };
    for (std::uint64_t bytes_written = 0;;) {
        if (bytes_written == next_look || bytes_written == length) {
            next_look += buffer_bytes;
            // At any look after the first, the first buffer has been written.
            release();
            if ((stopped = output_astray(output))) {
                overwritten = bytes_written - __fpending(wipe_stream);
                __fpurge(wipe_stream);
                return Overwrite::Stopped;
            }
            // The stream's first buffer goes to the file with the next byte
            // (or, for a file shorter than one buffer, with the flush).
            const bool first_write = bytes_written == std::min(length, buffer_bytes);
            if (first_write && length > 0 && watch.overwriting) {
                block_handled_signals(&before_first_write);
                first_write_held = true;
                watch.overwriting(watch.context);
            }
            if (bytes_written == length) break;
        }
        if (putc_unlocked(wipe_fill_byte, wipe_stream) == EOF) {
            release();
            return Overwrite::Failed;
        }
        ++bytes_written;
        tell_byte(watch.on_byte, bytes_written, length);
    }
    // The last buffer is written by the flush, and dirty pages of a file
    // unlinked before write-back may never reach the disk: the name goes
    // only once both have succeeded.
    bool flushed = std::fflush(wipe_stream) == 0;
    release();
    bool synced =
        flushed && fstat(fileno(wipe_stream), &written) == 0 && fsync(fileno(wipe_stream)) == 0;
    return synced ? Overwrite::Done : Overwrite::Failed;
}

// Closes the output stream, leaving its guard (which also holds its lock
// and its lease) to watch it until the input's name has gone; -1 when the
// close failed and the output is in doubt.
int close_output_but_watch(RunFiles& files) {
    bool closed = std::fclose(files.output_stream) == 0;
    files.output_stream = nullptr;
    if (!closed) close_files(files);
    int watch = files.output_guard;
    files.output_guard = -1;
    return watch;
}

WipeOutcome outcome(WipeResult result, std::optional<ErrorId> cause = std::nullopt,
                    int system_error = 0) {
    return {result, cause, system_error};
}

// Whether another program may have opened the input (behind fd, under a
// lease of type as state says) or the output (behind output_fd) since it
// was read or written.
struct OtherOpeners {
    bool input = false;
    bool output = false;
};

OtherOpeners other_openers(int fd, Lease state, int type, int output_fd, Lease output_lease) {
    return {!lease_unbroken(fd, state, type), !lease_unbroken(output_fd, output_lease, F_WRLCK)};
}

// Once another program has opened a file, it is given a moment to close it
// again, so that the checks of names, times and sizes can tell what it did
// before the opening itself is named.
void wait_for_other_openers(const OtherOpeners& openers, int fd, int type, int output_fd) {
    if (openers.input) wait_for_other_opener(fd, type);
    if (openers.output) wait_for_other_opener(output_fd, F_WRLCK);
}

std::optional<ErrorId> opener_cause(const OtherOpeners& openers) {
    if (openers.input) return ErrorId::InputOpenedElsewhere;
    if (openers.output) return ErrorId::OutputOpenedElsewhere;
    return std::nullopt;
}

// The files open for the wipe: the input again, for writing, under a write
// lease where the read lease was held, and the output's guard, which holds
// its lock and lease until the input's fate is settled.
struct WipeFiles {
    int input = -1;
    int output = -1;
    Lease input_lease = Lease::None;
    bool read_lease_broken = false;
};

void close_wipe_files(WipeFiles& wiped) {
    if (wiped.input >= 0) close(wiped.input);
    if (wiped.output >= 0) close(wiped.output);
    wiped.input = wiped.output = -1;
}

// Phase 1: the read lease is asked about, then released with the input
// stream, as the open for writing that follows would break it (and, with
// the stream open, refuse the write lease). A program that opens the file in
// between and closes it again is told by the times and sizes alone; one
// that still has it open refuses the write lease.
std::optional<WipeOutcome> hand_over_and_reopen(const char* name, RunFiles& files,
                                                WipeFiles& wiped) {
    int input_fd = files.input_stream ? fileno(files.input_stream) : -1;
    wiped.read_lease_broken = !lease_unbroken(input_fd, files.input_lease, F_RDLCK);
    if (files.input_stream) std::fclose(files.input_stream);
    files.input_stream = nullptr;

    // Overwrite the file's own blocks: no truncation, no creation. O_NONBLOCK
    // keeps a FIFO put in the file's place from blocking the open, and an
    // open that would break another program's lease from waiting for it.
    // Not through a symbolic link: the unlink would remove the link, and
    // the file read would stay under its own name, overwritten, while the
    // run said it was deleted.
    wiped.input = open(name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (wiped.input < 0) {
        int open_error = errno;
        close_files(files);
        if (open_error == EWOULDBLOCK)
            return outcome(WipeResult::Refused, ErrorId::InputOpenedElsewhere);
        if (open_error == ELOOP) return outcome(WipeResult::Refused, ErrorId::InputIsLink);
        return outcome(WipeResult::NotOpened, std::nullopt, open_error);
    }
    // For the wipe and its checks a write lease: any other open of the
    // file, even for reading, breaks it.
    if (files.input_lease == Lease::Held) {
        wiped.input_lease = take_lease(wiped.input, F_WRLCK);
        if (wiped.input_lease == Lease::None) wiped.input_lease = Lease::Refused;
    } else if (files.input_lease == Lease::Refused) {
        wiped.input_lease = Lease::Refused;
    }
    wiped.output = close_output_but_watch(files);
    return std::nullopt;
}

// Whether the open for the wipe copied a file of an overlay file system's
// lower layer up: only its change time moved. The wipe would overwrite the
// copy, and the file read stays whole in the lower layer.
bool copied_up(int fd, const struct stat& read) {
    constexpr long overlay_magic = 0x794c7630;
    struct statfs system;
    struct stat now;
    return fstatfs(fd, &system) == 0 && system.f_type == overlay_magic && fstat(fd, &now) == 0 &&
           now.st_size == read.st_size && same_time(now.st_mtim, read.st_mtim);
}

// Phase 2: nothing has changed either file since the run, nor opened it.
std::optional<ErrorId> check_before(const WipeFiles& wiped, const RunFiles& files,
                                    const struct stat& output_synced, const RunCounters& counters) {
    if (wiped.output < 0) return ErrorId::OutputNotOnDisk;
    OtherOpeners openers =
        other_openers(wiped.input, wiped.input_lease, F_WRLCK, wiped.output, files.output_lease);
    openers.input = openers.input || wiped.read_lease_broken;
    wait_for_other_openers(openers, wiped.input, F_WRLCK, wiped.output);
    std::optional<ErrorId> refusal =
        wipe_refusal(wiped.input, wiped.output, files, output_synced, counters);
    if (refusal == ErrorId::InputChanged && copied_up(wiped.input, files.input_status))
        refusal = ErrorId::InputOnLowerLayer;
    return refusal ? refusal : opener_cause(openers);
}

// Phase 3: the input's every byte overwritten and synced, through a stream
// that blocks; written gets the file's state after the last write.
std::optional<WipeOutcome> overwrite_input(WipeFiles& wiped, const RunCounters& counters,
                                           const WipeWatch& watch, const OutputWatch& output,
                                           std::FILE*& wipe_stream, struct stat& written) {
    WipeOutcome write_failed = outcome(WipeResult::WriteFailed, ErrorId::WipeWriteFailed);
    int flags = fcntl(wiped.input, F_GETFL);
    if (flags < 0 || fcntl(wiped.input, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !(wipe_stream = fdopen(wiped.input, "w"))) {
        write_failed.system_error = errno;
        close_wipe_files(wiped);
        return write_failed;
    }
    wiped.input = -1;  // the stream's now
    // As long as the file was found to be, which is the length processed.
    std::optional<ErrorId> stopped;
    std::uint64_t overwritten = 0;
    Overwrite done = overwrite(wipe_stream, counters.bytes_processed, watch, output, written,
                               stopped, overwritten);
    if (done == Overwrite::Done) return std::nullopt;
    write_failed.system_error = errno;
    std::fclose(wipe_stream);
    close_wipe_files(wiped);
    if (done == Overwrite::Failed) return write_failed;
    WipeOutcome cut = outcome(WipeResult::Stopped, stopped);
    cut.overwritten = overwritten;
    return cut;
}

// Phase 4: while the wipe ran, nothing was added to the input or written
// into it, and the output stayed as it was synced. A write into the file
// leaves no trace in its times that the wipe's own writes do not cover; the
// lease tells of it.
std::optional<ErrorId> check_after(std::FILE* wipe_stream, const WipeFiles& wiped,
                                   const RunFiles& files, const struct stat& output_synced,
                                   const RunCounters& counters, const struct stat& written,
                                   OtherOpeners& openers) {
    int fd = fileno(wipe_stream);
    openers = other_openers(fd, wiped.input_lease, F_WRLCK, wiped.output, files.output_lease);
    wait_for_other_openers(openers, fd, F_WRLCK, wiped.output);
    std::optional<ErrorId> refusal = wiped_file_change(fd, written, counters.bytes_processed);
    return refusal ? refusal : output_change(wiped.output, output_synced);
}

// Phase 5: the name goes only while it still denotes the wiped file (not,
// say, an editor's new save), checked last, so that as little as can be
// comes between it and the unlink.
WipeOutcome remove_name(const char* name, const struct stat& written,
                        std::optional<ErrorId> refusal, const OtherOpeners& openers,
                        const OutputWatch& output, const WipeWatch& watch) {
    struct stat named;
    // lstat: a symbolic link put in its place, even to the wiped file, is
    // another name, which the unlink would remove instead.
    if (!refusal && (lstat(name, &named) != 0 || !same_file(named, written)))
        refusal = ErrorId::InputReplaced;
    if (!refusal) refusal = opener_cause(openers);
    // The output once more, its lock and lease still held: nothing may have
    // replaced, opened or written it since the check after the wipe.
    if (!refusal) refusal = output_astray(output);
    if (refusal) return outcome(WipeResult::NameStayed, refusal);
    // Between the word's end and the unlink, a signal would leave the
    // overwritten file under its name with nothing said of it: it waits for
    // the unlink.
    sigset_t before_unlink;
    block_handled_signals(&before_unlink);
    if (watch.finishing) watch.finishing(watch.context);
    const bool unlinked = unlink(name) == 0;
    const int unlink_error = errno;
    restore_signal_mask(before_unlink);
    if (!unlinked) return outcome(WipeResult::NameStayed, ErrorId::CannotDelete, unlink_error);
    return outcome(WipeResult::Deleted);
}

}  // namespace

WipeOutcome wipe_input(const char* name, bool keep_input, const RunCounters& counters,
                       RunFiles& files, const struct stat& output_synced, const WipeWatch& watch) {
    // A FIFO or a device is never overwritten or unlinked.
    if (keep_input || !S_ISREG(files.input_status.st_mode)) {
        close_files(files);
        return outcome(WipeResult::Kept);
    }
    // Open on one of this program's own standard streams, it refuses the
    // leases as another program's open would: said for what it is.
    if (is_standard_stream_file(files.input_status)) {
        close_files(files);
        return outcome(WipeResult::Refused, ErrorId::InputIsStandardStream);
    }
    WipeFiles wiped;
    if (std::optional<WipeOutcome> ended = hand_over_and_reopen(name, files, wiped)) return *ended;
    if (std::optional<ErrorId> refusal = check_before(wiped, files, output_synced, counters)) {
        close_wipe_files(wiped);
        return outcome(WipeResult::Refused, refusal);
    }

    if (watch.starting) watch.starting(watch.context);
    std::FILE* wipe_stream = nullptr;
    struct stat written;
    OutputWatch output{wiped.output, files.output_lease, &output_synced};
    if (std::optional<WipeOutcome> failed =
            overwrite_input(wiped, counters, watch, output, wipe_stream, written))
        return *failed;
    OtherOpeners openers;
    std::optional<ErrorId> refusal =
        check_after(wipe_stream, wiped, files, output_synced, counters, written, openers);
    if (std::fclose(wipe_stream) != 0) {
        WipeOutcome write_failed =
            outcome(WipeResult::WriteFailed, ErrorId::WipeWriteFailed, errno);
        close_wipe_files(wiped);
        return write_failed;
    }
    // The output's guard stays open, with its lock and lease, up to the
    // unlink.
    WipeOutcome removed = remove_name(name, written, refusal, openers, output, watch);
    close_wipe_files(wiped);
    return removed;
}
