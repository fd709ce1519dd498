/*
 * Keeps two records for the moment the process ends, one file to unlink and one message to write,
 * each replaced by the next one set. Ordinary code changes them with signals blocked; the
 * ending-signal handler then unlinks first and writes second, while the exit handler only unlinks.
 */
#include "process/ending_cleanup.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/signal_sets.h"
#include "process/write_all.h"

namespace {

char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;
int pending_folder = AT_FDCWD;

// A text for the ending-signal handler, prepared in full beforehand; written
// only with the handled signals blocked, so that a handler never sees it
// half changed.
struct EndingNotice {
    bool set = false;
    int fd = STDOUT_FILENO;
    char placement[24] = {};
    std::size_t placement_length = 0;
    const char* text = nullptr;
    std::size_t text_length = 0;
};

EndingNotice ending_notice;

void put_ending_notice(const EndingNotice& notice) {
    sigset_t previous;
    block_handled_signals(&previous);
    ending_notice = notice;
    restore_signal_mask(previous);
}

void with_signals_blocked(void (*change)(const char*), const char* path) {
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    change(path);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool set_ending_unlink(const char* path, int folder_fd) {
    // The size counts the terminating zero: with a PATH_MAX of 4096, 4095 bytes fit and 4096 are
    // refused, which leaves an earlier file still registered.
    if (std::strlen(path) >= sizeof pending_path) return false;
    sigset_t all, previous;
    sigfillset(&all);
    // Path, folder and flag must change as one step: a handler running between them could look up
    // the new path in the old folder and remove another file.
    sigprocmask(SIG_BLOCK, &all, &previous);
    std::strcpy(pending_path, path);
    pending_folder = folder_fd;
    pending = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void clear_ending_unlink() {
    with_signals_blocked([](const char*) { pending = 0; }, nullptr);
}

void run_ending_cleanup() {
    if (pending) unlinkat(pending_folder, pending_path, 0);
    // Dropped even when unlinkat failed, so that a later call, at exit say, does not try the name
    // again.
    pending = 0;
}

void set_ending_notice_text(int fd, const char* placement, const char* text) {
    EndingNotice notice;
    notice.set = true;
    notice.fd = fd;
    std::size_t length = std::strlen(placement);
    // A placement of 24 bytes or more leaves the length at 0, so the text goes out alone and not
    // after a truncated placement.
    if (length < sizeof notice.placement) {
        std::memcpy(notice.placement, placement, length);
        notice.placement_length = length;
    }
    notice.text = text;
    notice.text_length = std::strlen(text);
    put_ending_notice(notice);
}

void set_ending_notice_on_error_stream(const char* text) {
    set_ending_notice_text(STDERR_FILENO, "", text);
}

void clear_ending_notice() {
    put_ending_notice(EndingNotice{});
}

void write_ending_notice() {
    const EndingNotice& notice = ending_notice;
    if (!notice.set) return;
    restart_stopped_output();
    write_without_waiting(notice.placement, notice.placement_length, notice.fd);
    write_without_waiting(notice.text, notice.text_length, notice.fd);
}
