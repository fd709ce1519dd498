#pragma once
// Running the built program and other commands: an invocation in a folder
// with its input, prefix and arguments, started or run to its end, the
// dialogue's answers, and running as an unprivileged user.

#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramRun {
    int status = -1;     // exit status, or 128 + signal number
    std::string screen;  // everything written to standard output
};

// How the program is started in a folder.
struct Invocation {
    std::string input_path;  // standard input; closed when empty
    // A command line that runs the program (strace, setpriv, ...), the
    // program's path being appended to it.
    std::vector<std::string> prefix;
    std::vector<std::string> arguments;  // the program's own, after its path
    std::string output_path;             // standard output; dir/.screen when empty
};

// Starts the program in dir and returns at once with its process id (a FIFO
// as input blocks it until the FIFO's other end is opened). Standard error
// goes to /dev/null under a prefix, for strace's own chatter.
pid_t start_program(const std::string& dir, const Invocation& invocation);

// Starts the program and waits for its end; the screen is what it wrote to
// dir/.screen, when its output went there.
ProgramRun run_program(const std::string& dir, const Invocation& invocation);

// Runs the program in dir with answers as standard input and standard output
// to a file, under prefix if one is given.
ProgramRun run_kvt(const std::string& dir, const std::string& answers,
                   const std::vector<std::string>& prefix = {});

// Starts the program in dir as run_kvt does, with standard input from
// input_path, and returns at once with its process id.
pid_t start_kvt(const std::string& dir, const std::string& input_path,
                const std::vector<std::string>& prefix = {});

// Waits for the process and gives its exit status, or 128 + signal number.
int wait_for_exit(pid_t pid);

// The six answer lines joined.
std::string answer_lines(const std::string& input, const std::string& output,
                         const std::string& mode, const std::string& buffer_size,
                         const std::string& keep, const std::string& key);

// Runs argv and gives its exit status; standard output is returned in output
// when it is given.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Prefix that runs the program as an unprivileged user (nobody) when the
// tests run as root; empty otherwise, since the user already is one.
std::vector<std::string> unprivileged_prefix();

bool running_as_root();

// argv for execv of words: pointers into them and a null at the end.
std::vector<char*> to_argv(std::vector<std::string>& words);

// The program's path as built.
std::string kvt_binary();
