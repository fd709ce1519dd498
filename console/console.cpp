#include "console/console.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console/line_editor.h"
#include "console/line_reader.h"
#include "console/secrets.h"
#include "console/terminal_state.h"

namespace {

// ECMA-48 control sequences.
constexpr char default_attributes[] = "\x1b[0m";
constexpr char cursor_home[] = "\x1b[H";
constexpr char erase_display[] = "\x1b[2J";
constexpr char cursor_position_format[] = "\x1b[%d;%dH";

LineReader answer_reader;  // standard input, from which every answer and key is read

// Two, so that one message can show two names.
char shown_names[2][PATH_MAX];
int next_shown_name = 0;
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

// The length of the well-formed UTF-8 character at text (1 to 4 bytes, no
// overlong form, surrogate or code point past U+10FFFF) and its code point;
// 0 for a malformed one. text ends with a zero byte, which is never part of
// a character's tail.
std::size_t utf8_character_length(const unsigned char* text, char32_t* code_point) {
    unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *code_point = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char tail = text[i];
        if (i == 1 ? tail < low || tail > high : tail < 0x80 || tail > 0xBF) return 0;
        *code_point = (*code_point << 6) | (tail & 0x3Fu);
    }
    return length;
}

// Whether the user's locale (LC_CTYPE from the environment) uses UTF-8,
// decided once. The program's own locale is put back as it was, so that no
// other text changes.
bool locale_is_utf8() {
    static const bool utf8 = [] {
        std::string saved;
        if (const char* current = std::setlocale(LC_CTYPE, nullptr)) saved = current;
        bool is_utf8 = false;
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            std::string_view codeset = nl_langinfo(CODESET);
            is_utf8 =
                codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
        }
        if (!saved.empty()) std::setlocale(LC_CTYPE, saved.c_str());
        return is_utf8;
    }();
    return utf8;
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
    const char* at = echo.text;
    std::size_t left = echo.length;
    while (left > 0 && echo_fd >= 0) {
        ssize_t done = write(echo_fd, at, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        at += done;
        left -= static_cast<std::size_t>(done);
    }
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

void put_sequence(const char* sequence) {
    std::fputs(sequence, stdout);
}

}  // namespace

void open_console() {
    // The buffer outlives every run of the process, so it is named once.
    if (!console_buffers_registered) {
        register_secret(answer_reader.buffer, sizeof answer_reader.buffer);
        register_secret(typed_ahead.bytes, sizeof typed_ahead.bytes);
        console_buffers_registered = true;
    }
    answer_reader = LineReader{};
    answer_reader.fd = STDIN_FILENO;
    typed_ahead = TypedAhead{};
    termios original = {};
    bool input_terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &original) == 0;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal_state.input_is_terminal = input_terminal;
    terminal_state.original = original;
    restore_signal_mask(previous);
    // The terminal echoes nothing from the first question on: an answer
    // typed ahead is shown only once its question reads it, and a key never.
    if (input_terminal) {
        if (echo_fd < 0) echo_fd = find_echo_descriptor();
        set_terminal_mode(quiet_mode());
    }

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

bool read_answer_line(char* field, std::size_t capacity, Echo echo) {
    std::fflush(stdout);
    if (terminal_state.input_is_terminal && !answer_reader.ended) edit_next_line(echo);
    bool whole = read_line(answer_reader, field, capacity);
    if (echo == Echo::hidden) {
        forget_consumed(answer_reader);
        explicit_bzero(typed_ahead.bytes, typed_ahead.start);
    }
    if (terminal_state.input_is_terminal && echo == Echo::hidden) set_terminal_mode(quiet_mode());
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

void move_to_next_row() {
    if (!terminal_state.output_is_terminal) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

namespace {

void put_ending_notice(const EndingNotice& notice) {
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.notice = notice;
    restore_signal_mask(previous);
}

}  // namespace

void set_ending_notice_on_error_stream(const char* text) {
    EndingNotice notice;
    notice.set = true;
    notice.fd = STDERR_FILENO;
    notice.text = text;
    notice.text_length = std::strlen(text);
    put_ending_notice(notice);
}

void set_ending_notice(ScreenPlace place, const char* text) {
    EndingNotice notice;
    notice.set = true;
    if (isatty(STDOUT_FILENO) == 1) {
        int length = std::snprintf(notice.placement, sizeof notice.placement,
                                   cursor_position_format, place.row + 1, place.column + 1);
        if (length > 0) notice.placement_length = static_cast<std::size_t>(length);
    }
    notice.text = text;
    notice.text_length = std::strlen(text);
    put_ending_notice(notice);
}

void clear_ending_notice() {
    put_ending_notice(EndingNotice{});
}

std::string name_for_terminal(const char* name) {
    std::string shown(std::strlen(name) + 1, '\0');
    shown.resize(safe_name_copy(name, shown.data(), shown.size(), locale_is_utf8()));
    return shown;
}

std::size_t safe_name_copy(const char* name, char* out, std::size_t capacity, bool utf8) {
    if (capacity == 0) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
    std::size_t length = 0;
    std::size_t at = 0;
    while (bytes[at] != '\0' && length + 1 < capacity) {
        unsigned char byte = bytes[at];
        std::size_t taken = 1;
        bool control = byte < 0x20 || byte == 0x7F;
        if (byte >= 0x80 && !utf8) {
            control = byte <= 0x9F;
        } else if (byte >= 0x80) {
            char32_t code_point = 0;
            taken = utf8_character_length(bytes + at, &code_point);
            control = taken == 0 || (code_point >= 0x80 && code_point <= 0x9F);
            if (taken == 0) taken = 1;
        }
        if (control) {
            out[length++] = '?';
        } else {
            if (length + taken >= capacity) break;
            std::memcpy(out + length, bytes + at, taken);
            length += taken;
        }
        at += taken;
    }
    out[length] = '\0';
    return length;
}

const char* shown_name(const char* name) {
    if (isatty(STDOUT_FILENO) != 1) return name;
    char* shown = shown_names[next_shown_name];
    next_shown_name = (next_shown_name + 1) % 2;
    safe_name_copy(name, shown, PATH_MAX, locale_is_utf8());
    return shown;
}
