#pragma once
// What becomes of the input file once both files are closed: retained, or
// overwritten in place with 0xFF, synced and deleted.

#include <cstdint>
#include <cstdio>

#include "cipher/file_run.h"
#include "frontend/answers.h"

void dispose_input_file(const Answers& answers, const RunCounters& counters);
