/*
 * Builds the two signal sets once and lends them out by reference: the signals that end the
 * process, and those plus SIGTSTP, which callers block while they change what a handler reads.
 */
#include "process/signal_sets.h"

namespace {

// Besides the real-time ones.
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
    // In glibc SIGRTMIN and SIGRTMAX are function calls, not constants, so these signals cannot
    // stand in the constexpr array.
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

// Puts back the saved mask and does not simply unblock the set, so signals that were already
// blocked before block_handled_signals stay blocked.
void restore_signal_mask(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}
