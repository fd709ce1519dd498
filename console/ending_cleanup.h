#pragma once
// A file the process must not leave behind if an ending signal cuts it
// short: a temporary output not yet renamed into place. The handlers of the
// ending signals remove it before the signal takes effect.

// Names the file to remove (a copy of path is kept; a path longer than
// PATH_MAX - 1 bytes is not taken, and false is returned). Blocks the
// handled signals while it changes.
bool set_ending_unlink(const char* path);

// Forgets the file: from now on an ending signal leaves it.
void clear_ending_unlink();

// Removes the named file, if any. Async-signal-safe: only unlink(2).
void run_ending_cleanup();
