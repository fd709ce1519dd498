#pragma once
// What other programs and other runs are doing with the run's files: the
// comparisons of a file's state then and now, the write lock that tells one
// run's output from another's, and the leases that tell whether another
// program has opened a file since the run did.

#include <sys/stat.h>

// The same file: device and inode, by whatever name or descriptor.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Written to since then: the modification time, and the change time, which
// no one can set back, both stay as they were while nothing writes.
inline bool written_since(const struct stat& now, const struct stat& then) {
    return !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim);
}

// Written into, the file behind standard input, output or error would take
// the screen's texts or the messages into the output, or block the run on
// its own answers: a regular file or FIFO open on descriptor 0, 1 or 2.
bool is_standard_stream_file(const struct stat& file);

// The regular file or FIFO behind standard input, from which the answers or
// the key are read.
bool is_standard_input_file(const struct stat& file);

// Whether another run holds the write lock of the regular file name, as the
// kernel's table of locks shows it; false where that cannot be read. Asked
// before the file is opened: even an open that the lock then refuses would
// break that run's lease and keep its input.
bool locked_by_another_run(const char* name);

// Whether another program (not a run of this one) holds a write lock of
// the regular file behind fd (when fd >= 0) or named name: a process's
// own (POSIX) lock, of the kind this program never takes.
bool write_locked_by_another_program(const char* name, int fd);

// Takes the write lock of the regular file behind fd (open for writing) for
// this run, held as long as that open file is; true when another run holds
// it. A reader's read lock does not refuse the run, which then goes on
// without the lock; where the file system has no locks, nothing is refused.
bool lock_held_by_another_run(int fd, const struct stat& file);

// A lease on one of the run's files, taken at its opening when the input may
// be wiped. The kernel breaks it when another program opens the file (for
// writing; of a write lease, also for reading), and refuses it while one
// has it open so; either way the input must be kept.
enum class Lease {
    None,     // not asked for, or not to be had here (file system, owner)
    Held,     // taken; still to be asked whether it was broken since
    Refused,  // another program had the file open
};

// Takes a lease of type (F_RDLCK or F_WRLCK) on fd. A break is told by
// lease_break_signal(), whose handler releases the lease at once, so that
// the other program's open is not held back; lease_unbroken then sees it.
Lease take_lease(int fd, int type);

// Whether the lease of type taken on fd (as state says) still stands: not
// broken, nor being broken. A lease that was never to be had stands.
bool lease_unbroken(int fd, Lease state, int type);

// Once another program has opened the file behind fd, waits a little for it
// to close it again (until a lease of type could be taken), so that the
// checks of times and sizes that follow see what it did; false when it still
// has the file open.
bool wait_for_other_opener(int fd, int type);

// The signal by which the kernel tells of a lease break (a real-time one, so
// that two breaks at once are both told).
int lease_break_signal();
