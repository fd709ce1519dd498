#pragma once
// The run's two files: opening them, emptying the output once the run is
// sure to go ahead, and what the wipe of the input checks them against.

#include <cstdio>
#include <sys/stat.h>

#include "frontend/faults.h"

// The same file: device and inode, by whatever name or descriptor.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct RunFiles {
    std::FILE* input_stream = nullptr;
    std::FILE* output_stream = nullptr;
    struct stat input_status = {};   // as opened, before the first read
    struct stat output_status = {};  // as the output check left it, synced
};

// A file name as the run was given it; too_long when it could not be taken
// whole (it is then refused, never cut).
struct FileName {
    const char* text;
    bool too_long = false;
};

// Opens the input for reading (CannotOpenInput); a folder is refused, and
// so is the file or FIFO behind standard input when the run reads that for
// itself (standard_input_taken: the answers, a key), since the two readers
// would each take bytes from the other.
MaybeFault open_input(FileName input, RunFiles& files, bool standard_input_taken = false);

// Takes fd, open for writing on the output, as the run's output stream,
// once the checks pass: refused when it is the input file under any name
// (OutputIsInput), the file behind a standard descriptor
// (OutputIsStandardFile), or an output another run is writing (OutputInUse).
// The stream is unbuffered. On a fault fd is closed.
MaybeFault take_output(int fd, RunFiles& files);

// open_input, then opens or creates the output for take_output, without
// emptying it. On a fault, what was opened stays in files for the process's
// end to close.
MaybeFault open_files(FileName input, FileName output, RunFiles& files,
                      bool standard_input_taken = false);

// Empties an existing regular output, once the run is sure to go ahead, so
// that a refused run leaves it as it was (CannotCreateOutput if that fails).
MaybeFault empty_output(RunFiles& files);
