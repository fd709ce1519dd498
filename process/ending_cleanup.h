#pragma once
// What an ending signal must not leave half done: a temporary output not
// yet renamed into place, which the handlers remove, and a text that says
// what a step cut short left behind (the input partly overwritten, say),
// which they write before the signal takes effect.

#include <cstddef>

// Names the file to remove, relative to the folder open on folder_fd
// (AT_FDCWD: the current one), which must stay open until the file is
// forgotten (a copy of path is kept; a path longer than PATH_MAX - 1 bytes
// is not taken, and false is returned). Blocks the handled signals while it
// changes.
bool set_ending_unlink(const char* path, int folder_fd = -100 /* AT_FDCWD */);

// Forgets the file: from now on an ending signal leaves it.
void clear_ending_unlink();

// Removes the named file, if any. Async-signal-safe: only unlinkat(2).
void run_ending_cleanup();

// The notice an ending signal writes to fd: placement (a cursor placement,
// or empty) then text. text must stay valid until the notice is cleared or
// replaced (a string literal, say); placement is copied, up to 23 bytes (a longer one is left out).
void set_ending_notice_text(int fd, const char* placement, const char* text);

// The notice on standard error, the text alone: the command line's messages.
void set_ending_notice_on_error_stream(const char* text);

void clear_ending_notice();

// Async-signal-safe, for the ending-signal handler: the notice, if one is
// set, written without waiting.
void write_ending_notice();
