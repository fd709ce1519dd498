#pragma once
// Whether a file may be the output of this run: one answer for every place
// that asks it, before the key is read, when the output is opened, and just
// before a new output takes its name.

#include <cstddef>
#include <optional>
#include <sys/stat.h>

#include "core/faults.h"

struct OutputRules {
    const struct stat* input = nullptr;  // the run's input, once it is open
    // The other INPUTs of the same call: replaced, one would be gone before
    // its own run.
    const struct stat* other_inputs = nullptr;
    std::size_t other_input_count = 0;
    // The file the key is read from: replaced, every output would need a
    // key that is gone.
    const struct stat* key_file = nullptr;
    const char* name = nullptr;  // the output's name, for the kernel's table of locks
    int fd = -1;                 // the output opened for writing: its lock is taken
    bool terminal_allowed = false;
    bool existing_replaced = false;  // an existing file is not refused as one
    // The output is standard output itself, which is one of the standard
    // streams' files by its nature.
    bool standard_output = false;
};

// Why output (the file as it stands) may not be the output: the input under
// any name (OutputIsInput), the key file (OutputIsKeyFile), another INPUT
// of the call (OutputIsAnotherInput),
// the file behind a standard stream (OutputIsStandardFile), another run's
// output (OutputInUse), a terminal not allowed (OutputIsTerminal), or an
// existing regular file not to be replaced (OutputExists). Nothing when it
// may.
std::optional<ErrorId> output_refusal(const struct stat& output, const OutputRules& rules);

// Whether the file is one that the run writes to directly: a FIFO, a device
// or a socket, which has no name to give a new file.
bool is_stream_device(const struct stat& file);
