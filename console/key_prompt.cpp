#include "console/key_prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals a user or the system sends to a program waiting at a prompt.
// While the line is read, their handlers only note the signal, so that the
// read ends and the terminal's echo is back before the signal takes effect.
constexpr int prompt_signals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT, SIGTERM,
                                  SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2};
constexpr std::size_t prompt_signal_count = sizeof prompt_signals / sizeof prompt_signals[0];

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int signal_number) {
    noted_signal = signal_number;
}

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

// Reads up to the line feed; stops early when a noted signal cuts the read.
void read_hidden(int fd, char* buffer, std::size_t capacity, PromptResult& result) {
    for (;;) {
        char byte = 0;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            if (noted_signal != 0) return;
            continue;
        }
        if (got <= 0 || byte == '\n') return;
        if (result.size < capacity) buffer[result.size++] = byte;
    }
}

bool is_stop_signal(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// One asking; true in stopped when a stop signal cut it short and the
// process has been continued since.
PromptResult ask_once(const char* prompt, char* buffer, std::size_t capacity, bool& stopped) {
    PromptResult result;
    stopped = false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios original;
    if (fd < 0 || tcgetattr(fd, &original) != 0) {
        result.no_terminal = true;
        result.system_error = errno;
        if (fd >= 0) close(fd);
        return result;
    }

    struct sigaction previous[prompt_signal_count];
    struct sigaction noting = {};
    noting.sa_handler = note_signal;
    sigemptyset(&noting.sa_mask);
    noted_signal = 0;
    for (std::size_t i = 0; i < prompt_signal_count; ++i)
        sigaction(prompt_signals[i], &noting, &previous[i]);

    termios hidden = original;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    hidden.c_lflag |= ICANON | ISIG;
    write_all(fd, prompt, std::strlen(prompt));
    tcsetattr(fd, TCSAFLUSH, &hidden);
    read_hidden(fd, buffer, capacity, result);
    tcsetattr(fd, TCSAFLUSH, &original);
    write_all(fd, "\n", 1);
    close(fd);

    for (std::size_t i = 0; i < prompt_signal_count; ++i)
        sigaction(prompt_signals[i], &previous[i], nullptr);
    // The terminal is back as it was: now the signal may do what it does.
    int signal_number = noted_signal;
    if (signal_number != 0) {
        raise(signal_number);
        stopped = is_stop_signal(signal_number);
    }
    return result;
}

}  // namespace

PromptResult ask_hidden_line(const char* prompt, char* buffer, std::size_t capacity) {
    for (;;) {
        bool stopped = false;
        PromptResult result = ask_once(prompt, buffer, capacity, stopped);
        // Stopped and continued: the line is asked afresh, as a whole.
        if (!stopped) return result;
        explicit_bzero(buffer, capacity);
    }
}
