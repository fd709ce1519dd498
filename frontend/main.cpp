#include "console/process_guard.h"
#include "frontend/command_run.h"
#include "frontend/sequence.h"

int main(int argc, char** argv) {
    guard_process();
    // No argument at all: the dialogue; any argument: the command line.
    if (argc <= 1) run_program();
    return run_command_line(argc, argv);
}
