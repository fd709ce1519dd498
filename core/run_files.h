#pragma once
// The run's two files: opening them, taking a descriptor as the output,
// emptying the output once the run is sure to go ahead, and closing them.

#include <cstdio>
#include <sys/stat.h>

#include "core/faults.h"
#include "core/file_guards.h"

struct RunFiles {
    std::FILE* input_stream = nullptr;
    std::FILE* output_stream = nullptr;
    struct stat input_status = {};   // as opened, before the first read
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

// How the run's files are to be opened.
struct OpenRules {
    // The run reads standard input for itself (the answers, a key): the
    // file or FIFO behind it is refused as the input, since the two readers
    // would each take bytes from the other.
    bool standard_input_taken = false;
    // Deletion is asked: leases are taken on the input and the output.
    bool input_may_be_wiped = false;
    // A terminal may be the output (the dialogue writes to one it is named).
    bool terminal_allowed = true;
};

// Opens the input for reading (CannotOpenInput); a folder is refused, and
// so is standard input's file when the rules say so. When the input may be
// wiped, a read lease is taken on it.
MaybeFault open_input(FileName input, RunFiles& files, OpenRules rules);

// Takes fd, open for writing on the output, as the run's output stream,
// once the checks pass: refused when it is the input file under any name
// (OutputIsInput), the file behind a standard descriptor
// (OutputIsStandardFile), an output another run is writing (OutputInUse),
// or a terminal the rules do not allow (OutputIsTerminal).
// A second descriptor, output_guard, holds its lock and, when the input may
// be wiped, a write lease. The stream is unbuffered. On a fault fd is closed.
MaybeFault take_output(int fd, RunFiles& files, OpenRules rules);

// Opens or creates the output by its name for take_output, without emptying
// it; an output another run holds the write lock of is refused before it is
// opened (OutputInUse).
MaybeFault open_output_in_place(FileName output, RunFiles& files, OpenRules rules);

// open_input, then open_output_in_place. On a fault, what was opened stays
// in files for close_files or the process's end to close.
MaybeFault open_files(FileName input, FileName output, RunFiles& files, OpenRules rules);

// Empties an existing regular output, once the run is sure to go ahead, so
// that a refused run leaves it as it was (CannotCreateOutput if that fails).
MaybeFault empty_output(RunFiles& files);

// Closes whatever of files is still open, releasing its leases and lock.
// The input stream stays open up to the input's fate, which closes it.
void close_files(RunFiles& files);
