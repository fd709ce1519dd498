#pragma once
// What the command line's operands ask for, before the key is read: one job
// for each input and its output, and the operands refused already, with why.

#include <string>
#include <vector>

#include "command/options.h"
#include "core/faults.h"

struct Job {
    std::string input;   // standard_stream_name for standard input
    std::string output;  // standard_stream_name for standard output
};

struct Refusal {
    std::string name;  // the file it concerns, as given; standard_stream_name for a stream
    ErrorId id;
    std::string detail;  // for the message's %s
    std::string input;   // the INPUT it keeps from its run, when there is one
    int system_error = 0;
};

struct Plan {
    std::vector<Job> jobs;
    std::vector<Refusal> refused;
};

bool is_standard(const std::string& name);

// The jobs line asks for. An output that may not be written (standard
// output at a terminal without -f, another INPUT, a standard stream's file,
// another run's output, an existing file without -f), a name to decrypt
// without the suffix, a name to encrypt that has it already (without -f)
// and a folder without -r are refused here. With -r each folder INPUT
// stands for the regular files in it, symbolic links not followed; the
// other kinds of file in it are refused.
Plan plan_jobs(const CommandLine& line);
