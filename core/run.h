#pragma once
// One run, in the one order every face drives it: open the files, make the
// running key (clearing the typed key once it is no longer needed),
// prepare, run, check the output, commit a new output, and settle the
// input's fate. Faults come back as values in the result; the reporter is
// told of each step as it happens.

#include "core/run_reporter.h"
#include "core/run_state.h"

RunResult run_one(const RunRequest& request, TypedKey key, RunReporter& reporter);
