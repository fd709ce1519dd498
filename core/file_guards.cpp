#include "core/file_guards.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

struct flock whole_file_lock(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The leases this process has taken, by descriptor and type, for the
// fallback SIGIO, which names no descriptor. Written only with the lease
// signals blocked; a slot whose descriptor was closed since holds no lease,
// and its release does nothing.
struct TakenLease {
    volatile std::sig_atomic_t fd;
    volatile std::sig_atomic_t type;
};
constexpr int lease_slots = 8;
TakenLease taken_leases[lease_slots] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0},
                                        {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};

void remember_lease(int fd, int type) {
    sigset_t lease_signals, previous;
    sigemptyset(&lease_signals);
    sigaddset(&lease_signals, SIGRTMIN + 1);
    sigaddset(&lease_signals, SIGIO);
    sigprocmask(SIG_BLOCK, &lease_signals, &previous);
    int slot = 0;
    while (slot < lease_slots - 1 && taken_leases[slot].fd != fd && taken_leases[slot].fd != -1)
        ++slot;
    taken_leases[slot].fd = fd;
    taken_leases[slot].type = type;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Releases the broken lease at once: the other program's open waits until
// then. Only the kernel's own notices are acted on, not a signal sent by
// kill: the lease signal (POLL_MSG), which names the descriptor, and the
// plain SIGIO the kernel sends instead when it cannot queue that one
// (SI_KERNEL), after which every lease being broken (whose state is no
// longer the type taken) is released. fcntl is async-signal-safe; the
// lease's own state (F_GETLEASE) tells the run that it was broken.
extern "C" void release_broken_lease(int signal_number, siginfo_t* info, void*) {
    int saved_errno = errno;
    if (info->si_code == POLL_MSG && signal_number != SIGIO) {
        fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    } else if (info->si_code == SI_KERNEL || info->si_code == POLL_MSG) {
        for (const TakenLease& lease : taken_leases) {
            int fd = lease.fd;
            if (fd >= 0 && fcntl(fd, F_GETLEASE) != lease.type) fcntl(fd, F_SETLEASE, F_UNLCK);
        }
    }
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

// Two runs writing one output would each take the other's bytes for their
// own, and wipe an input that neither output holds. The lock is a write
// lock of the open file (held until the input's fate is settled), which
// only a process that may write the file can take; a reader's read lock
// stands in its way but must not refuse the run, so the run goes on
// without it then. Where the file system has no locks, nothing is refused.
bool lock_held_by_another_run(int fd, const struct stat& output) {
    if (!S_ISREG(output.st_mode)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock lock = whole_file_lock(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return false;
        if (errno != EAGAIN && errno != EACCES) return false;
        // A read lock conflicts only with a write lock: is one held?
        struct flock probe = whole_file_lock(F_RDLCK);
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
        // A process's lock (its pid shown) is not a run's, and is told
        // apart by write_locked_by_another_program.
        if (probe.l_type == F_WRLCK) return probe.l_pid <= 0;
    }
    return false;  // only readers' locks in the way
}

bool is_standard_input_file(const struct stat& input) {
    struct stat standard;
    return (S_ISREG(input.st_mode) || S_ISFIFO(input.st_mode)) &&
           fstat(STDIN_FILENO, &standard) == 0 && same_file(standard, input);
}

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
namespace {

// Whether the kernel's table of locks shows a write lock of kind ("OFDLCK",
// "POSIX") on the regular file name.
bool write_lock_in_table(const char* name, const char* want_kind) {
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
        locked = std::strcmp(kind, want_kind) == 0 && std::strcmp(access, "WRITE") == 0 &&
                 major_number == major(output.st_dev) && minor_number == minor(output.st_dev) &&
                 inode == output.st_ino;
    }
    std::fclose(table);
    return locked;
}

}  // namespace

// A run's lock is an open file's lock (OFDLCK); a process's own (POSIX)
// lock is another program's.
bool locked_by_another_run(const char* name) {
    return write_lock_in_table(name, "OFDLCK");
}

bool write_locked_by_another_program(const char* name, int fd) {
    if (fd < 0) return name && write_lock_in_table(name, "POSIX");
    struct flock probe = whole_file_lock(F_RDLCK);
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid > 0;
}

int lease_break_signal() {
    return SIGRTMIN + 1;
}

Lease take_lease(int fd, int type) {
    if (!handle_lease_breaks() || fcntl(fd, F_SETSIG, lease_break_signal()) != 0)
        return Lease::None;
    if (fcntl(fd, F_SETLEASE, type) == 0) {
        remember_lease(fd, type);
        return Lease::Held;
    }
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
