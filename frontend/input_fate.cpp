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

// Why the file open for the wipe (fd) must not be wiped, or nullptr. Between
// the run and now its name may have come to denote another file, the file
// may have grown or shrunk, or the output may have been removed: each time
// the input holds data that the output does not.
const ErrorEntry* wipe_refusal(int fd, const struct stat& input_status, const RunCounters& counters,
                               std::FILE* output_stream) {
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != input_status.st_dev ||
        opened.st_ino != input_status.st_ino || !S_ISREG(opened.st_mode))
        return &error_entry(ErrorId::InputReplaced);
    if (static_cast<std::uint64_t>(opened.st_size) != counters.bytes_processed)
        return &error_entry(ErrorId::InputSizeChanged);
    struct stat output;
    if (fstat(fileno(output_stream), &output) != 0 || output.st_nlink == 0)
        return &error_entry(ErrorId::OutputRemoved);
    return nullptr;
}

// Writes input_length bytes of 0xFF from the start of wipe_stream, syncs and
// closes it and deletes name. Ends the process with Error 9 when any of the
// bytes may not have reached the file.
void wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t input_length) {
    const ErrorEntry& write_failed = error_entry(ErrorId::WipeWriteFailed);
    std::setvbuf(wipe_stream, wipe_stream_buffer, _IOFBF, sizeof wipe_stream_buffer);
    ProgressLine wipe_progress{wipe_progress_place, 0, 0};
    std::uint64_t bytes_written = 0;
    while (bytes_written < input_length) {
        if (putc_unlocked(wipe_fill_byte, wipe_stream) == EOF) fatal_error(write_failed, name);
        ++bytes_written;
        show_progress(wipe_progress, bytes_written, input_length);
    }
    set_cursor(outcome_place);
    // The last buffer is written by the flush, and dirty pages of a file
    // unlinked before write-back may never reach the disk: the name goes
    // only once both have succeeded.
    if (std::fflush(wipe_stream) != 0 || fsync(fileno(wipe_stream)) != 0)
        fatal_error(write_failed, name);
    if (std::fclose(wipe_stream) != 0) fatal_error(write_failed, name);
    if (unlink(name) != 0)
        show_warning(error_entry(ErrorId::CannotDelete), name);
    else
        print_text(deleted_format, shown_name(name));
}

}  // namespace

void dispose_input_file(const Answers& answers, const RunCounters& counters,
                        const struct stat& input_status, std::FILE* output_stream) {
    set_cursor(deleting_place);
    // A FIFO or a device is never overwritten or unlinked.
    if (answers.keep_input != 0 || !S_ISREG(input_status.st_mode)) {
        std::fclose(output_stream);
        show_retained(answers.input_name);
        return;
    }

    // Overwrite the file's own blocks: no truncation, no creation. O_NONBLOCK
    // keeps a FIFO put in the file's place from blocking the open.
    int fd = open(answers.input_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fclose(output_stream);
        print_text(deleting_format, shown_name(answers.input_name));
        return;
    }
    const ErrorEntry* refusal = wipe_refusal(fd, input_status, counters, output_stream);
    std::fclose(output_stream);
    if (refusal) {
        close(fd);
        show_retained(answers.input_name);
        show_warning(*refusal);
        return;
    }

    print_text(deleting_format, shown_name(answers.input_name));
    int flags = fcntl(fd, F_GETFL);
    std::FILE* wipe_stream = nullptr;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !(wipe_stream = fdopen(fd, "w"))) {
        close(fd);
        fatal_error(error_entry(ErrorId::WipeWriteFailed), answers.input_name);
    }
    wipe_input_file(wipe_stream, answers.input_name, counters.input_length);
}
