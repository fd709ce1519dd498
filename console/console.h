#pragma once
// The 80 x 25 text console: clearing, cursor placement, text output, answer
// lines and the single key of the final prompt.
//
// When standard output is a terminal, placements and clears are written as
// control sequences in order with the texts, and every text is flushed at
// once. Otherwise only the texts reach standard output, in order.

#include <cstdarg>
#include <cstddef>

#include "console/screen_map.h"

enum class Echo { shown, hidden };

// Takes over the terminal for the run: remembers its modes, confines scrolling
// to rows 0 to 24, and makes sure both are given back however the process
// ends (normal exit, fatal error, or a terminating or stopping signal).
// Answers are read from standard input as it is now, from its current offset.
void open_console();

void clear_screen();
void set_cursor(int row, int column);
inline void set_cursor(ScreenPlace place) {
    set_cursor(place.row, place.column);
}
void print_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_text_args(const char* format, va_list args);

// One line of standard input into field (at most capacity - 1 characters and
// a terminating zero). Echo::hidden shows none of the typed characters.
void read_answer_line(char* field, std::size_t capacity, Echo echo);

// One keypress, not echoed and not waiting for Enter; one byte when standard
// input is not a terminal. Returns at the end of input.
void wait_for_key();
