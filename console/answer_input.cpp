#include "console/answer_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console/line_editor.h"
#include "console/line_reader.h"
#include "console/terminal_state.h"
#include "process/register_traces.h"
#include "process/secrets.h"
#include "process/write_all.h"

namespace {

LineReader answer_reader;  // standard input, from which every answer and key is read

bool console_buffers_registered = false;

// The key line: the terminal's line editing, without its echo. The program
// writes the line end itself, as it cannot tell which bytes the terminal
// took in before this mode.
termios hidden_line_mode() {
    termios mode = terminal_state.original;
    mode.c_lflag |= ICANON | ISIG;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    return mode;
}

// From the first question to the exit, but for the key line: keys are
// neither echoed by the terminal nor held back until Enter. The program
// edits and echoes the answers itself, so that a line typed ahead (a paste
// of all the answers, say) is shown or hidden as its own question says, and
// a key pressed during the run is waiting for the final prompt.
termios quiet_mode() {
    termios mode = terminal_state.original;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    mode.c_lflag |= ISIG;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Bytes read from the terminal and not yet edited into a line: typed ahead
// of their question. May hold a key.
struct TypedAhead {
    unsigned char bytes[line_reader_buffer_size] = {};
    std::size_t start = 0;
    std::size_t end = 0;
    bool ended = false;  // the terminal gave an end of input or an error
    // The bytes came from the terminal's own line editing (the key line):
    // already edited, they are taken as they are.
    bool edited = false;
};

TypedAhead typed_ahead;
int echo_fd = -1;  // where the program echoes the answers: the input's terminal

// The terminal the answers are typed at, for writing: standard input itself
// when it is open for writing, else standard output when it is the same
// terminal, else the terminal opened again by name.
int find_echo_descriptor() {
    int access = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
    if (access == O_RDWR || access == O_WRONLY) return STDIN_FILENO;
    struct stat input = {};
    struct stat output = {};
    if (isatty(STDOUT_FILENO) == 1 && fstat(STDIN_FILENO, &input) == 0 &&
        fstat(STDOUT_FILENO, &output) == 0 && input.st_rdev == output.st_rdev)
        return STDOUT_FILENO;
    const char* name = ttyname(STDIN_FILENO);
    return name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
}

// The echo of one line, written in pieces.
struct EchoText {
    char text[256] = {};
    std::size_t length = 0;
};

void flush_echo(EchoText& echo) {
    if (echo_fd >= 0) write_all(echo_fd, echo.text, echo.length);
    echo.length = 0;
}

void put_echo(EchoText& echo, const char* text, std::size_t length) {
    if (echo.length + length > sizeof echo.text) flush_echo(echo);
    std::memcpy(echo.text + echo.length, text, length);
    echo.length += length;
}

// The next typed byte, from what was typed ahead or else from the terminal
// (after the echo so far is shown); -1 once the terminal's input has ended.
int next_typed_byte(EchoText& echo, bool line_mode) {
    if (typed_ahead.start == typed_ahead.end) {
        if (typed_ahead.ended) return -1;
        flush_echo(echo);
        typed_ahead.edited = line_mode;
        explicit_bzero(typed_ahead.bytes, typed_ahead.end);
        typed_ahead.start = 0;
        typed_ahead.end = 0;
        ssize_t got;
        while ((got = read(STDIN_FILENO, typed_ahead.bytes, sizeof typed_ahead.bytes)) < 0 &&
               errno == EINTR) {
        }
        if (got <= 0) {
            typed_ahead.ended = true;
            return -1;
        }
        typed_ahead.end = static_cast<std::size_t>(got);
    }
    return typed_ahead.bytes[typed_ahead.start++];
}

EditKeys edit_keys() {
    EditKeys keys;
    keys.erase = terminal_state.original.c_cc[VERASE];
    keys.kill = terminal_state.original.c_cc[VKILL];
    keys.word_erase = terminal_state.original.c_cc[VWERASE];
    keys.literal_next = terminal_state.original.c_cc[VLNEXT];
    keys.end_of_file = terminal_state.original.c_cc[VEOF];
    // Only with IEXTEN does the terminal know word erase and literal next.
    if ((terminal_state.original.c_lflag & IEXTEN) == 0) keys.word_erase = keys.literal_next = 0;
    keys.utf8 = (terminal_state.original.c_iflag & IUTF8) != 0;
    keys.echo_controls = (terminal_state.original.c_lflag & ECHOCTL) != 0;
    // The terminal's own input modes, for a carriage return that came in
    // while another program had them off (a paste behind the command).
    tcflag_t input_modes = terminal_state.original.c_iflag;
    keys.carriage_return_dropped = (input_modes & IGNCR) != 0;
    keys.carriage_return_ends_line = (input_modes & ICRNL) != 0;
    return keys;
}

// Edits the next typed line into the answer reader's buffer, where the line
// reader's rules then take it as its next input, echoing a shown line as it
// is typed. The key line (hidden) is read with the terminal's own editing
// once nothing typed ahead is left, as it was always read.
void edit_next_line(Echo echo) {
    LineReader& reader = answer_reader;
    explicit_bzero(reader.buffer, reader.end);
    reader.start = 0;
    reader.end = 0;
    LineEdit edit;
    edit.text = reader.buffer;
    edit.capacity = sizeof reader.buffer;
    const EditKeys keys = edit_keys();
    EchoText shown;
    if (echo == Echo::shown) set_terminal_mode(quiet_mode());
    for (;;) {
        bool line_mode = echo == Echo::hidden && typed_ahead.start == typed_ahead.end;
        if (line_mode) set_terminal_mode(hidden_line_mode());
        int byte = next_typed_byte(shown, line_mode);
        if (byte < 0) {
            // The input ended within the line: the line as it stands is the last.
            if (edit.length == 0) reader.ended = true;
            if (edit.length > 0) edit.text[edit.length++] = '\n';
            break;
        }
        // Edited once already, a byte of the terminal's line is kept as typed.
        if (typed_ahead.edited && byte != '\n') edit.literal = true;
        EditEffect effect = edit_line(edit, static_cast<unsigned char>(byte), keys);
        if (effect.step == EditStep::input_ended) {
            reader.ended = true;
            break;
        }
        if (effect.step == EditStep::line_ended) {
            put_echo(shown, "\n", 1);
            break;
        }
        if (echo == Echo::hidden) continue;
        for (std::size_t i = 0; i < effect.rubbed_out; ++i) put_echo(shown, "\b \b", 3);
        put_echo(shown, effect.echo, effect.echo_length);
    }
    flush_echo(shown);
    reader.end = edit.length;
}

}  // namespace

void start_answer_input() {
    // The buffer outlives every run of the process, so it is named once.
    if (!console_buffers_registered) {
        register_secret(answer_reader.buffer, sizeof answer_reader.buffer);
        register_secret(typed_ahead.bytes, sizeof typed_ahead.bytes);
        console_buffers_registered = true;
    }
    answer_reader = LineReader{};
    answer_reader.fd = STDIN_FILENO;
    typed_ahead = TypedAhead{};
    // The terminal echoes nothing from the first question on: an answer
    // typed ahead is shown only once its question reads it, and a key never.
    if (terminal_state.input_is_terminal) {
        if (echo_fd < 0) echo_fd = find_echo_descriptor();
        set_terminal_mode(quiet_mode());
    }
}

bool read_answer_line(char* field, std::size_t capacity, Echo echo) {
    std::fflush(stdout);
    if (terminal_state.input_is_terminal && !answer_reader.ended) edit_next_line(echo);
    bool whole = read_line(answer_reader, field, capacity);
    if (echo == Echo::hidden) {
        forget_consumed(answer_reader);
        explicit_bzero(typed_ahead.bytes, typed_ahead.start);
    }
    if (terminal_state.input_is_terminal && echo == Echo::hidden) set_terminal_mode(quiet_mode());
    // The key line went through the editor and the copies of the buffers.
    if (echo == Echo::hidden) clear_register_traces();
    return whole;
}

bool input_is_terminal() {
    return terminal_state.input_is_terminal;
}

bool wait_for_key() {
    std::fflush(stdout);
    if (!terminal_state.input_is_terminal || buffered_bytes(answer_reader) > 0)
        return read_byte(answer_reader) >= 0;
    set_terminal_mode(quiet_mode());
    if (typed_ahead.start < typed_ahead.end) {
        // Typed ahead with the answers: its first byte is the key.
        explicit_bzero(typed_ahead.bytes, typed_ahead.end);
        typed_ahead.start = 0;
        typed_ahead.end = 0;
    } else {
        unsigned char key = 0;
        ssize_t got;
        while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
        }
        if (got <= 0) return false;
    }
    // A key such as an arrow sends several bytes; none may reach the shell.
    termios draining = quiet_mode();
    draining.c_cc[VMIN] = 0;
    set_terminal_mode(draining);
    unsigned char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
    set_terminal_mode(quiet_mode());
    return true;
}
