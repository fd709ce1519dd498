/*
 * Sends texts and placements to standard output in one of three ways, chosen from the flags in
 * terminal_state: control sequences on a terminal that places the cursor, line ends and carriage
 * returns on one that does not, and bare texts when the output is no terminal. open_console sets
 * those flags, so it comes before the drawing calls; check_console asks the system itself and can
 * run earlier. The plain-line way remembers in one shared record how the last text ended, which
 * decides what the next placement writes.
 */
#include "console/screen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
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

// Where the texts stand on a terminal that cannot place the cursor: whether
// the cursor is at the start of a line, and the row last placed on.
struct PlainLines {
    bool at_line_start = true;
    // -1 stands for no row, so it never equals a row on the screen.
    int placed_row = -1;
};
PlainLines plain;

bool places_cursor() {
    return terminal_state.output_is_terminal && !terminal_state.plain_lines;
}

// A placement, as plain lines: a new line for another row, back to the
// line's start for the same row (a percentage drawn again), nothing where a
// line has just begun.
void place_plainly(int row) {
    // After set_cursor(5, 10) and "10%", another placement on row 5 writes "\r" and the next
    // percentage overwrites the first; a placement on row 8 writes "\n" instead.
    if (!plain.at_line_start) std::fputs(row == plain.placed_row ? "\r" : "\n", stdout);
    plain.at_line_start = true;
    plain.placed_row = row;
    std::fflush(stdout);
}

void print_plainly(const char* format, va_list args) {
    va_list counting;
    // The text is formatted twice, once to measure and once to write, and a va_list cannot be
    // reused after the first pass, so the measuring works on a copy.
    va_copy(counting, args);
    int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length <= 0) return;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    // Drops the terminating zero that vsnprintf needed room for, so that back() below is the
    // text's last character.
    text.pop_back();
    std::fputs(text.c_str(), stdout);
    plain.at_line_start = text.back() == '\n';
    // A line end anywhere in the text has left the placed row, so a carriage return could no
    // longer reach it; forgetting the row makes a later placement on it begin a new line.
    if (text.find('\n') != std::string::npos) plain.placed_row = -1;
    std::fflush(stdout);
}

}  // namespace

bool terminal_places_nothing() {
    const char* term = std::getenv("TERM");
    return !term || !*term || std::strcmp(term, "dumb") == 0 || std::strcmp(term, "unknown") == 0;
}

ConsoleCheck check_console() {
    ConsoleCheck check;
    bool input_terminal = isatty(STDIN_FILENO) == 1;
    bool output_terminal = isatty(STDOUT_FILENO) == 1;
    // Only typed answers need visible questions, so input from a pipe with redirected output
    // passes.
    if (input_terminal && !output_terminal) {
        check.unfit = ConsoleUnfit::OutputNotTerminal;
        return check;
    }
    winsize size = {};
    // A size the terminal does not tell (0 x 0) is taken to fit.
    if (!output_terminal || terminal_places_nothing() ||
        ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return check;
    check.rows = size.ws_row;
    check.columns = size.ws_col;
    // One short dimension is enough: 24 rows by 80 columns is too small, 25 by 80 fits.
    if (check.rows < screen_rows || check.columns < screen_columns)
        check.unfit = ConsoleUnfit::TooSmall;
    return check;
}

void open_console() {
    termios original = {};
    // Input counts as a terminal only if its modes could be saved, since without them there would
    // be nothing to restore.
    bool input_terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &original) == 0;
    sigset_t previous;
    // Signals are held off while the fields change, so that a handler cannot find the flags set
    // and the saved modes not yet stored.
    block_handled_signals(&previous);
    terminal_state.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal_state.plain_lines = terminal_places_nothing();
    terminal_state.input_is_terminal = input_terminal;
    terminal_state.original = original;
    restore_signal_mask(previous);
    // The hooks are in place before the frame is set below, so that a process ending after that
    // point can still undo it.
    hand_terminal_to_the_guard();
    start_answer_input();

    if (places_cursor()) {
        // set_frame writes to the descriptor directly, past stdio's buffer; text still waiting
        // there would otherwise come out after the frame.
        std::fflush(stdout);
        set_frame();
    }
}

void clear_screen() {
    if (terminal_state.output_is_terminal && terminal_state.plain_lines) place_plainly(-1);
    if (!places_cursor()) return;
    put_sequence(default_attributes);
    // Erasing the display does not move the cursor, so it is sent home separately.
    put_sequence(cursor_home);
    put_sequence(erase_display);
    std::fflush(stdout);
}

void set_cursor(int row, int column) {
    if (terminal_state.output_is_terminal && terminal_state.plain_lines) place_plainly(row);
    if (!places_cursor()) return;
    // Rows and columns count from 0 here but from 1 in the sequence: (24, 0) is sent as 25;1.
    std::printf(cursor_position_format, row + 1, column + 1);
    std::fflush(stdout);
}

void print_text_args(const char* format, va_list args) {
    if (terminal_state.output_is_terminal && terminal_state.plain_lines) {
        print_plainly(format, args);
        return;
    }
    std::vprintf(format, args);
    if (terminal_state.output_is_terminal) std::fflush(stdout);
}

void print_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_text_args(format, args);
    va_end(args);
}

void end_answer_row() {
    if (!terminal_state.output_is_terminal || !terminal_state.plain_lines) return;
    // A typed answer's echo has already ended the row, so only the record is updated; a piped
    // answer has no echo, and the question's line is still open.
    if (!terminal_state.input_is_terminal && !plain.at_line_start) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    plain.at_line_start = true;
    plain.placed_row = -1;
}

void move_to_next_row() {
    if (!terminal_state.output_is_terminal) return;
    plain.at_line_start = true;
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void set_ending_notice(ScreenPlace place, const char* text) {
    // Formatted now because snprintf is not async-signal-safe and must not run in a handler. It
    // stays empty where the cursor cannot be placed, leaving the text alone.
    char placement[32] = {};
    if (isatty(STDOUT_FILENO) == 1 && !terminal_places_nothing())
        std::snprintf(placement, sizeof placement, cursor_position_format, place.row + 1,
                      place.column + 1);
    set_ending_notice_text(STDOUT_FILENO, placement, text);
}
