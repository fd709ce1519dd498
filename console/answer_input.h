#pragma once
// The dialogue's answers, read from standard input: a line at a time, edited
// and echoed by the program at a terminal, and the single key of the final
// prompt.

#include <cstddef>

enum class Echo { shown, hidden };

// From open_console: reads from standard input as it is now, from its
// current offset; at a terminal, nothing is echoed by the terminal itself
// from now on.
void start_answer_input();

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

// One keypress, not echoed and not waiting for Enter; one byte when standard
// input is not a terminal. True for a key; false when standard input has
// ended instead.
bool wait_for_key();
