#include "console/terminal_turn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "process/write_all.h"

namespace {

// The device number of the controlling terminal itself; 0 when there is none.
dev_t controlling_terminal_device() {
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    unsigned int device = 0;
    bool known = ioctl(fd, TIOCGDEV, &device) == 0;
    close(fd);
    return known ? static_cast<dev_t>(device) : 0;
}

// The node at path, opened, when it is the character device device.
int open_node_of(const char* path, dev_t device) {
    if (!path) return -1;
    for (int access : {O_RDONLY, O_WRONLY}) {
        int fd = open(path, access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat status;
        if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device)
            return fd;
        close(fd);
        return -1;
    }
    return -1;
}

// The terminal's device node: the name a standard stream has for it, or the
// name the kernel gives a pseudo-terminal or a virtual console of that number.
int open_terminal_node(dev_t device) {
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status;
        if (fstat(stream, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != device)
            continue;
        char name[256];
        if (ttyname_r(stream, name, sizeof name) != 0) continue;
        int fd = open_node_of(name, device);
        if (fd >= 0) return fd;
    }
    unsigned int major_number = major(device), minor_number = minor(device);
    char name[64] = {};
    if (major_number >= 136 && major_number <= 143)
        std::snprintf(name, sizeof name, "/dev/pts/%u", (major_number - 136) * 256 + minor_number);
    else if (major_number == 4 && minor_number < 64)
        std::snprintf(name, sizeof name, "/dev/tty%u", minor_number);
    return name[0] ? open_node_of(name, device) : -1;
}

int open_controlling_terminal_node() {
    dev_t device = controlling_terminal_device();
    return device == 0 ? -1 : open_terminal_node(device);
}

}  // namespace

TerminalTurn take_terminal_turn() {
    TerminalTurn turn;
    turn.lock_fd = open_controlling_terminal_node();
    if (turn.lock_fd < 0) return turn;
    // A signal that ends the process ends the wait too; one that is handled
    // and returns lets it go on.
    while (flock(turn.lock_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(turn.lock_fd);
        turn.lock_fd = -1;
        break;
    }
    return turn;
}

void end_terminal_turn(TerminalTurn& turn) {
    if (turn.lock_fd < 0) return;
    close(turn.lock_fd);  // the lock goes with the last descriptor of its file
    turn.lock_fd = -1;
}

bool take_terminal_turn_now(TerminalTurn& turn) {
    if (turn.lock_fd == -1) turn.lock_fd = open_controlling_terminal_node();
    if (turn.lock_fd < 0) {
        turn.lock_fd = -2;  // none to lock: not looked for again
        return true;
    }
    return flock(turn.lock_fd, LOCK_EX | LOCK_NB) == 0;
}

void pass_terminal_turn(const TerminalTurn& turn) {
    if (turn.lock_fd >= 0) flock(turn.lock_fd, LOCK_UN);
}

void tell_terminal(const char* text) {
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    write_all(fd, text, std::strlen(text));
    close(fd);
}
