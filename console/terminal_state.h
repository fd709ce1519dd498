#pragma once
// Inside the console only: the terminal's state as both the console and the
// process guard's signal handlers need it, and the async-signal-safe ways to
// give the terminal back and take it again.
//
// Every field is written only with the handled signals blocked, so that a
// handler never sees it half changed.

#include <termios.h>

struct TerminalState {
    bool output_is_terminal = false;
    // The terminal cannot move the cursor (TERM=dumb): the texts are written
    // as plain lines, with no control sequence at all.
    bool plain_lines = false;
    bool input_is_terminal = false;
    bool frame_set = false;      // scrolling confined to the screen's rows
    bool modes_changed = false;  // current differs from original
    termios original = {};
    termios current = {};
};

extern TerminalState terminal_state;

// Sets the terminal's modes to mode with the signals blocked (a change of
// terminal_state.current).
void set_terminal_mode(const termios& mode);

// Confines scrolling to the screen's rows, written at once.
void set_frame();

// Async-signal-safe, for the handlers: leaves the frame and restores the
// original modes without ever waiting on the terminal, after restarting
// output that the user stopped.
void give_terminal_back();

// After a stop: the frame and the current modes again.
void take_terminal_again();

// At exit: gives the terminal back for good, after what is still queued.
void release_terminal();

// Lets the process guard's handlers give the terminal back and take it again
// (give_terminal_back, take_terminal_again, release_terminal).
void hand_terminal_to_the_guard();
