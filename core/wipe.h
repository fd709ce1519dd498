#pragma once
// The input file's fate after the run, as a value: kept, or overwritten in
// place with 0xFF, synced and deleted, with every check that the file wiped
// is the one the output holds. Nothing here writes to the screen.

#include <cstdint>
#include <optional>
#include <sys/stat.h>

#include "cipher/run_types.h"
#include "core/faults.h"
#include "core/run_files.h"

enum class WipeResult {
    Kept,         // deletion not asked, or the input is not a regular file
    NotOpened,    // the file could not be opened again for the wipe: untouched
    Refused,      // a check before the first byte failed: the file is untouched
    Deleted,      // wiped, synced and its name removed
    NameStayed,   // wiped, but a check after the wipe, or the unlink, failed
    WriteFailed,  // a write, the flush, the sync or the close of the wipe failed
    // The output was opened by another program or changed while the wipe
    // ran: the wipe stopped at the next buffer, the rest of the input is as
    // it was, and its name stays.
    Stopped,
};

struct WipeOutcome {
    WipeResult result = WipeResult::Kept;
    std::optional<ErrorId> cause;   // why, for Refused, NameStayed and WriteFailed
    int system_error = 0;           // errno of the call that failed, where one did
    std::uint64_t overwritten = 0;  // of Stopped: the bytes from the start that were overwritten
};

// What the wipe tells as it goes: starting once the checks before the first
// byte have passed, then on_byte after each byte handed to the file's
// stream (done of total), overwriting just before the first of them go to
// the file itself (from then on a signal may leave it partly overwritten;
// not at all for an empty file, or a wipe stopped before its first write),
// and finishing once the file is wholly overwritten and synced and every
// check after it has passed, just before its name goes.
struct WipeWatch {
    void (*starting)(void* context) = nullptr;
    OnByte on_byte;
    void (*overwriting)(void* context) = nullptr;
    void (*finishing)(void* context) = nullptr;
    void* context = nullptr;
};

// The output is watched while the wipe runs, once per buffer of the wipe
// before it is written: a broken lease, or a change its descriptor shows
// (its links, size or times), stops the wipe there (Stopped).
// The wipe begins only when the file its name now denotes is the one that
// was read, unchanged since it was opened and as long as the bytes processed,
// and the output is still there as the output check synced it (its stream is
// still open). The name is removed only when, after the wipe, it still
// denotes the wiped file, nothing was added to it and the output is still
// unchanged, checked once more after that last look at the name, with the
// output's lock and lease held up to the unlink. Where leases are held (open_files), neither file
// may have been opened by another program since its opening, the input's write lease covering the
// wipe itself. Closes both files in every case. output_synced is the output's state as the output
// check (or the commit of a new output) left it.
WipeOutcome wipe_input(const char* name, bool keep_input, const RunCounters& counters,
                       RunFiles& files, const struct stat& output_synced, const WipeWatch& watch);
