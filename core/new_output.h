#pragma once
// An output file written whole or not at all: the run writes a new
// temporary file in the output's folder, which takes the output's name only
// once it is complete and on storage. Until then an existing file of that
// name stays as it was, and the temporary file is removed on any failure and
// on every ending signal.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/faults.h"

struct NewOutput {
    std::string name;            // the output's name, as given
    std::string temporary_name;  // empty once renamed into place or removed
};

// Creates the temporary file (O_EXCL, mode 0600 while it is written) beside
// name; gives its descriptor in fd (CannotCreateOutput on failure).
MaybeFault create_new_output(const char* name, NewOutput& output, int& fd);

// Gives the file behind fd the mode a new file gets (mode), before its sync.
MaybeFault give_new_output_its_mode(int fd, mode_t mode);

// Renames the file behind fd, synced as synced says, to the output's name
// (replace: over an existing file; otherwise an existing name is refused,
// by a rename that cannot replace, so that of two runs only one can win)
// and syncs the folder; synced becomes its state after the rename. Refused
// when it changed since its sync (OutputChanged), when replacing an output
// another run holds the write lock of (OutputInUse), or when the name was
// taken meanwhile (OutputExists); CannotCreateOutput when the rename failed,
// OutputNotOnDisk when the folder's sync failed after the rename (the
// output is then in place, but may not stay so after a crash).
MaybeFault commit_new_output(NewOutput& output, int fd, bool replace, struct stat& synced);

// Syncs the folder that holds the file name's own entry, so that a new name
// is on storage; false when that failed.
bool sync_folder_of(const std::string& name);

// Removes the temporary file, if it is still there; once the output is in
// place, only the second name a failed unlink left on it.
void discard_new_output(NewOutput& output);
