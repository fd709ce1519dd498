#pragma once
// The run screen, the percentage lines of the run and of the wipe, and the
// report after the run.

#include <cstdint>
#include <cstdio>
#include <string>

#include "cipher/file_run.h"
#include "console/screen_map.h"
#include "core/output_check.h"
#include "core/run_state.h"
#include "dialogue/answers.h"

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

// The report: the counts, the output's verdict (its doubt as an Error 8 on
// row 19, or the notice of why a deletion asked is not done: an output
// which cannot be synced, or an input that is no regular file, keeps the
// input), the output's name, the masked key and the
// contact block.
// The contact block's line that names the README: its path where it fits
// on the row and the file is there.
std::string contact_readme_line();

void show_report(const Answers& answers, const RunCounters& counters, const KeyFacts& key,
                 const OutputVerdict& verdict, KeptBecause kept);
