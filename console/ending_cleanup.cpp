/*
 * Holds one path in static storage, with a flag, so that a signal handler can unlink it without
 * allocating.
 */
#include "console/ending_cleanup.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

// No handler runs in this thread between copy and flag, so none sees a half-written path.
void with_signals_blocked(void (*change)(const char*), const char* path) {
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    change(path);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool set_ending_unlink(const char* path) {
    // The terminating zero needs the last byte; on refusal an earlier path stays pending.
    if (std::strlen(path) >= sizeof pending_path) return false;
    with_signals_blocked(
        [](const char* name) {
            std::strcpy(pending_path, name);
            pending = 1;
        },
        path);
    return true;
}

void clear_ending_unlink() {
    with_signals_blocked([](const char*) { pending = 0; }, nullptr);
}

void run_ending_cleanup() {
    if (pending) unlink(pending_path);
    pending = 0;
}
