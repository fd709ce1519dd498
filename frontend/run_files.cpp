#include "frontend/run_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Written into, the file behind standard input, output or error would take
// the screen's texts into the output, or block the run on its own answers.
// A terminal or /dev/null there takes no harm.
bool is_standard_stream_file(const struct stat& output) {
    if (!S_ISREG(output.st_mode) && !S_ISFIFO(output.st_mode)) return false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 && same_file(standard, output)) return true;
    }
    return false;
}

// Two runs writing one output would each take the other's bytes for its
// own, and wipe an input that neither output holds. The lock is held until
// the input's fate is settled; where the file system has no locks, nothing
// is refused.
bool in_use_by_another_run(int fd, const struct stat& output) {
    return S_ISREG(output.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The answers or the key are read from it.
bool is_standard_input_file(const struct stat& input) {
    struct stat standard;
    return (S_ISREG(input.st_mode) || S_ISFIFO(input.st_mode)) &&
           fstat(STDIN_FILENO, &standard) == 0 && same_file(standard, input);
}

Fault fault_with_errno(ErrorId id) {
    return {id, errno};
}

}  // namespace

MaybeFault open_input(FileName input, RunFiles& files, bool standard_input_taken) {
    if (input.too_long) return Fault{ErrorId::CannotOpenInput, ENAMETOOLONG};
    files.input_stream = std::fopen(input.text, "rb");
    if (!files.input_stream || fstat(fileno(files.input_stream), &files.input_status) != 0)
        return fault_with_errno(ErrorId::CannotOpenInput);
    if (S_ISDIR(files.input_status.st_mode)) return Fault{ErrorId::CannotOpenInput, EISDIR};
    if (standard_input_taken && is_standard_input_file(files.input_status))
        return Fault{ErrorId::CannotOpenInput, EBUSY};
    return {};
}

MaybeFault take_output(int fd, RunFiles& files) {
    struct stat output_status;
    MaybeFault fault;
    bool known = fstat(fd, &output_status) == 0;
    if (known && same_file(files.input_status, output_status))
        fault = Fault{ErrorId::OutputIsInput};
    else if (known && is_standard_stream_file(output_status))
        fault = Fault{ErrorId::OutputIsStandardFile};
    else if (known && in_use_by_another_run(fd, output_status))
        fault = Fault{ErrorId::OutputInUse};
    else if (!known || !(files.output_stream = fdopen(fd, "wb")))
        fault = fault_with_errno(ErrorId::CannotCreateOutput);
    if (fault) {
        close(fd);
        return fault;
    }
    // Every chunk goes to the file as it is written, so a short write is seen
    // at the chunk it belongs to.
    std::setvbuf(files.output_stream, nullptr, _IONBF, 0);
    return {};
}

MaybeFault open_files(FileName input, FileName output, RunFiles& files, bool standard_input_taken) {
    if (MaybeFault fault = open_input(input, files, standard_input_taken)) return fault;
    if (output.too_long) return Fault{ErrorId::CannotCreateOutput, ENAMETOOLONG};
    // Opened without truncation: an output which turns out to be the input
    // file itself, or a file open on a standard descriptor, is refused before
    // a byte of it is lost (a file that did not exist before the open can be
    // neither), and a run refused later leaves an existing output as it was
    // (empty_output truncates it).
    int fd = open(output.text, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fault_with_errno(ErrorId::CannotCreateOutput);
    return take_output(fd, files);
}

MaybeFault empty_output(RunFiles& files) {
    struct stat output_status;
    int fd = fileno(files.output_stream);
    if (fstat(fd, &output_status) != 0 || (S_ISREG(output_status.st_mode) && ftruncate(fd, 0) != 0))
        return fault_with_errno(ErrorId::CannotCreateOutput);
    return {};
}
