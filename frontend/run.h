#pragma once
// One run's whole state, in one record passed explicitly: what was asked,
// the working key, the counters, the two files and the run's percentage
// line. Every run starts from a fresh record, so nothing of one run is left
// over in the next.

#include "cipher/running_key.h"
#include "frontend/answers.h"
#include "frontend/run_display.h"
#include "frontend/run_files.h"

struct Run {
    Answers answers;
    RunningKey running_key;
    RunCounters counters;
    RunFiles files;
    ProgressLine progress{run_progress_place, 0, 0};
    KeyFacts key_facts;  // what the report tells of the key once it is cleared
};
