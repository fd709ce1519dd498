#include "console/console.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "console/ending_cleanup.h"
#include "console/line_reader.h"
#include "console/secrets.h"

namespace {

// ECMA-48 control sequences.
constexpr char default_attributes[] = "\x1b[0m";
constexpr char cursor_home[] = "\x1b[H";
constexpr char erase_display[] = "\x1b[2J";
constexpr char cursor_position_format[] = "\x1b[%d;%dH";

// clang-format off
constexpr char save_cursor[] = "\x1b" "7";
constexpr char restore_cursor[] = "\x1b" "8";
// clang-format on
constexpr char scrolling_region_start[] = "\x1b[";
constexpr char scrolling_region_end[] = "r";

// Save cursor, scrolling region rows 1 to rows (the whole screen for 0),
// restore cursor: setting a scrolling region homes the cursor on most
// terminals. Built at compile time, as the signal handlers write it.
struct FrameSequence {
    char text[24] = {};
    std::size_t length = 0;
};

constexpr FrameSequence frame_sequence(int rows) {
    FrameSequence sequence;
    auto put = [&sequence](const char* part) {
        while (*part) sequence.text[sequence.length++] = *part++;
    };
    put(save_cursor);
    put(scrolling_region_start);
    if (rows > 0) {
        put("1;");
        char digits[12] = {};
        int count = 0;
        for (int value = rows; value > 0; value /= 10)
            digits[count++] = static_cast<char>('0' + value % 10);
        while (count > 0) sequence.text[sequence.length++] = digits[--count];
    }
    put(scrolling_region_end);
    put(restore_cursor);
    return sequence;
}

constexpr FrameSequence enter_frame = frame_sequence(screen_rows);
constexpr FrameSequence leave_frame = frame_sequence(0);
static_assert(std::string_view(frame_sequence(25).text) ==
              "\x1b"
              "7\x1b[1;25r\x1b"
              "8");
static_assert(std::string_view(leave_frame.text) ==
              "\x1b"
              "7\x1b[r\x1b"
              "8");

// Everything the signal handlers need is in here, written only with the
// handled signals blocked, so a handler never sees it half changed.
struct TerminalState {
    bool output_is_terminal = false;
    bool input_is_terminal = false;
    bool frame_set = false;
    bool modes_changed = false;
    termios original = {};
    termios current = {};
};

TerminalState terminal;
LineReader answer_reader;  // standard input, from which every answer and key is read

// Signals whose default action ends the process and that can be caught,
// besides the real-time ones. SIGXFSZ is not among them: it is ignored, so
// that a write past the file size limit fails and is reported.
constexpr int fixed_ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t ending_signals;   // the fixed ones and SIGRTMIN to SIGRTMAX
sigset_t handled_signals;  // ending_signals and SIGTSTP
bool process_prepared = false;

// Two, so that one message can show two names.
char shown_names[2][PATH_MAX];
int next_shown_name = 0;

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
    if (terminal.frame_set) write_all(leave_frame.text, leave_frame.length);
    if (terminal.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.original);
}

void take_terminal_again() {
    if (terminal.frame_set) write_all(enter_frame.text, enter_frame.length);
    if (terminal.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal.current);
}

void block_handled_signals(sigset_t* previous) {
    sigprocmask(SIG_BLOCK, &handled_signals, previous);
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
    clear_secrets();
    run_ending_cleanup();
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

// Only a default action is replaced: a signal that the parent chose to
// ignore stays ignored, and a handler already in place (a sanitizer's) stays.
void install_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction previous = {};
    if (sigaction(signal_number, nullptr, &previous) != 0) return;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = handled_signals;
    sigaction(signal_number, &action, nullptr);
}

void clear_at_exit() {
    clear_secrets();
    run_ending_cleanup();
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

// A file opened later must never become standard input, output or error,
// where the questions and the report would be written into it.
void open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
}

// No core file, and no other process of the same user reading this one's
// memory, while it holds the key.
void keep_memory_private() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

void install_signal_handlers() {
    sigemptyset(&ending_signals);
    for (int signal_number : fixed_ending_signals) sigaddset(&ending_signals, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&ending_signals, signal_number);
    handled_signals = ending_signals;
    sigaddset(&handled_signals, SIGTSTP);

    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&ending_signals, signal_number) == 1)
            install_handler(signal_number, on_ending_signal, static_cast<int>(SA_RESETHAND));
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);

    struct sigaction previous = {};
    if (sigaction(SIGXFSZ, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

// What holds for the whole process, done once before anything is asked.
void prepare_process() {
    open_missing_standard_descriptors();
    keep_memory_private();
    register_secret(answer_reader.buffer, sizeof answer_reader.buffer);
    std::atexit(clear_at_exit);
    install_signal_handlers();
}

}  // namespace

void open_console() {
    if (!process_prepared) {
        prepare_process();
        process_prepared = true;
    }
    answer_reader = LineReader{};
    answer_reader.fd = STDIN_FILENO;
    terminal.output_is_terminal = isatty(STDOUT_FILENO) == 1;
    terminal.input_is_terminal =
        isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &terminal.original) == 0;

    if (terminal.output_is_terminal) {
        std::fflush(stdout);
        sigset_t previous;
        block_handled_signals(&previous);
        write_all(enter_frame.text, enter_frame.length);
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

bool read_answer_line(char* field, std::size_t capacity, Echo echo) {
    std::fflush(stdout);
    if (terminal.input_is_terminal)
        set_terminal_mode(echo == Echo::shown ? line_mode() : hidden_line_mode());
    bool whole = read_line(answer_reader, field, capacity);
    if (echo == Echo::hidden) forget_consumed(answer_reader);
    if (terminal.input_is_terminal && echo == Echo::hidden) set_terminal_mode(quiet_mode());
    return whole;
}

bool input_is_terminal() {
    return terminal.input_is_terminal;
}

bool wait_for_key() {
    std::fflush(stdout);
    if (!terminal.input_is_terminal || buffered_bytes(answer_reader) > 0)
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
    if (!terminal.output_is_terminal) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

const char* shown_name(const char* name) {
    if (isatty(STDOUT_FILENO) != 1) return name;
    char* shown = shown_names[next_shown_name];
    next_shown_name = (next_shown_name + 1) % 2;
    std::size_t length = 0;
    for (; name[length] != '\0' && length + 1 < PATH_MAX; ++length) {
        unsigned char byte = static_cast<unsigned char>(name[length]);
        shown[length] = byte < 0x20 || byte == 0x7F ? '?' : name[length];
    }
    shown[length] = '\0';
    return shown;
}
