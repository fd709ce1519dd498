/*
 * Starts the built program or another command in a child process and turns the way it ended into
 * one number. A full run goes from the answers file through the start and the wait to the screen
 * read back, while start_kvt stops after the start and leaves the wait to its caller. run_command
 * takes a path of its own and collects output through a pipe. Runs share only .answers and .screen
 * in their folder, so a second run there overwrites what the first one left.
 */
#include "tests/program_runs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/scratch_files.h"

namespace {

// An ending signal is folded in as a shell does it: SIGTERM, number 15, gives 143. The -1 stands
// for a process that neither exited nor was killed.
int decode_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// until the exec.
std::vector<char*> to_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

std::string kvt_binary() {
    return KVT_BINARY;
}

// Nothing is checked or escaped, so tests can pass wrong answers; an empty one becomes an empty
// line.
std::string answer_lines(const std::string& input, const std::string& output,
                         const std::string& mode, const std::string& buffer_size,
                         const std::string& keep, const std::string& key) {
    return input + "\n" + output + "\n" + mode + "\n" + buffer_size + "\n" + keep + "\n" + key +
           "\n";
}

pid_t start_program(const std::string& dir, const Invocation& invocation) {
    const std::string output_path =
        invocation.output_path.empty() ? dir + "/.screen" : invocation.output_path;
    // With no prefix the program itself is words[0]; otherwise execvp runs the prefix's first
    // word, and the program's path is an argument to it.
    std::vector<std::string> words = invocation.prefix;
    words.push_back(kvt_binary());
    words.insert(words.end(), invocation.arguments.begin(), invocation.arguments.end());
    pid_t child = fork();
    if (child == 0) {
        const bool closed_input = invocation.input_path.empty();
        // Opened before chdir, so a relative path counts from the tests' own folder and not from
        // dir.
        int in = closed_input ? -1 : open(invocation.input_path.c_str(), O_RDONLY);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open("/dev/null", O_WRONLY);
        // A failed setup gives 126 and a failed exec 127, which reach the caller as ordinary exit
        // statuses. _exit keeps the child from running the tests' exit handlers or flushing their
        // buffered output again.
        if ((!closed_input && in < 0) || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
        // Closed only after the opens above, which could otherwise be given descriptor 0.
        if (closed_input)
            close(0);
        else
            dup2(in, 0);
        dup2(out, 1);
        if (!invocation.prefix.empty()) dup2(err, 2);  // strace's own chatter
        // The program starts with the standard descriptors only, as from a shell.
        for (int fd : {in, out, err})
            if (fd > 2) close(fd);
        // Leak checking cannot run under ptrace, and nothing here leaks.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char*> argv = to_argv(words);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

pid_t start_kvt(const std::string& dir, const std::string& input_path,
                const std::vector<std::string>& prefix) {
    return start_program(dir, {input_path, prefix, {}, ""});
}

// This reaps the process, so a second call for the same pid gives -1.
int wait_for_exit(pid_t pid) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) != pid) return -1;
    return decode_status(wait_status);
}

ProgramRun run_program(const std::string& dir, const Invocation& invocation) {
    ProgramRun result;
    result.status = wait_for_exit(start_program(dir, invocation));
    if (invocation.output_path.empty()) result.screen = read_file(dir + "/.screen");
    return result;
}

ProgramRun run_kvt(const std::string& dir, const std::string& answers,
                   const std::vector<std::string>& prefix) {
    std::string answers_path = dir + "/.answers";
    write_file(answers_path, answers);
    chmod(answers_path.c_str(), 0644);
    return run_program(dir, {answers_path, prefix, {}, ""});
}

int run_command(const std::vector<std::string>& argv_words, std::string* output) {
    std::vector<std::string> words = argv_words;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        // A server that the command leaves behind (tmux) must not hold the
        // pipe open when no output is wanted.
        dup2(output ? pipe_fds[1] : null_fd, 1);
        dup2(null_fd, 2);
        close(pipe_fds[1]);
        close(null_fd);
        std::vector<char*> argv = to_argv(words);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the writing end must go, or the read loop would never see the end of
    // the pipe.
    close(pipe_fds[1]);
    std::string collected;
    char chunk[4096];
    ssize_t got;
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
    // would never exit.
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) collected.append(chunk, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    if (output) *output = collected;
    return decode_status(wait_status);
}

bool running_as_root() {
    return geteuid() == 0;
}

std::vector<std::string> unprivileged_prefix() {
    if (!running_as_root()) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}
