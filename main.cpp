#include "command/command.h"
#include "dialogue/dialogue.h"
#include "process/process_guard.h"

int main(int argc, char** argv) {
    guard_process();
    // No argument at all: the dialogue; any argument: the command line.
    if (argc <= 1) run_dialogue();
    return run_command_line(argc, argv);
}
