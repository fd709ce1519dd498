#pragma once
// After the run: is the whole input in an output that is on storage? The
// input may be wiped on the strength of this verdict alone.

#include <cstdint>
#include <optional>
#include <sys/stat.h>

#include "cipher/run_types.h"
#include "core/faults.h"
#include "core/run_files.h"

struct OutputVerdict {
    bool regular = false;  // a pipe or a device has no length of its own and no sync
    bool synced = false;
    // The output's length as stored; of a pipe or a device, what the run
    // wrote to it. -1 when it could not be measured.
    std::int64_t length = -1;
    // Why the output cannot stand in for the input: a failed read, a length
    // that differs from the one measured (or, of a regular input, could not
    // be measured), or an output that is not on the disk.
    std::optional<ErrorId> doubt;
    // The output's state once synced, which the commit of a new output and
    // the wipe compare it with: nothing may write to it from then on.
    struct stat synced_status = {};
};

// Flushes and syncs the output, measures it and judges it against the
// counters; both files stay open. own_file false: the output is a
// stream the run was handed (standard output, say), which may hold more
// than the run wrote: it is judged by what the run wrote, and not synced.
OutputVerdict check_output(const RunFiles& files, const RunCounters& counters, bool read_failed,
                           bool own_file = true);

// Why the output, open on output_fd, no longer stands as the check (or the
// commit) left it in synced: it was removed, or written to since (another
// run onto the same name, say). Nothing while it still does.
std::optional<ErrorId> output_change(int output_fd, const struct stat& synced);
