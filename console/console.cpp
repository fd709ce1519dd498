#include "console/console.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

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

// The terminal's own line editing, with echo.
termios line_mode() {
    termios mode = terminal_state.original;
    mode.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG;
    return mode;
}

// Line editing without echo; the Enter still moves to the next row.
termios hidden_line_mode() {
    termios mode = line_mode();
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    mode.c_lflag |= ECHONL;
    return mode;
}

// Between the answers and the exit: keys are neither echoed nor held back
// until Enter, so a key pressed during the run is waiting for the final prompt.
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

void put_sequence(const char* sequence) {
    std::fputs(sequence, stdout);
}

}  // namespace

void open_console() {
    // The buffer outlives every run of the process, so it is named once.
    if (!console_buffers_registered) {
        register_secret(answer_reader.buffer, sizeof answer_reader.buffer);
        console_buffers_registered = true;
    }
    answer_reader = LineReader{};
    answer_reader.fd = STDIN_FILENO;
    termios original = {};
    bool input_terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &original) == 0;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal_state.input_is_terminal = input_terminal;
    terminal_state.original = original;
    restore_signal_mask(previous);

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
    if (terminal_state.input_is_terminal)
        set_terminal_mode(echo == Echo::shown ? line_mode() : hidden_line_mode());
    bool whole = read_line(answer_reader, field, capacity);
    if (echo == Echo::hidden) forget_consumed(answer_reader);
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
    unsigned char key = 0;
    ssize_t got;
    while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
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
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.notice = notice;
    restore_signal_mask(previous);
}

void clear_ending_notice() {
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.notice = EndingNotice{};
    restore_signal_mask(previous);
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
