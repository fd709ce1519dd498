#pragma once
// Tracing the program with strace: whether it can be traced here, the skip
// of the tests that need it, and the traced program among strace's children.

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

// Whether strace can follow the program here, name its files and change its
// system calls' results (found out once, on a run of the program). An
// ordinary user cannot: the program makes itself non-dumpable before it
// reads the first answer, and from then on strace may neither read its
// memory nor see which file a descriptor stands for.
bool can_trace_program();

// Ends the test as skipped, saying why, when the faults it injects with
// strace could not reach the program.
#define KVT_SKIP_UNLESS_TRACEABLE()                                                    \
    if (can_trace_program()) {                                                         \
    } else                                                                             \
        GTEST_SKIP()                                                                   \
            << "strace cannot follow the program here (it makes itself non-dumpable, " \
               "which only root may trace past); run the tests as root to inject the fault"

// The program that the tracer (strace) runs: its child whose executable is
// the program, not the short-lived children with which strace tries out the
// kernel; -1 when there is none.
pid_t program_child(pid_t tracer);

// strace's injection that stops the traced program with SIGSTOP at the calls
// of syscall numbered by when (strace's when=, e.g. "1" or "1+2"): the call
// itself is done, and the program stops before it runs on. The stop, unlike
// a delay, lasts until the test sends SIGCONT, however slow the machine.
std::string stop_after(const std::string& syscall, const std::string& when);

// Waits until strace's record (its -o file, written with -f) tells of count
// stops of the program by SIGSTOP, that is until the program is held; true
// if it did within a minute (a deadline for a hang only). Every thread of
// the program tells of each stop.
bool wait_for_stops(const std::string& trace, std::size_t count);

// The process whose stop by SIGSTOP strace's record (written with -f, each
// line led by its process id) tells of first; -1 when none.
pid_t stopped_in_trace(const std::string& trace);

// Whether signal_number waits, not yet taken, for the process pid: sent to
// the process or to one of its threads.
bool signal_pending(pid_t pid, int signal_number);

// Does act while the program is stopped (as stop_after holds it), then lets
// it go on: once act is done, or once act waits on a lease the program
// holds, whose break the program (its lease signal pending) can act on only
// when it runs. act runs on a thread of its own meanwhile.
void act_while_stopped(pid_t program, const std::function<void()>& act);
