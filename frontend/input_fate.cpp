#include "frontend/input_fate.h"

#include <fcntl.h>
#include <unistd.h>

#include "console/console.h"
#include "frontend/errors.h"
#include "frontend/run_display.h"

namespace {

constexpr char retained_format[] = "Input file *** %s *** NOT DELETED";
constexpr char deleting_format[] = "Deleting input file < %s >";
constexpr char deleted_format[] = "Input file *** %s *** DELETED";
constexpr int wipe_fill_byte = 0xFF;

// The wipe hands its bytes over one at a time; the stream gathers them.
char wipe_stream_buffer[1 << 16];

void show_retained(const char* name) {
    set_cursor(outcome_place);
    print_text(retained_format, shown_name(name));
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Written to since then: the modification time, and the change time, which
// no one can set back, both stay as they were while nothing writes.
bool written_since(const struct stat& now, const struct stat& then) {
    return !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim);
}

// Why the output no longer stands in for the input, or nullptr: it was
// removed, or written to (another run onto the same name, say) since the
// report synced it.
const ErrorEntry* output_change(int output_fd, const struct stat& synced) {
    struct stat now;
    if (fstat(output_fd, &now) != 0 || now.st_nlink == 0)
        return &error_entry(ErrorId::OutputRemoved);
    if (now.st_size != synced.st_size || written_since(now, synced))
        return &error_entry(ErrorId::OutputChanged);
    return nullptr;
}

// Why the file open for the wipe (fd) must not be wiped, or nullptr. Between
// the run and now its name may have come to denote another file, the file
// may have been written to, grown or shrunk, or the output may have gone or
// changed: each time the input may hold data that the output does not.
const ErrorEntry* wipe_refusal(int fd, int output_fd, const RunFiles& files,
                               const RunCounters& counters) {
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !same_file(opened, files.input_status) ||
        !S_ISREG(opened.st_mode))
        return &error_entry(ErrorId::InputReplaced);
    if (static_cast<std::uint64_t>(opened.st_size) != counters.bytes_processed)
        return &error_entry(ErrorId::InputSizeChanged);
    if (written_since(opened, files.input_status)) return &error_entry(ErrorId::InputChanged);
    return output_change(output_fd, files.output_status);
}

// Why the wiped file behind fd must keep its name, or nullptr: while the
// wipe ran, its name may have been taken by another file, or bytes never
// encrypted may have been added or written into it (written is its state
// after the wipe's last write of length bytes).
const ErrorEntry* wiped_file_change(int fd, const struct stat& written, std::uint64_t length) {
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_nlink == 0) return &error_entry(ErrorId::InputReplaced);
    if (static_cast<std::uint64_t>(written.st_size) != length || now.st_size != written.st_size)
        return &error_entry(ErrorId::InputSizeChanged);
    if (written_since(now, written)) return &error_entry(ErrorId::InputChanged);
    return nullptr;
}

// Writes length bytes of 0xFF from the start of wipe_stream and syncs them;
// gives the file's state after the last write, before the sync. Ends the
// process with Error 9 when any of them may not have reached the file.
struct stat wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t length) {
    const ErrorEntry& write_failed = error_entry(ErrorId::WipeWriteFailed);
    std::setvbuf(wipe_stream, wipe_stream_buffer, _IOFBF, sizeof wipe_stream_buffer);
    ProgressLine wipe_progress{wipe_progress_place, 0, 0};
    std::uint64_t bytes_written = 0;
    while (bytes_written < length) {
        if (putc_unlocked(wipe_fill_byte, wipe_stream) == EOF) fatal_error(write_failed, name);
        ++bytes_written;
        show_progress(wipe_progress, bytes_written, length);
    }
    // The last buffer is written by the flush, and dirty pages of a file
    // unlinked before write-back may never reach the disk: the name goes
    // only once both have succeeded.
    struct stat written;
    if (std::fflush(wipe_stream) != 0 || fstat(fileno(wipe_stream), &written) != 0 ||
        fsync(fileno(wipe_stream)) != 0)
        fatal_error(write_failed, name);
    return written;
}

// Closes the output stream, leaving a second descriptor on it (which also
// keeps its lock) to watch it until the input's name has gone; -1 when the
// close failed and the output is in doubt.
int close_output_but_watch(RunFiles& files) {
    int watch = dup(fileno(files.output_stream));
    bool closed = std::fclose(files.output_stream) == 0;
    files.output_stream = nullptr;
    if (watch >= 0 && !closed) {
        close(watch);
        return -1;
    }
    return watch;
}

void show_refused(const char* name, const ErrorEntry& refusal) {
    show_retained(name);
    show_warning(refusal);
}

}  // namespace

void dispose_input_file(const Answers& answers, const RunCounters& counters, RunFiles& files) {
    const char* name = answers.input_name;
    set_cursor(deleting_place);
    // A FIFO or a device is never overwritten or unlinked.
    if (answers.keep_input != 0 || !S_ISREG(files.input_status.st_mode)) {
        std::fclose(files.output_stream);
        show_retained(name);
        return;
    }

    // Overwrite the file's own blocks: no truncation, no creation. O_NONBLOCK
    // keeps a FIFO put in the file's place from blocking the open.
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fclose(files.output_stream);
        print_text(deleting_format, shown_name(name));
        return;
    }
    int output_watch = close_output_but_watch(files);
    const ErrorEntry* refusal = output_watch < 0 ? &error_entry(ErrorId::OutputNotOnDisk)
                                                 : wipe_refusal(fd, output_watch, files, counters);
    if (refusal) {
        close(fd);
        if (output_watch >= 0) close(output_watch);
        show_refused(name, *refusal);
        return;
    }

    print_text(deleting_format, shown_name(name));
    int flags = fcntl(fd, F_GETFL);
    std::FILE* wipe_stream = nullptr;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !(wipe_stream = fdopen(fd, "w"))) {
        close(fd);
        fatal_error(error_entry(ErrorId::WipeWriteFailed), name);
    }
    // As long as the file was found to be, which is the length processed.
    struct stat written = wipe_input_file(wipe_stream, name, counters.bytes_processed);
    set_cursor(outcome_place);
    refusal = wiped_file_change(fd, written, counters.bytes_processed);
    if (!refusal) refusal = output_change(output_watch, files.output_status);
    if (std::fclose(wipe_stream) != 0) fatal_error(error_entry(ErrorId::WipeWriteFailed), name);
    close(output_watch);
    // Last, so that as little as can be comes between it and the unlink: the
    // name must still denote the wiped file (not, say, an editor's new save).
    struct stat named;
    if (!refusal && (stat(name, &named) != 0 || !same_file(named, written)))
        refusal = &error_entry(ErrorId::InputReplaced);
    if (refusal)
        show_refused(name, *refusal);
    else if (unlink(name) != 0)
        show_warning(error_entry(ErrorId::CannotDelete), name);
    else
        print_text(deleted_format, shown_name(name));
}
