#pragma once
// Helpers for driving the built program: a scratch folder, files, a run with
// piped answers, and a tmux terminal of exactly 80 x 25.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "cipher/file_run.h"
#include "kvt_version.h"

// The program's own texts that tests of several screens look for.
inline const std::string hello = "Hello, world!\n";
// hello encrypted under the key "abcd" (a known answer of the cipher's tests).
inline const std::string hello_under_abcd_hex = "4ef2034d966e01aaa6f7c0bd0a5d";
inline const std::string final_prompt = "Press any key to clear screen and exit to DOS";
inline const std::string banner_title = "                         Kavettan -KVT-";
inline const std::string banner_version = std::string(30, ' ') + "Version " + kvt_version;
inline const std::string banner_notice =
    "        Encrypts or decrypts a file; only the same key decrypts it again";
// The report's contact line naming the README of a binary run from its build
// folder: the source tree's README where its path fits on the row.
std::string expected_contact_readme_line();
// The banner as written to standard output, row 3 left empty.
inline const std::string banner_text =
    banner_title + "\n" + banner_version + "\n" + banner_notice + "\n\n";

// A fresh folder under /tmp, removed with its contents at the end.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const {
        return path + "/" + name;
    }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
std::string hex_to_bytes(const std::string& hex);
bool ends_with(const std::string& text, const std::string& tail);
// length bytes drawn from low to high.
std::string random_bytes(std::mt19937& generator, std::size_t length, int low = 0, int high = 255);
std::string bytes_to_hex(const std::string& bytes);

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

// Whether strace can follow the program here, name its files and change its
// system calls' results (found out once, on a run of the program). An
// ordinary user cannot: the program makes itself non-dumpable before it
// reads the first answer, and from then on strace may neither read its
// memory nor see which file a descriptor stands for.
bool can_trace_program();

// Ends the test as skipped, saying why, when the faults it injects with
// strace could not reach the program.
#define KVT_SKIP_UNLESS_TRACEABLE()                                                    \
    if (can_trace_program()) {                                                         \
    } else                                                                             \
        GTEST_SKIP()                                                                   \
            << "strace cannot follow the program here (it makes itself non-dumpable, " \
               "which only root may trace past); run the tests as root to inject the fault"

// What stty -a prints, its settings separated by blanks only, with a blank
// before the first and after the last.
std::string settings_of(std::string stty_output);
// Whether settings (as settings_of gives them) hold flag ("echo", "-icanon").
bool has_mode(const std::string& settings, const std::string& flag);

// A shell command that runs command in a pane and keeps the pane alive after
// it, so that its last screen and its status (in the file "status") can be
// read.
std::string kept_alive(const std::string& command);

// A tmux server of its own with one pane of 80 columns and 25 rows (unless
// told otherwise), without a status line.
struct Terminal {
    std::string socket;
    std::string dir;
    Terminal(const std::string& dir, const std::string& command, int rows = 25);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void send_keys(const std::vector<std::string>& keys) const;  // tmux key names
    void type(const std::string& text) const;                    // literal text
    std::vector<std::string> screen() const;  // rows 0 to 24, trailing blanks dropped
    std::string screen_text() const;          // the rows joined by '\n'
    std::pair<int, int> cursor() const;       // (row, column)
    // Waits until text appears on the screen (or until timeout); true if it did.
    bool wait_for(const std::string& text, int timeout_ms = 10000) const;
    // Waits until the file exists and is not empty.
    bool wait_for_file(const std::string& path, int timeout_ms = 10000) const;
    // Types an answer line and its Enter.
    void answer(const std::string& text) const;
    // Types the first five answers, each once its question shows, and waits
    // for the key prompt.
    void answer_five(const std::vector<std::string>& answers) const;
};

// The tmux format's value for the terminal's pane (e.g. "#{pane_tty}").
std::string pane_format(const Terminal& terminal, const std::string& format);
// The pane's terminal modes as stty reads them from outside, as settings_of.
std::string pane_settings(const Terminal& terminal);

// The program that the tracer (strace) runs: its child whose executable is
// the program, not the short-lived children with which strace tries out the
// kernel; -1 when there is none.
pid_t program_child(pid_t tracer);

// What the input's fate writes: after the report's contact block, before
// the final prompt.
std::string closing_part(const std::string& screen);

// What action writes to standard output (through stdio or the descriptor).
std::string captured_stdout(const std::function<void()>& action);

// A file run through the cipher in this process, from a temporary file to
// another: what the run wrote, and the key and counters it left.
struct Transformed {
    std::string output;
    RunningKey key;
    RunCounters counters;
    RunOutcome outcome = RunOutcome::Completed;
};
Transformed run_through(const std::string& typed_key, const std::string& input, CipherMode mode,
                        std::size_t buffer_size);

// A temporary file holding bytes, read from its start; and all a file holds.
std::FILE* file_holding(const std::string& bytes);
std::string contents(std::FILE* file);

// argv for execv of words: pointers into them and a null at the end.
std::vector<char*> to_argv(std::vector<std::string>& words);

// The program's path as built.
std::string kvt_binary();
