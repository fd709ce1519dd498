#pragma once
// The 80 x 25 text screen: taking the terminal, clearing, cursor placement
// and text output. Every escape sequence the program writes is named in
// screen.cpp, the frame's in terminal_state.cpp.
//
// When standard output is a terminal, placements and clears are written as
// control sequences in order with the texts, and every text is flushed at
// once. Otherwise only the texts reach standard output, in order. On a
// terminal that cannot place the cursor (TERM=dumb) a placement ends the
// line the cursor stands on, or goes back to its start for another text of
// the same row: the questions and the report come as plain lines.

#include <cstdarg>

#include "console/screen_map.h"

// Takes over the terminal for the run: remembers its modes, confines
// scrolling to rows 0 to 24 and starts the answer input (answer_input.h).
// The process guard (process/process_guard.h) gives both back however the process ends (normal
// exit, fatal error, or a terminating or stopping signal). From then on the terminal itself echoes
// nothing: read_answer_line edits and echoes a shown answer when it reads it.
void open_console();

// Why the dialogue cannot be drawn where it would be, found before the
// terminal is touched.
enum class ConsoleUnfit {
    None,
    // Answers typed at a terminal, questions going elsewhere (kvt > log):
    // they would be typed blind.
    OutputNotTerminal,
    // A screen of fewer than 80 columns or 25 rows, which the screen map's
    // places would overrun.
    TooSmall,
};

struct ConsoleCheck {
    ConsoleUnfit unfit = ConsoleUnfit::None;
    int rows = 0;  // the terminal's size, for TooSmall
    int columns = 0;
};

ConsoleCheck check_console();

// A terminal that cannot place the cursor, by its TERM: unset, empty, "dumb"
// or "unknown". Its dialogue is written as plain lines, whatever its size.
bool terminal_places_nothing();

void clear_screen();
void set_cursor(int row, int column);
inline void set_cursor(ScreenPlace place) {
    set_cursor(place.row, place.column);
}
void print_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_text_args(const char* format, va_list args);

// A text that a terminating signal leaves on the screen before the terminal
// is given back, for a step that a signal would leave half done: at place
// when standard output is a terminal, otherwise the text alone. text must
// stay valid until the notice is cleared or replaced (a string literal, say).
// The handler writes it with write(2) without waiting on the terminal;
// clear_ending_notice (process/ending_cleanup.h) takes it back.
void set_ending_notice(ScreenPlace place, const char* text);

// After an answer line: on a terminal that shows plain lines, the next text
// begins a line of its own (the echo of a typed answer ended the row; an
// answer from a pipe is ended here). Writes nothing anywhere else.
void end_answer_row();

// On a terminal, moves the cursor to column 0 of the next row (scrolling on
// the bottom row), so that what the shell writes next lands below the last
// text; writes nothing when standard output is not a terminal.
void move_to_next_row();
