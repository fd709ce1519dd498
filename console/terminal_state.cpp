#include "console/terminal_state.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "console/screen_map.h"
#include "process/process_guard.h"
#include "process/signal_sets.h"
#include "process/write_all.h"

TerminalState terminal_state;

namespace {

// clang-format off
constexpr char save_cursor[] = "\x1b" "7";
constexpr char restore_cursor[] = "\x1b" "8";
// clang-format on
constexpr char scrolling_region_start[] = "\x1b[";
constexpr char scrolling_region_end[] = "r";

// Save cursor, scrolling region rows 1 to rows (the whole screen for 0),
// restore cursor: setting a scrolling region homes the cursor on most
// terminals. Built at compile time, as the signal handlers write it.
struct FrameSequence {
    char text[24] = {};
    std::size_t length = 0;
};

constexpr FrameSequence frame_sequence(int rows) {
    FrameSequence sequence;
    auto put = [&sequence](const char* part) {
        while (*part) sequence.text[sequence.length++] = *part++;
    };
    put(save_cursor);
    put(scrolling_region_start);
    if (rows > 0) {
        put("1;");
        char digits[12] = {};
        int count = 0;
        for (int value = rows; value > 0; value /= 10)
            digits[count++] = static_cast<char>('0' + value % 10);
        while (count > 0) sequence.text[sequence.length++] = digits[--count];
    }
    put(scrolling_region_end);
    put(restore_cursor);
    return sequence;
}

constexpr FrameSequence enter_frame = frame_sequence(screen_rows);
constexpr FrameSequence leave_frame = frame_sequence(0);
static_assert(std::string_view(frame_sequence(25).text) ==
              "\x1b"
              "7\x1b[1;25r\x1b"
              "8");
static_assert(std::string_view(leave_frame.text) ==
              "\x1b"
              "7\x1b[r\x1b"
              "8");

}  // namespace

void set_terminal_mode(const termios& mode) {
    if (!terminal_state.input_is_terminal) return;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.current = mode;
    terminal_state.modes_changed = true;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal_state.current);
    restore_signal_mask(previous);
}

void set_frame() {
    sigset_t previous;
    block_handled_signals(&previous);
    write_all(STDOUT_FILENO, enter_frame.text, enter_frame.length);
    terminal_state.frame_set = true;
    restore_signal_mask(previous);
}

namespace {

// The terminal's modes and input belong to the job in front: a process in
// the background (continued with bg, say) leaves them alone, and would be
// stopped by SIGTTOU if it tried.
bool in_foreground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// TCSADRAIN sets the modes after the output already queued, which could wait
// for ever on stopped output; TCSANOW sets them at once. What was typed for
// the program and not yet read (a key half typed, say) is thrown away, so
// that the shell does not take it for a command of its own.
void leave_terminal(int when) {
    if (terminal_state.frame_set) write_without_waiting(leave_frame.text, leave_frame.length);
    if (terminal_state.modes_changed && in_foreground()) {
        tcflush(STDIN_FILENO, TCIFLUSH);
        tcsetattr(STDIN_FILENO, when, &terminal_state.original);
    }
}

}  // namespace

// Async-signal-safe: only fcntl(2), write(2), tcgetpgrp(3), getpgrp(2),
// tcflow(3), tcflush(3) and tcsetattr(3), none of which waits on the
// terminal.
void give_terminal_back() {
    if (terminal_state.frame_set || terminal_state.modes_changed) restart_stopped_output();
    leave_terminal(TCSANOW);
}

void take_terminal_again() {
    // Continued in the background, the program takes the terminal again only
    // once it is brought to the front (SIGCONT again).
    if (!in_foreground()) return;
    if (terminal_state.frame_set) write_all(STDOUT_FILENO, enter_frame.text, enter_frame.length);
    if (terminal_state.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal_state.current);
}

void release_terminal() {
    sigset_t previous;
    block_handled_signals(&previous);
    leave_terminal(TCSADRAIN);
    terminal_state.frame_set = false;
    terminal_state.modes_changed = false;
    restore_signal_mask(previous);
}

void hand_terminal_to_the_guard() {
    set_terminal_hooks({give_terminal_back, take_terminal_again, release_terminal});
}
