#include "console/terminal_state.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "console/screen_map.h"

TerminalState terminal_state;

namespace {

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

struct SignalSets {
    sigset_t ending;
    sigset_t handled;
};

SignalSets make_signal_sets() {
    SignalSets sets;
    sigemptyset(&sets.ending);
    for (int signal_number : fixed_ending_signals) sigaddset(&sets.ending, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&sets.ending, signal_number);
    sets.handled = sets.ending;
    sigaddset(&sets.handled, SIGTSTP);
    return sets;
}

const SignalSets& signal_sets() {
    static const SignalSets sets = make_signal_sets();
    return sets;
}

}  // namespace

const sigset_t& ending_signals() {
    return signal_sets().ending;
}

const sigset_t& handled_signals() {
    return signal_sets().handled;
}

void block_handled_signals(sigset_t* previous) {
    sigprocmask(SIG_BLOCK, &handled_signals(), previous);
}

void restore_signal_mask(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t done = write(STDOUT_FILENO, text, length);
        if (done <= 0) return;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

void set_terminal_mode(const termios& mode) {
    if (!terminal_state.input_is_terminal) return;
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_state.current = mode;
    terminal_state.modes_changed = true;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal_state.current);
    restore_signal_mask(previous);
}

void set_frame() {
    sigset_t previous;
    block_handled_signals(&previous);
    write_all(enter_frame.text, enter_frame.length);
    terminal_state.frame_set = true;
    restore_signal_mask(previous);
}

void write_without_waiting(const char* text, std::size_t length, int fd) {
    // Standard output shares its file status flags with every process that
    // has the same open file (the shell's terminal, say): O_NONBLOCK is set
    // only for these writes and put back at once.
    int flags = fcntl(fd, F_GETFL);
    bool made_nonblocking =
        flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;  // EAGAIN included: what is left is given up
        text += done;
        length -= static_cast<std::size_t>(done);
    }
    if (made_nonblocking) fcntl(fd, F_SETFL, flags);
}

namespace {

void restart_stopped_output() {
    // Output the user stopped (Ctrl-S) would hold every write, the shell's
    // after the program's too. TCOON alone restarts only output that TCOOFF
    // stopped; after a TCOOFF of its own it restarts the user's stop as well.
    // A process in the background leaves the terminal's flow to the one in
    // front; off a terminal tcgetpgrp fails.
    if (tcgetpgrp(STDOUT_FILENO) != getpgrp()) return;
    tcflow(STDOUT_FILENO, TCOOFF);
    tcflow(STDOUT_FILENO, TCOON);
}

// The terminal's modes and input belong to the job in front: a process in
// the background (continued with bg, say) leaves them alone, and would be
// stopped by SIGTTOU if it tried.
bool in_foreground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// TCSADRAIN sets the modes after the output already queued, which could wait
// for ever on stopped output; TCSANOW sets them at once. What was typed for
// the program and not yet read (a key half typed, say) is thrown away, so
// that the shell does not take it for a command of its own.
void leave_terminal(int when) {
    if (terminal_state.frame_set) write_without_waiting(leave_frame.text, leave_frame.length);
    if (terminal_state.modes_changed && in_foreground()) {
        tcflush(STDIN_FILENO, TCIFLUSH);
        tcsetattr(STDIN_FILENO, when, &terminal_state.original);
    }
}

}  // namespace

// Async-signal-safe: only fcntl(2), write(2), tcgetpgrp(3), getpgrp(2),
// tcflow(3), tcflush(3) and tcsetattr(3), none of which waits on the
// terminal.
void give_terminal_back() {
    if (terminal_state.frame_set || terminal_state.modes_changed) restart_stopped_output();
    leave_terminal(TCSANOW);
}

void write_ending_notice() {
    const EndingNotice& notice = terminal_state.notice;
    if (!notice.set) return;
    restart_stopped_output();
    write_without_waiting(notice.placement, notice.placement_length, notice.fd);
    write_without_waiting(notice.text, notice.text_length, notice.fd);
}

void take_terminal_again() {
    // Continued in the background, the program takes the terminal again only
    // once it is brought to the front (SIGCONT again).
    if (!in_foreground()) return;
    if (terminal_state.frame_set) write_all(enter_frame.text, enter_frame.length);
    if (terminal_state.modes_changed) tcsetattr(STDIN_FILENO, TCSADRAIN, &terminal_state.current);
}

void release_terminal() {
    sigset_t previous;
    block_handled_signals(&previous);
    leave_terminal(TCSADRAIN);
    terminal_state.frame_set = false;
    terminal_state.modes_changed = false;
    restore_signal_mask(previous);
}
