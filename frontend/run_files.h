#pragma once
// The run's two files: opening them, emptying the output once the run is
// sure to go ahead, the leases that tell whether another program has opened
// either of them since, and what the wipe of the input checks them against.

#include <cstdio>
#include <sys/stat.h>

#include "frontend/faults.h"

// The same file: device and inode, by whatever name or descriptor.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lease on one of the run's files, taken at its opening when the input may
// be wiped. The kernel breaks it when another program opens the file (for
// writing; of a write lease, also for reading), and refuses it while one
// has it open so; either way the input must be kept.
enum class Lease {
    None,     // not asked for, or not to be had here (file system, owner)
    Held,     // taken; still to be asked whether it was broken since
    Refused,  // another program had the file open
};

struct RunFiles {
    std::FILE* input_stream = nullptr;
    std::FILE* output_stream = nullptr;
    struct stat input_status = {};   // as opened, before the first read
    struct stat output_status = {};  // as the output check left it, synced
    // A second descriptor of the output's open file, which holds its lock
    // and its lease after the stream is closed, up to the input's fate; -1
    // when not open.
    int output_guard = -1;
    Lease input_lease = Lease::None;   // a read lease on the input stream's descriptor
    Lease output_lease = Lease::None;  // a write lease on output_guard
};

// A file name as the run was given it; too_long when it could not be taken
// whole (it is then refused, never cut).
struct FileName {
    const char* text;
    bool too_long = false;
};

// Opens the input for reading (CannotOpenInput) and opens or creates the
// output (CannotCreateOutput), without emptying it. The output is refused
// when it is the input file under any name, the file behind a standard
// descriptor, or an output another run is writing. When the input may be
// wiped, a read lease is taken on the input and a write lease on the output.
// On a fault, what was opened stays in files for close_files or the
// process's end to close.
MaybeFault open_files(FileName input, FileName output, bool input_may_be_wiped, RunFiles& files);

// Empties an existing regular output, once the run is sure to go ahead, so
// that a refused run leaves it as it was (CannotCreateOutput if that fails).
MaybeFault empty_output(RunFiles& files);

// Closes whatever of files is still open, releasing its leases and lock.
// The input stream stays open up to the input's fate, which closes it.
void close_files(RunFiles& files);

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
