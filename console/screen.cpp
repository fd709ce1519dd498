#include "console/screen.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "console/answer_input.h"
#include "console/terminal_state.h"
#include "process/ending_cleanup.h"
#include "process/signal_sets.h"

namespace {

// ECMA-48 control sequences.
constexpr char default_attributes[] = "\x1b[0m";
constexpr char cursor_home[] = "\x1b[H";
constexpr char erase_display[] = "\x1b[2J";
constexpr char cursor_position_format[] = "\x1b[%d;%dH";

void put_sequence(const char* sequence) {
    std::fputs(sequence, stdout);
}

}  // namespace

void open_console() {
    termios original = {};
    bool input_terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &original) == 0;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal_state.input_is_terminal = input_terminal;
    terminal_state.original = original;
    restore_signal_mask(previous);
    hand_terminal_to_the_guard();
    start_answer_input();

    if (terminal_state.output_is_terminal) {
        std::fflush(stdout);
        set_frame();
    }
}

void clear_screen() {
    if (!terminal_state.output_is_terminal) return;
    put_sequence(default_attributes);
    put_sequence(cursor_home);
    put_sequence(erase_display);
    std::fflush(stdout);
}

void set_cursor(int row, int column) {
    if (!terminal_state.output_is_terminal) return;
    std::printf(cursor_position_format, row + 1, column + 1);
    std::fflush(stdout);
}

void print_text_args(const char* format, va_list args) {
    std::vprintf(format, args);
    if (terminal_state.output_is_terminal) std::fflush(stdout);
}

void print_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_text_args(format, args);
    va_end(args);
}

void move_to_next_row() {
    if (!terminal_state.output_is_terminal) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void set_ending_notice(ScreenPlace place, const char* text) {
    char placement[32] = {};
    if (isatty(STDOUT_FILENO) == 1)
        std::snprintf(placement, sizeof placement, cursor_position_format, place.row + 1,
                      place.column + 1);
    set_ending_notice_text(STDOUT_FILENO, placement, text);
}
