#include "frontend/run_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

struct flock whole_file_lock(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Two runs writing one output would each take the other's bytes for their
// own, and wipe an input that neither output holds. The lock is a write
// lock of the open file (held until the input's fate is settled), which
// only a process that may write the file can take; a reader's read lock
// stands in its way but must not refuse the run, so the run goes on
// without it then. Where the file system has no locks, nothing is refused.
bool in_use_by_another_run(int fd, const struct stat& output) {
    if (!S_ISREG(output.st_mode)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock lock = whole_file_lock(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return false;
        if (errno != EAGAIN && errno != EACCES) return false;
        // A read lock conflicts only with a write lock: is one held?
        struct flock probe = whole_file_lock(F_RDLCK);
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
        if (probe.l_type == F_WRLCK) return true;
    }
    return false;  // only readers' locks in the way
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

// Releases the broken lease at once: the other program's open waits until
// then. Only the kernel's own notice (POLL_MSG) is acted on, not a signal
// sent by kill. fcntl is async-signal-safe; the handler keeps no state, the
// lease's own state (F_GETLEASE) tells the run that it was broken.
extern "C" void release_broken_lease(int, siginfo_t* info, void*) {
    if (info->si_code != POLL_MSG) return;
    int saved_errno = errno;
    fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved_errno;
}

// The kernel falls back on a plain SIGIO, whose default action ends the
// process, when it cannot queue the real-time signal: that one names no
// descriptor, and the break is left to the lease's own state.
bool handle_lease_breaks() {
    struct sigaction action = {};
    action.sa_sigaction = release_broken_lease;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(lease_break_signal(), &action, nullptr) == 0 &&
           sigaction(SIGIO, &action, nullptr) == 0;
}

}  // namespace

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

// An output another run is writing, told by its write lock in the kernel's
// table of locks, before the output is opened: even an open for writing
// that the lock then refuses would break that run's lease and keep its
// input. Where the table cannot be read, the lock refuses the run after
// the open.
bool locked_by_another_run(const char* name) {
    struct stat output;
    if (stat(name, &output) != 0 || !S_ISREG(output.st_mode)) return false;
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (!table) return false;
    bool locked = false;
    char line[256];
    while (!locked && std::fgets(line, sizeof line, table)) {
        char kind[16], access[16];
        unsigned int major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        // "1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 EOF"; a waiter's line
        // has "->" after its number and does not match.
        if (std::sscanf(line, "%*d: %15s %*s %15s %*s %x:%x:%lu", kind, access, &major_number,
                        &minor_number, &inode) != 5)
            continue;
        locked = (std::strcmp(kind, "OFDLCK") == 0 || std::strcmp(kind, "POSIX") == 0) &&
                 std::strcmp(access, "WRITE") == 0 && major_number == major(output.st_dev) &&
                 minor_number == minor(output.st_dev) && inode == output.st_ino;
    }
    std::fclose(table);
    return locked;
}

int lease_break_signal() {
    return SIGRTMIN + 1;
}

Lease take_lease(int fd, int type) {
    if (!handle_lease_breaks() || fcntl(fd, F_SETSIG, lease_break_signal()) != 0)
        return Lease::None;
    if (fcntl(fd, F_SETLEASE, type) == 0) return Lease::Held;
    // EAGAIN: open elsewhere (for writing; of a write lease, at all). Any
    // other reason (EINVAL: no leases on this file system or disabled;
    // EACCES: another user's file) leaves the times and sizes to tell.
    return errno == EAGAIN ? Lease::Refused : Lease::None;
}

bool lease_unbroken(int fd, Lease state, int type) {
    if (state == Lease::None) return true;
    // A lease being broken already shows the type it is to become.
    return state == Lease::Held && fcntl(fd, F_GETLEASE) == type;
}

bool wait_for_other_opener(int fd, int type) {
    constexpr int steps = 200;  // of 10 ms
    const struct timespec step = {0, 10'000'000};
    if (!handle_lease_breaks() || fcntl(fd, F_SETSIG, lease_break_signal()) != 0) return false;
    for (int i = 0; i < steps; ++i) {
        if (fcntl(fd, F_SETLEASE, type) == 0) {
            fcntl(fd, F_SETLEASE, F_UNLCK);
            return true;
        }
        if (errno != EAGAIN) return false;
        nanosleep(&step, nullptr);
    }
    return false;
}

MaybeFault open_input(FileName input, RunFiles& files, OpenRules rules) {
    if (input.too_long) return Fault{ErrorId::CannotOpenInput, ENAMETOOLONG};
    files.input_stream = std::fopen(input.text, "rb");
    if (!files.input_stream || fstat(fileno(files.input_stream), &files.input_status) != 0)
        return fault_with_errno(ErrorId::CannotOpenInput);
    if (S_ISDIR(files.input_status.st_mode)) return Fault{ErrorId::CannotOpenInput, EISDIR};
    if (rules.standard_input_taken && is_standard_input_file(files.input_status))
        return Fault{ErrorId::CannotOpenInput, EBUSY};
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
    if (known && same_file(files.input_status, output_status))
        fault = Fault{ErrorId::OutputIsInput};
    else if (known && is_standard_stream_file(output_status))
        fault = Fault{ErrorId::OutputIsStandardFile};
    else if (known && in_use_by_another_run(fd, output_status))
        fault = Fault{ErrorId::OutputInUse};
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
    if (output.too_long) return Fault{ErrorId::CannotCreateOutput, ENAMETOOLONG};
    if (locked_by_another_run(output.text)) return Fault{ErrorId::OutputInUse};
    // Opened without truncation: an output which turns out to be the input
    // file itself, or a file open on a standard descriptor, is refused before
    // a byte of it is lost (a file that did not exist before the open can be
    // neither), and a run refused later leaves an existing output as it was
    // (empty_output truncates it).
    int fd = open(output.text, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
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
