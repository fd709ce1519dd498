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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Why the output no longer stands in for the input, or nullptr: it was
// removed, or written to (another run onto the same name, say) since the
// report synced it.
const ErrorEntry* output_change(std::FILE* output_stream, const struct stat& synced) {
    struct stat now;
    if (fstat(fileno(output_stream), &now) != 0 || now.st_nlink == 0)
        return &error_entry(ErrorId::OutputRemoved);
    if (now.st_size != synced.st_size || !same_time(now.st_mtim, synced.st_mtim))
        return &error_entry(ErrorId::OutputChanged);
    return nullptr;
}

// Why the file open for the wipe (fd) must not be wiped, or nullptr. Between
// the run and now its name may have come to denote another file, the file
// may have been written to, grown or shrunk, or the output may have gone or
// changed: each time the input may hold data that the output does not.
const ErrorEntry* wipe_refusal(int fd, const RunFiles& files, const RunCounters& counters) {
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !same_file(opened, files.input_status) ||
        !S_ISREG(opened.st_mode))
        return &error_entry(ErrorId::InputReplaced);
    if (static_cast<std::uint64_t>(opened.st_size) != counters.bytes_processed)
        return &error_entry(ErrorId::InputSizeChanged);
    if (!same_time(opened.st_mtim, files.input_status.st_mtim))
        return &error_entry(ErrorId::InputChanged);
    return output_change(files.output_stream, files.output_status);
}

// Why the name must not be removed once the file behind fd is wiped, or
// nullptr. While the wipe ran, the name may have come to denote another file
// (an editor's save), bytes never encrypted may have been added, or the
// output may have gone or changed.
const ErrorEntry* unlink_refusal(int fd, const char* name, std::uint64_t bytes_written,
                                 const RunFiles& files) {
    struct stat wiped;
    struct stat named;
    if (fstat(fd, &wiped) != 0 || stat(name, &named) != 0 || !same_file(wiped, named))
        return &error_entry(ErrorId::InputReplaced);
    if (static_cast<std::uint64_t>(wiped.st_size) != bytes_written)
        return &error_entry(ErrorId::InputSizeChanged);
    return output_change(files.output_stream, files.output_status);
}

// Writes length bytes of 0xFF from the start of wipe_stream and syncs them.
// Ends the process with Error 9 when any of them may not have reached the file.
void wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t length) {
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
    if (std::fflush(wipe_stream) != 0 || fsync(fileno(wipe_stream)) != 0)
        fatal_error(write_failed, name);
}

// Closes the output; a close that fails leaves the output in doubt.
const ErrorEntry* close_output(RunFiles& files, const ErrorEntry* refusal) {
    bool closed = std::fclose(files.output_stream) == 0;
    files.output_stream = nullptr;
    if (!closed && !refusal) return &error_entry(ErrorId::OutputNotOnDisk);
    return refusal;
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
        close_output(files, nullptr);
        show_retained(name);
        return;
    }

    // Overwrite the file's own blocks: no truncation, no creation. O_NONBLOCK
    // keeps a FIFO put in the file's place from blocking the open.
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        close_output(files, nullptr);
        print_text(deleting_format, shown_name(name));
        return;
    }
    if (const ErrorEntry* refusal = wipe_refusal(fd, files, counters)) {
        close(fd);
        show_refused(name, *close_output(files, refusal));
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
    wipe_input_file(wipe_stream, name, counters.bytes_processed);
    set_cursor(outcome_place);
    const ErrorEntry* refusal = unlink_refusal(fd, name, counters.bytes_processed, files);
    if (std::fclose(wipe_stream) != 0) fatal_error(error_entry(ErrorId::WipeWriteFailed), name);
    refusal = close_output(files, refusal);
    if (refusal)
        show_refused(name, *refusal);
    else if (unlink(name) != 0)
        show_warning(error_entry(ErrorId::CannotDelete), name);
    else
        print_text(deleted_format, shown_name(name));
}
