#pragma once
// The command line's face of a run: one file or a pipe, or many files in
// one process, for scripts. Messages go to standard error only, one line
// each; standard output carries data or nothing.

// Runs what argv asks and gives the exit status: 0 when everything asked
// was done, otherwise the largest status of what was not (64 for a usage
// error).
int run_command_line(int argc, char** argv);
