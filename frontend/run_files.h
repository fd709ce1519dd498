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

// Written into, the file behind standard input, output or error would take
// the screen's texts or the messages into the output, or block the run on
// its own answers: a regular file or FIFO open on descriptor 0, 1 or 2.
bool is_standard_stream_file(const struct stat& output);

// Whether another run holds the write lock of the regular file name, as the
// kernel's table of locks shows it; false where that cannot be read.
bool locked_by_another_run(const char* name);

// How the run's files are to be opened.
struct OpenRules {
    // The run reads standard input for itself (the answers, a key): the
    // file or FIFO behind it is refused as the input, since the two readers
    // would each take bytes from the other.
    bool standard_input_taken = false;
    // Deletion is asked: leases are taken on the input and the output.
    bool input_may_be_wiped = false;
};

// Opens the input for reading (CannotOpenInput); a folder is refused, and
// so is standard input's file when the rules say so. When the input may be
// wiped, a read lease is taken on it.
MaybeFault open_input(FileName input, RunFiles& files, OpenRules rules);

// Takes fd, open for writing on the output, as the run's output stream,
// once the checks pass: refused when it is the input file under any name
// (OutputIsInput), the file behind a standard descriptor
// (OutputIsStandardFile), or an output another run is writing (OutputInUse).
// A second descriptor, output_guard, holds its lock and, when the input may
// be wiped, a write lease. The stream is unbuffered. On a fault fd is closed.
MaybeFault take_output(int fd, RunFiles& files, OpenRules rules);

// open_input, then opens or creates the output for take_output, without
// emptying it; an output another run holds the write lock of is refused
// before it is opened (OutputInUse). On a fault, what was opened stays in
// files for close_files or the process's end to close.
MaybeFault open_files(FileName input, FileName output, RunFiles& files, OpenRules rules);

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
