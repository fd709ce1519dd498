#include "core/run_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/file_guards.h"
#include "core/output_policy.h"

namespace {

Fault fault_with_errno(ErrorId id) {
    return {id, errno};
}

}  // namespace

MaybeFault open_input(FileName input, RunFiles& files, OpenRules rules) {
    if (input.too_long) return Fault{ErrorId::CannotOpenInput, ENAMETOOLONG};
    files.input_stream = std::fopen(input.text, "rb");
    if (!files.input_stream || fstat(fileno(files.input_stream), &files.input_status) != 0)
        return fault_with_errno(ErrorId::CannotOpenInput);
    if (S_ISDIR(files.input_status.st_mode)) return Fault{ErrorId::CannotOpenInput, EISDIR};
    if (rules.standard_input_taken && is_standard_input_file(files.input_status))
        return Fault{ErrorId::InputGivesTheKey};
    // From its opening, before its first byte is read: a program that opens
    // it for writing from now on (or has it open so, or mapped writable)
    // breaks or refuses the lease. The lease needs a descriptor open for
    // reading only.
    if (rules.input_may_be_wiped && S_ISREG(files.input_status.st_mode))
        files.input_lease = take_lease(fileno(files.input_stream), F_RDLCK);
    return {};
}

MaybeFault take_output(int fd, RunFiles& files, OpenRules rules) {
    struct stat output_status;
    MaybeFault fault;
    bool known = fstat(fd, &output_status) == 0;
    OutputRules output_rules;
    output_rules.input = &files.input_status;
    output_rules.fd = fd;
    output_rules.existing_replaced = true;
    output_rules.terminal_allowed = rules.terminal_allowed;
    std::optional<ErrorId> refused;
    if (known && (refused = output_refusal(output_status, output_rules)))
        fault = Fault{*refused};
    else if (!known || (files.output_guard = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
             !(files.output_stream = fdopen(fd, "wb")))
        fault = fault_with_errno(ErrorId::CannotCreateOutput);
    if (fault) {
        close(fd);
        return fault;
    }
    // Any other open of the output, even for reading, breaks or refuses it.
    if (rules.input_may_be_wiped && S_ISREG(output_status.st_mode))
        files.output_lease = take_lease(files.output_guard, F_WRLCK);
    // Every chunk goes to the file as it is written, so a short write is seen
    // at the chunk it belongs to.
    std::setvbuf(files.output_stream, nullptr, _IONBF, 0);
    return {};
}

MaybeFault open_files(FileName input, FileName output, RunFiles& files, OpenRules rules) {
    if (MaybeFault fault = open_input(input, files, rules)) return fault;
    return open_output_in_place(output, files, rules);
}

MaybeFault open_output_in_place(FileName output, RunFiles& files, OpenRules rules) {
    if (output.too_long) return Fault{ErrorId::CannotCreateOutput, ENAMETOOLONG};
    struct stat existing;
    OutputRules output_rules;
    output_rules.name = output.text;
    output_rules.existing_replaced = true;
    output_rules.terminal_allowed = true;
    bool exists = stat(output.text, &existing) == 0;
    if (exists && output_refusal(existing, output_rules) == ErrorId::OutputInUse)
        return Fault{ErrorId::OutputInUse};
    // Opened without truncation: an output which turns out to be the input
    // file itself, or a file open on a standard descriptor, is refused before
    // a byte of it is lost (a file that did not exist before the open can be
    // neither), and a run refused later leaves an existing output as it was
    // (empty_output truncates it).
    // A file made here grants no one more than a regular input did.
    mode_t mode = 0666;
    if (S_ISREG(files.input_status.st_mode)) mode &= files.input_status.st_mode & 0777;
    // An output that may stand in for a wiped input is read back through
    // this descriptor before the wipe; where it cannot be read, that proof
    // fails and the input stays. A FIFO or device is opened as it always is.
    bool read_back = rules.input_may_be_wiped && (!exists || S_ISREG(existing.st_mode));
    int fd = -1;
    if (read_back) fd = open(output.text, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) fd = open(output.text, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fault_with_errno(ErrorId::CannotCreateOutput);
    return take_output(fd, files, rules);
}

MaybeFault empty_output(RunFiles& files) {
    struct stat output_status;
    int fd = fileno(files.output_stream);
    if (fstat(fd, &output_status) != 0 || (S_ISREG(output_status.st_mode) && ftruncate(fd, 0) != 0))
        return fault_with_errno(ErrorId::CannotCreateOutput);
    return {};
}

void close_files(RunFiles& files) {
    if (files.input_stream) std::fclose(files.input_stream);
    if (files.output_stream) std::fclose(files.output_stream);
    files.input_stream = nullptr;
    files.output_stream = nullptr;
    if (files.output_guard >= 0) close(files.output_guard);
    files.output_guard = -1;
}
