#pragma once
// An output file written whole or not at all: the run writes a new file in
// the output's folder that has no name (O_TMPFILE) and takes the output's
// name only once it is complete and on storage. Until then an existing file
// of that name stays as it was, and nothing is left behind whatever ends
// the process (a crash, SIGKILL, a power cut). Where the file system has no
// unnamed files, a named temporary file stands in, removed on any failure
// and on every ending signal. The folder is opened once: every creation,
// link, rename and removal is made relative to it, so that the file lands
// in that folder even when the folder is renamed during the run.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/faults.h"

struct NewOutput {
    std::string name;  // the output's name, as given
    int folder = -1;   // the output's folder, open from the creation to the discard
    std::string base;  // the output's name in that folder
    // The named temporary file (where no unnamed file can be made), or the
    // private name an unnamed file is linked to before it is renamed over
    // an existing file; empty when there is none.
    std::string temporary_name;
    bool unnamed = false;  // an O_TMPFILE file, not yet linked
};

// What the new file's mode, owner and times are made from, once it has its
// name: never more permission bits than a new file gets (mode) nor than a
// regular input had; with a name made from the input's, exactly the input's
// bits, its owner and group where the process may set them, and its access
// and modification times; over a replaced file, never more bits than that
// file had, and its owner and group where the process may set them.
struct NewFileLook {
    mode_t mode = 0600;
    const struct stat* input = nullptr;  // a regular input, or nullptr
    bool as_input = false;
};

// Opens the output's folder and creates the new file in it (mode 0600 while
// it is written); gives its descriptor in fd (CannotCreateOutput on failure).
MaybeFault create_new_output(const char* name, NewOutput& output, int& fd);

// Gives the file behind fd, synced as synced says, the output's name
// (replace: over an existing file; otherwise an existing name is refused by
// a link or rename that cannot replace, so that of two runs only one can
// win), then its mode, owner and times as look says, and syncs the folder;
// synced becomes its state after all that. Refused when it changed since
// its sync (OutputChanged), when replacing an output another run holds the
// write lock of (OutputInUse), or when the name was taken meanwhile
// (OutputExists); CannotCreateOutput when the link or rename failed,
// OutputNotOnDisk when the folder's sync failed after it (the output is
// then in place, but may not stay so after a crash).
MaybeFault commit_new_output(NewOutput& output, int fd, bool replace, struct stat& synced,
                             const NewFileLook& look);

// Syncs the folder that holds the file name's own entry, so that a new name
// is on storage; false when that failed.
bool sync_folder_of(const std::string& name);

// Removes the temporary name, if one is still there (once the output is in
// place, only a second name a failed unlink left on it), and closes the
// folder.
void discard_new_output(NewOutput& output);
