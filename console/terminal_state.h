#pragma once
// Inside the console only: the terminal's state as both the console and the
// process guard's signal handlers need it, and the async-signal-safe ways to
// give the terminal back and take it again.
//
// Every field is written only with the handled signals blocked, so that a
// handler never sees it half changed.

#include <csignal>
#include <cstddef>
#include <termios.h>

// A text for the ending-signal handler to leave on the screen, prepared in
// full beforehand.
struct EndingNotice {
    bool set = false;
    int fd = 1;               // standard output, or standard error for the command line
    char placement[24] = {};  // the cursor placement; empty off a terminal
    std::size_t placement_length = 0;
    const char* text = nullptr;
    std::size_t text_length = 0;
};

struct TerminalState {
    bool output_is_terminal = false;
    bool input_is_terminal = false;
    bool frame_set = false;      // scrolling confined to the screen's rows
    bool modes_changed = false;  // current differs from original
    termios original = {};
    termios current = {};
    EndingNotice notice;
};

extern TerminalState terminal_state;

// The signals whose default action ends the process and that can be caught,
// SIGXFSZ left out; and the handled ones: those and SIGTSTP.
const sigset_t& ending_signals();
const sigset_t& handled_signals();
void block_handled_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t& previous);

// Writes all of text to standard output, blocking as needed.
void write_all(const char* text, std::size_t length);

// Sets the terminal's modes to mode with the signals blocked (a change of
// terminal_state.current).
void set_terminal_mode(const termios& mode);

// Confines scrolling to the screen's rows, written at once.
void set_frame();

// Async-signal-safe, for the handlers: writes to standard output what it
// takes without waiting, and gives up the rest.
void write_without_waiting(const char* text, std::size_t length, int fd = 1);

// Async-signal-safe, for the handlers: leaves the frame and restores the
// original modes without ever waiting on the terminal, after restarting
// output that the user stopped.
void give_terminal_back();

// Async-signal-safe, for the ending-signal handler: the ending notice, if
// one is set, written without waiting.
void write_ending_notice();

// After a stop: the frame and the current modes again.
void take_terminal_again();

// At exit: gives the terminal back for good, after what is still queued.
void release_terminal();
