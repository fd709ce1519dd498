#include "console/key_prompt.h"

#include "console/terminal_state.h"
#include "process/signal_sets.h"
#include "process/write_all.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// While the line is read, every signal that ends or stops the process only
// notes itself, so that the read ends and the terminal's echo is back before
// the signal takes effect; not the ones a fault of the program raises, which
// would only come back.
bool noted_while_asking(int signal_number) {
    switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP: return false;
    default:
        return sigismember(&handled_signals(), signal_number) == 1 || signal_number == SIGTTIN ||
               signal_number == SIGTTOU;
    }
}

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int signal_number) {
    noted_signal = signal_number;
}

// Reads up to the line feed; stops early when a noted signal cuts the read.
// True when the line was read up to its line feed.
bool read_hidden(int fd, char* buffer, std::size_t capacity, PromptResult& result) {
    for (;;) {
        char byte = 0;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            if (noted_signal != 0) return false;
            continue;
        }
        if (got <= 0) return false;
        if (byte == '\n') return true;
        if (result.size < capacity) buffer[result.size++] = byte;
    }
}

// One asking; true in stopped when a signal cut it short and the process
// is still here after it.
PromptResult ask_once(const char* terminal, const char* prompt, char* buffer, std::size_t capacity,
                      bool& stopped) {
    PromptResult result;
    stopped = false;
    int fd = open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios original;
    if (fd < 0 || tcgetattr(fd, &original) != 0) {
        result.no_terminal = true;
        result.system_error = errno;
        if (fd >= 0) close(fd);
        return result;
    }

    struct sigaction previous[NSIG];
    struct sigaction noting = {};
    noting.sa_handler = note_signal;
    sigemptyset(&noting.sa_mask);
    noted_signal = 0;
    // A signal the parent ignores stays ignored.
    bool noting_it[NSIG] = {};
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!noted_while_asking(signal_number) ||
            sigaction(signal_number, nullptr, &previous[signal_number]) != 0 ||
            ((previous[signal_number].sa_flags & SA_SIGINFO) == 0 &&
             previous[signal_number].sa_handler == SIG_IGN))
            continue;
        noting_it[signal_number] = sigaction(signal_number, &noting, nullptr) == 0;
    }

    termios hidden = original;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    hidden.c_lflag |= ICANON | ISIG;
    // Echo off before the prompt shows: whatever is typed once it shows is
    // hidden, and only what was typed (and echoed) before it is dropped.
    tcsetattr(fd, TCSAFLUSH, &hidden);
    write_all(fd, prompt, std::strlen(prompt));
    bool whole_line = read_hidden(fd, buffer, capacity, result);
    // A line read whole leaves what follows it for the next reader (another
    // kvt whose turn is next, or the shell); a line cut short is this
    // prompt's own, and goes, lest the shell take a half key as a command.
    tcsetattr(fd, whole_line ? TCSADRAIN : TCSAFLUSH, &original);
    write_all(fd, "\n", 1);
    close(fd);

    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (noting_it[signal_number]) sigaction(signal_number, &previous[signal_number], nullptr);
    // The terminal is back as it was: now the signal may do what it does.
    // Still here after it (stopped and continued, or handled), the line is
    // asked again.
    int signal_number = noted_signal;
    if (signal_number != 0) {
        raise(signal_number);
        stopped = true;
    }
    return result;
}

}  // namespace

PromptResult ask_hidden_line(const char* prompt, char* buffer, std::size_t capacity) {
    return ask_hidden_line_on("/dev/tty", prompt, buffer, capacity);
}

PromptResult ask_hidden_line_on(const char* terminal, const char* prompt, char* buffer,
                                std::size_t capacity) {
    for (;;) {
        bool stopped = false;
        PromptResult result = ask_once(terminal, prompt, buffer, capacity, stopped);
        // Stopped and continued: the line is asked afresh, as a whole.
        if (!stopped) return result;
        explicit_bzero(buffer, capacity);
    }
}
