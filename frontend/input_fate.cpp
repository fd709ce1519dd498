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

// The wipe hands its bytes over one at a time; the stream gathers them.
char wipe_stream_buffer[1 << 16];

// Writes input_length bytes of 0xFF from the start of wipe_stream, syncs and
// closes it and deletes name. Ends the process on a failed write.
void wipe_input_file(std::FILE* wipe_stream, const char* name, std::uint64_t input_length) {
    std::setvbuf(wipe_stream, wipe_stream_buffer, _IOFBF, sizeof wipe_stream_buffer);
    ProgressLine wipe_progress{wipe_progress_place, 0, 0};
    std::uint64_t bytes_written = 0;
    while (bytes_written < input_length) {
        if (putc_unlocked(wipe_fill_byte, wipe_stream) == EOF)
            fatal_error(error_entry(ErrorId::WipeWriteFailed), name);
        ++bytes_written;
        show_progress(wipe_progress, bytes_written, input_length);
    }
    set_cursor(outcome_place);
    // Dirty pages of a file unlinked before write-back may never reach the
    // disk: sync before the name goes. The results change nothing here.
    std::fflush(nullptr);
    fsync(fileno(wipe_stream));
    std::fclose(wipe_stream);
    if (unlink(name) != 0)
        show_warning(error_entry(ErrorId::CannotDelete), name);
    else
        print_text(deleted_format, name);
}

}  // namespace

void dispose_input_file(const Answers& answers, const RunCounters& counters) {
    set_cursor(deleting_place);
    struct stat status;
    bool exists = stat(answers.input_name, &status) == 0;
    // A FIFO or a device is never overwritten or unlinked.
    if (answers.keep_input != 0 || (exists && !S_ISREG(status.st_mode))) {
        set_cursor(outcome_place);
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
