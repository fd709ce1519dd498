#pragma once
// Writing a whole text to a descriptor: the one way that waits as needed,
// and the handlers' way that never waits.

#include <cstddef>

// Writes all of text to fd, retrying writes cut short by a signal; false
// when a write failed and the rest was given up.
bool write_all(int fd, const char* text, std::size_t length);

// Async-signal-safe, for the handlers: writes to fd what it takes without
// waiting, and gives up the rest.
void write_without_waiting(const char* text, std::size_t length, int fd = 1);

// Async-signal-safe: output the user stopped (Ctrl-S) would hold every
// write, the shell's after the program's too; restarted, from the front
// only.
void restart_stopped_output();
