#include "process/process_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process/ending_cleanup.h"
#include "process/secrets.h"
#include "process/signal_sets.h"

namespace {

bool process_guarded = false;

// Written only with the handled signals blocked.
TerminalHooks terminal_hooks;

void give_terminal_back() {
    if (terminal_hooks.give_back) terminal_hooks.give_back();
}

void take_terminal_again() {
    if (terminal_hooks.take_again) terminal_hooks.take_again();
}

void release_terminal() {
    if (terminal_hooks.release) terminal_hooks.release();
}

extern "C" void on_ending_signal(int signal_number) {
    clear_secrets();
    run_ending_cleanup();
    write_ending_notice();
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

// Continued in front (fg), after a stop of any kind (Ctrl-Z, or a read from
// the background): the program's modes and frame again. Continued in the
// background (bg), nothing, until it is brought to the front.
extern "C" void on_continue_signal(int) {
    int saved_errno = errno;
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
    action.sa_mask = handled_signals();
    // A handler's tcsetattr from the background must not stop the process
    // in the middle of its ending.
    sigaddset(&action.sa_mask, SIGTTOU);
    sigaction(signal_number, &action, nullptr);
}

void clear_at_exit() {
    clear_secrets();
    run_ending_cleanup();
    std::fflush(stdout);
    release_terminal();
}

// A file opened later must never become standard input, output or error,
// where the questions and the report would be written into it.
bool closed_at_start[3] = {false, false, false};

void open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closed_at_start[fd] = true;
            open("/dev/null", O_RDWR);
        }
    }
}

// No core file, and no other process of the same user reading this one's
// memory, while it holds the key.
void keep_memory_private() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

void install_signal_handlers() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&ending_signals(), signal_number) == 1)
            install_handler(signal_number, on_ending_signal, static_cast<int>(SA_RESETHAND));
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);
    install_handler(SIGCONT, on_continue_signal, SA_RESTART);

    struct sigaction previous = {};
    if (sigaction(SIGXFSZ, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void set_terminal_hooks(const TerminalHooks& hooks) {
    sigset_t previous;
    block_handled_signals(&previous);
    terminal_hooks = hooks;
    restore_signal_mask(previous);
}

bool standard_descriptor_was_closed(int fd) {
    return fd >= STDIN_FILENO && fd <= STDERR_FILENO && closed_at_start[fd];
}

void guard_process() {
    if (process_guarded) return;
    process_guarded = true;
    open_missing_standard_descriptors();
    keep_memory_private();
    std::atexit(clear_at_exit);
    install_signal_handlers();
}
