#pragma once
// What a run tells as it goes, to the face that drives it: the work reports,
// the face's printer shows. Each event has a default that shows nothing.

#include "cipher/run_types.h"
#include "core/faults.h"
#include "core/run_state.h"
#include "core/wipe.h"

class RunReporter {
public:
    virtual ~RunReporter() = default;
    // The files are open and the key is made: the run's first byte is next.
    virtual void run_starting(const RunRequest&) {}
    // The per-byte callback of the run's progress (done of total).
    virtual OnByte run_progress() {
        return {};
    }
    virtual void run_ended() {}
    // A fault that ends the run before the input's fate.
    virtual void run_fault(const Fault&, const RunResult&) {}
    // The output is checked (and a new output committed): the counts, the
    // verdict, and whether the input is to be kept, in result.
    virtual void output_checked(const RunResult&) {}
    // The input's fate is next: asked to be wiped or not.
    virtual void fate_starting(const RunResult&) {}
    // The wipe's own watch: its start, every byte, its end before the unlink.
    virtual WipeWatch wipe_watch() {
        return {};
    }
    virtual void fate_settled(const RunResult&) {}
};
