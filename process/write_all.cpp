#include "process/write_all.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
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

void restart_stopped_output() {
    // TCOON alone restarts only output that TCOOFF stopped; after a TCOOFF of
    // its own it restarts the user's stop as well. A process in the
    // background leaves the terminal's flow to the one in front; off a
    // terminal tcgetpgrp fails.
    if (tcgetpgrp(STDOUT_FILENO) != getpgrp()) return;
    tcflow(STDOUT_FILENO, TCOOFF);
    tcflow(STDOUT_FILENO, TCOON);
}
