#pragma once
// The run screen, the percentage lines of the run and of the wipe, and the
// report after the run.

#include <cstdint>
#include <cstdio>

#include "cipher/file_run.h"
#include "console/screen_map.h"
#include "frontend/answers.h"
#include "frontend/run_files.h"

struct ProgressLine {
    ScreenPlace place;
    std::int64_t last_percent = 0;  // last whole percentage shown; 0 before any
    std::uint64_t next_count = 0;   // the count at which the percentage next rises
};

// Writes "N%    count" at the line's place whenever the whole percentage
// done * 100 / total rises; costs one comparison otherwise. redraw_progress
// does the work once the count has reached line.next_count.
void redraw_progress(ProgressLine& line, std::uint64_t done, std::uint64_t total);
inline void show_progress(ProgressLine& line, std::uint64_t done, std::uint64_t total) {
    if (done >= line.next_count) redraw_progress(line, done, total);
}

// show_progress as the file run's per-byte callback; context is a ProgressLine.
void show_progress_on_byte(void* context, std::uint64_t done, std::uint64_t total);

void show_run_screen(const Answers& answers);

// Flushes and syncs the output and reports the counts, then checks that the
// output holds the whole input on storage: a failed read, a length that
// differs from the one measured (or of a regular input, could not be
// measured), or an output not on the disk retains the input with an Error 8;
// an output that is not a regular file cannot be synced, and retains it with
// a notice. Closes the input stream; the output stays open for the wipe's
// checks, and its synced status is kept in files.output_status.
void show_report(Answers& answers, const RunCounters& counters, std::uint64_t updates,
                 bool read_failed, RunFiles& files);
