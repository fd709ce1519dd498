#pragma once
// Tracing the program with strace: whether it can be traced here, the skip
// of the tests that need it, and the traced program among strace's children.

#include <gtest/gtest.h>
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
