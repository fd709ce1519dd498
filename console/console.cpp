#include "console/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "console/line_reader.h"

namespace {

// ECMA-48 control sequences.
constexpr char default_attributes[] = "\x1b[0m";
constexpr char cursor_home[] = "\x1b[H";
constexpr char erase_display[] = "\x1b[2J";
constexpr char cursor_position_format[] = "\x1b[%d;%dH";

// Save cursor, scrolling region rows 1 to 25 (or the whole screen), restore
// cursor: setting a scrolling region homes the cursor on most terminals.
// clang-format off
constexpr char enter_frame[] = "\x1b" "7" "\x1b[1;25r" "\x1b" "8";
constexpr char leave_frame[] = "\x1b" "7" "\x1b[r" "\x1b" "8";
// clang-format on

// Everything the signal handlers need is in here, written only with the
// handled signals blocked, so a handler never sees it half changed.
struct Terminal {
    bool output_is_terminal = false;
    bool input_is_terminal = false;
    bool frame_set = false;
    bool modes_changed = false;
    termios original = {};
    termios current = {};
};

Terminal terminal;
LineReader input;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t done = write(STDOUT_FILENO, text, length);
        if (done <= 0) return;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

// Async-signal-safe: only write(2) and tcsetattr(3).
void give_terminal_back() {
    if (terminal.frame_set) write_all(leave_frame, sizeof leave_frame - 1);
    if (terminal.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.original);
}

void take_terminal_again() {
    if (terminal.frame_set) write_all(enter_frame, sizeof enter_frame - 1);
    if (terminal.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.current);
}

void block_handled_signals(sigset_t* previous) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : ending_signals) sigaddset(&set, signal_number);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_BLOCK, &set, previous);
}

void set_terminal_mode(const termios& mode) {
    if (!terminal.input_is_terminal) return;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal.current = mode;
    terminal.modes_changed = true;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.current);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The terminal's own line editing, with echo.
termios line_mode() {
    termios mode = terminal.original;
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
    termios mode = terminal.original;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    mode.c_lflag |= ISIG;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

extern "C" void on_ending_signal(int signal_number) {
    give_terminal_back();
    // The handler was installed with SA_RESETHAND: the default action
    // follows as soon as the handler returns and the signal is unblocked.
    raise(signal_number);
}

extern "C" void on_stop_signal(int) {
    int saved_errno = errno;
    give_terminal_back();
    struct sigaction handled = {};
    struct sigaction stop_now = {};
    stop_now.sa_handler = SIG_DFL;
    sigemptyset(&stop_now.sa_mask);
    sigaction(SIGTSTP, &stop_now, &handled);
    raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here until fg
    sigaction(SIGTSTP, &handled, nullptr);
    take_terminal_again();
    errno = saved_errno;
}

void install_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction previous = {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) return;  // keep what the parent chose
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int other : ending_signals) sigaddset(&action.sa_mask, other);
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaction(signal_number, &action, nullptr);
}

void restore_at_exit() {
    std::fflush(stdout);
    sigset_t previous;
    block_handled_signals(&previous);
    give_terminal_back();
    terminal.frame_set = false;
    terminal.modes_changed = false;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void put_sequence(const char* sequence) {
    std::fputs(sequence, stdout);
}

}  // namespace

void open_console() {
    input = LineReader{};
    input.fd = STDIN_FILENO;
    terminal.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal.input_is_terminal =
        isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &terminal.original) == 0;
    if (!terminal.output_is_terminal && !terminal.input_is_terminal) return;

    std::atexit(restore_at_exit);
    for (int signal_number : ending_signals)
        install_handler(signal_number, on_ending_signal, static_cast<int>(SA_RESETHAND));
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);

    if (terminal.output_is_terminal) {
        std::fflush(stdout);
        sigset_t previous;
        block_handled_signals(&previous);
        write_all(enter_frame, sizeof enter_frame - 1);
        terminal.frame_set = true;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
}

void clear_screen() {
    if (!terminal.output_is_terminal) return;
    put_sequence(default_attributes);
    put_sequence(cursor_home);
    put_sequence(erase_display);
    std::fflush(stdout);
}

void set_cursor(int row, int column) {
    if (!terminal.output_is_terminal) return;
    std::printf(cursor_position_format, row + 1, column + 1);
    std::fflush(stdout);
}

void print_text_args(const char* format, va_list args) {
    std::vprintf(format, args);
    if (terminal.output_is_terminal) std::fflush(stdout);
}

void print_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_text_args(format, args);
    va_end(args);
}

void read_answer_line(char* field, std::size_t capacity, Echo echo) {
    std::fflush(stdout);
    if (terminal.input_is_terminal)
        set_terminal_mode(echo == Echo::shown ? line_mode() : hidden_line_mode());
    read_line(input, field, capacity);
    if (terminal.input_is_terminal && echo == Echo::hidden) set_terminal_mode(quiet_mode());
}

void wait_for_key() {
    std::fflush(stdout);
    if (!terminal.input_is_terminal || buffered_bytes(input) > 0) {
        read_byte(input);
        return;
    }
    set_terminal_mode(quiet_mode());
    unsigned char key = 0;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    // A key such as an arrow sends several bytes; none may reach the shell.
    termios draining = quiet_mode();
    draining.c_cc[VMIN] = 0;
    set_terminal_mode(draining);
    unsigned char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
    set_terminal_mode(quiet_mode());
}
