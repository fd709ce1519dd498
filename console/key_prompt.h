#pragma once
// A line asked on the controlling terminal (/dev/tty) with echo off, as a
// key is asked when standard input and output carry data.

#include <cstddef>

struct PromptResult {
    bool no_terminal = false;  // /dev/tty could not be opened or is no terminal
    int system_error = 0;
    std::size_t size = 0;  // bytes of the line in the buffer, its line feed not counted
};

// Writes prompt on the terminal, reads one line without echo into buffer
// (at most capacity bytes kept; a longer line gives size == capacity and
// the rest is read and dropped), and moves to the next row. The terminal's
// modes are given back before it returns, and before an ending signal that
// came meanwhile takes effect: the signal is then raised again.
PromptResult ask_hidden_line(const char* prompt, char* buffer, std::size_t capacity);

// The same, asked on the terminal of that name (a key file that is a
// terminal: /dev/pts/3), not on the controlling one.
PromptResult ask_hidden_line_on(const char* terminal, const char* prompt, char* buffer,
                                std::size_t capacity);
