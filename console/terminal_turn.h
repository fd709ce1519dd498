#pragma once
// Turns at the controlling terminal: several kvt processes started at one
// terminal (by xargs -P, say) ask their keys one after another, never at
// once, so that no prompt reads or hides what was typed for another.

// A held turn: an exclusive flock(2) on the terminal's own device node
// (/dev/pts/N, /dev/ttyN), not on /dev/tty, which is one node for every
// terminal. Only the terminal's owner (and root) can open that node, so no
// other user can hold a turn and keep the prompt from showing. lock_fd is -1
// when there is no node to lock: the key is then asked without a turn (-2:
// none was found by take_terminal_turn_now).
struct TerminalTurn {
    int lock_fd = -1;
};

// Waits until no other process holds the turn at this terminal, then holds
// it; to be taken before the terminal's modes are touched.
TerminalTurn take_terminal_turn();

// Gives the turn to the next one waiting.
void end_terminal_turn(TerminalTurn& turn);

// For a text that may as well wait (a progress line): the turn if no other
// process holds it now, without waiting; true when it is held, and when
// there is no node to lock. The node stays open in turn between two calls.
bool take_terminal_turn_now(TerminalTurn& turn);

// Lets a turn taken now go, keeping the node open for the next time.
void pass_terminal_turn(const TerminalTurn& turn);

// One line on the controlling terminal (a notice between two prompts).
void tell_terminal(const char* text);
