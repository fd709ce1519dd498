#pragma once
// The 80 x 25 text console: clearing, cursor placement, text output, answer
// lines and the single key of the final prompt.
//
// When standard output is a terminal, placements and clears are written as
// control sequences in order with the texts, and every text is flushed at
// once. Otherwise only the texts reach standard output, in order.

#include <cstdarg>
#include <cstddef>
#include <string>

#include "console/screen_map.h"

enum class Echo { shown, hidden };

// Takes over the terminal for the run: remembers its modes and confines
// scrolling to rows 0 to 24. Answers are read from standard input as it is
// now, from its current offset. The process guard (console/process_guard.h)
// gives both back however the process ends (normal exit, fatal error, or a
// terminating or stopping signal). From then on the terminal itself echoes
// nothing: read_answer_line edits and echoes a shown answer when it reads it.
void open_console();

void clear_screen();
void set_cursor(int row, int column);
inline void set_cursor(ScreenPlace place) {
    set_cursor(place.row, place.column);
}
void print_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_text_args(const char* format, va_list args);

// One line of standard input into field (at most capacity - 1 characters and
// a terminating zero). At a terminal the line is edited and echoed by the
// program (console/line_editor.h), and what was typed ahead of the question
// is read first. Echo::hidden shows none of the typed characters, only the
// line end, and leaves no copy of them in the console's buffers. False when the
// field's text is not the whole line: it was longer than the field, or held a
// zero byte (the field then holds its first part).
bool read_answer_line(char* field, std::size_t capacity, Echo echo);

// Whether the answers are typed at a terminal (standard input is one).
bool input_is_terminal();

// name as it may be written to standard output: when that is a terminal, a
// copy made by safe_name_copy in the character set of the user's locale
// (LC_CTYPE, decided at the first call), so that a name cannot move the
// cursor, clear the screen or set the window title; otherwise name itself.
// The copy holds at most PATH_MAX - 1 bytes and stays valid until the next
// call but one.
const char* shown_name(const char* name);

// Copies name into out (at most capacity - 1 bytes and a terminating zero)
// with every control character shown as '?': bytes below 0x20 and 0x7F, and
// the C1 controls, which some terminals obey as well (0x9B starts a control
// sequence). In UTF-8 (utf8) those are U+0080 to U+009F, and every byte of
// a malformed sequence is a '?' too, while other characters pass whole or,
// when they no longer fit, not at all; in an 8-bit character set they are
// the bytes 0x80 to 0x9F. Gives the length of the copy.
std::size_t safe_name_copy(const char* name, char* out, std::size_t capacity, bool utf8);

// One keypress, not echoed and not waiting for Enter; one byte when standard
// input is not a terminal. True for a key; false when standard input has
// ended instead.
bool wait_for_key();

// A text that a terminating signal leaves on the screen before the terminal
// is given back, for a step that a signal would leave half done: at place
// when standard output is a terminal, otherwise the text alone. text must
// stay valid until the notice is cleared or replaced (a string literal, say).
// The handler writes it with write(2) without waiting on the terminal.
void set_ending_notice(ScreenPlace place, const char* text);
// The same on standard error, the text alone: the command line's messages.
void set_ending_notice_on_error_stream(const char* text);
void clear_ending_notice();

// name with its control characters as '?' (safe_name_copy in the user's
// character set), for a terminal other than standard output.
std::string name_for_terminal(const char* name);

// On a terminal, moves the cursor to column 0 of the next row (scrolling on
// the bottom row), so that what the shell writes next lands below the last
// text; writes nothing when standard output is not a terminal.
void move_to_next_row();
