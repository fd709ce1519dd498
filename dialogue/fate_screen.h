#pragma once
// The input file's fate on the screen: the line that the wipe begins, its
// percentage, and how it ended.

#include "core/wipe.h"
#include "dialogue/run_screen.h"

// The wipe as the screen follows it; its watch() is handed to wipe_input.
struct WipeScreen {
    const char* name = "";
    ProgressLine progress{wipe_progress_place, 0, 0};
};

// The line that the output is being read back and proven, at its place.
void show_proving(const char* output_name);

// Places the cursor where the fate's lines begin; to be called before the
// wipe, which may write its first line there.
void begin_input_fate();

// From the wipe's first byte until show_input_fate, a signal that ends the
// program leaves a line on row 19 saying the input is partly overwritten.
WipeWatch wipe_watch(WipeScreen& screen);

// Writes how the wipe ended at today's places: NOT DELETED (with the
// warning of its cause, if any), the line of a wipe whose file could not be
// opened, DELETED, or Error 10. A WriteFailed outcome is the face's to tell,
// as the fatal error it is.
void show_input_fate(const char* name, const WipeOutcome& fate);
