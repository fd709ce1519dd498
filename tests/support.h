#pragma once
// Every helper of the tests, for a test that wants them all; each family has
// a header of its own.

#include "tests/cipher_in_process.h"
#include "tests/program_runs.h"
#include "tests/scratch_files.h"
#include "tests/screen_texts.h"
#include "tests/tmux_terminal.h"
#include "tests/tracing.h"
