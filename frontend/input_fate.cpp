#include "frontend/input_fate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "frontend/errors.h"
#include "frontend/run_display.h"

namespace {

constexpr char retained_format[] = "Input file *** %s *** NOT DELETED";
constexpr char deleting_format[] = "Deleting input file < %s >";
constexpr char deleted_format[] = "Input file *** %s *** DELETED";
constexpr int wipe_fill_byte = 0xFF;

constexpr int deleting_row = 12;
constexpr int outcome_row = 17;
constexpr int wipe_error_row = 19;

// The wipe hands its bytes over one at a time; the stream gathers them.
char wipe_stream_buffer[1 << 16];

}  // namespace

void dispose_input_file(const Answers& answers, const RunCounters& counters) {
    set_cursor(deleting_row, 0);
    struct stat status;
    bool exists = stat(answers.input_name, &status) == 0;
    // A FIFO or a device is never overwritten or unlinked.
    if (answers.keep_input != 0 || (exists && !S_ISREG(status.st_mode))) {
        set_cursor(outcome_row, 0);
        print_text(retained_format, answers.input_name);
        return;
    }
    print_text(deleting_format, answers.input_name);

    // Overwrite the file's own blocks: no truncation, no creation. O_NONBLOCK
    // keeps a FIFO put in the file's place from blocking the open.
    int fd = open(answers.input_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* wipe_stream = fdopen(fd, "w");
    if (!wipe_stream) {
        close(fd);
        return;
    }
    wipe_input_file(wipe_stream, answers.input_name, counters.input_length);
}

void wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t input_length) {
    std::setvbuf(wipe_stream, wipe_stream_buffer, _IOFBF, sizeof wipe_stream_buffer);
    ProgressLine wipe_progress{13, 10, 0, 0};
    std::uint64_t bytes_written = 0;
    while (bytes_written < input_length) {
        if (putc_unlocked(wipe_fill_byte, wipe_stream) == EOF) {
            set_cursor(wipe_error_row, 0);
            fatal_error(wipe_write_failed_status, wipe_write_failed_format, name);
        }
        ++bytes_written;
        show_progress(wipe_progress, bytes_written, input_length);
    }
    set_cursor(outcome_row, 0);
    // Dirty pages of a file unlinked before write-back may never reach the
    // disk: sync before the name goes. The results change nothing here.
    std::fflush(nullptr);
    fsync(fileno(wipe_stream));
    std::fclose(wipe_stream);
    if (unlink(name) != 0)
        print_text(cannot_delete_format, name);
    else
        print_text(deleted_format, name);
}
