/*
 * Lets tests exercise the program in two ways: as a child process, and inside this process through
 * the cipher's functions. A process run goes from an answers file through start_program, which
 * forks and rewires descriptors, to wait_for_exit and a screen read back from the scratch
 * directory. For interactive runs, Terminal drives a private tmux server by short tmux commands,
 * and its wait methods poll until a text or file appears. Exit codes of the program and of helper
 * commands go through decode_status, so they read alike.
 */
#include "tests/support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Folds both ways a child can end into one number, as a shell does: exit 3 gives 3, death by
// signal 9 gives 128 + 9 = 137. Any other wait status gives -1.
int decode_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

// The result points into the strings of words, so words must outlive it and stay unchanged until
// execvp. The closing null is how execvp finds the end of the list.
std::vector<char*> to_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

namespace {

int next_socket_number = 0;

}  // namespace

std::string expected_contact_readme_line() {
    std::string line = std::string("see ") + KVT_SOURCE_DIR + "/README.md,";
    return line.size() <= 35 ? line : "see the README.md kvt came with,";
}

std::string kvt_binary() {
    return KVT_BINARY;
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvt-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    // Reachable by the unprivileged user of the permission tests.
    chmod(path.c_str(), 0777);
}

// Full permissions come back first because a test may have taken them from the directory, which
// would stop the removal. The error_code forms keep a failure from throwing out of a destructor.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &status) == 0;
}

std::string hex_to_bytes(const std::string& hex) {
    std::string bytes;
    // Takes two digits at a time: "4a6f" gives "Jo". An odd last digit is dropped, and a pair such
    // as "zz" makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string random_bytes(std::mt19937& generator, std::size_t length, int low, int high) {
    std::uniform_int_distribution<int> byte(low, high);
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length test comes first: with a longer tail the unsigned subtraction would wrap round.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string bytes_to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        // Where char is signed, byte 0xE9 would be negative and its shifted value a negative
        // index; as unsigned it gives 14 and 9, so "e9".
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

std::string answer_lines(const std::string& input, const std::string& output,
                         const std::string& mode, const std::string& buffer_size,
                         const std::string& keep, const std::string& key) {
    return input + "\n" + output + "\n" + mode + "\n" + buffer_size + "\n" + keep + "\n" + key +
           "\n";
}

// Starts the program without waiting; the caller must reap the returned process, as wait_for_exit
// does. An empty input_path leaves the program with no standard input at all, and an empty
// output_path sends its output to .screen in dir, where run_program looks for it.
pid_t start_program(const std::string& dir, const Invocation& invocation) {
    const std::string output_path =
        invocation.output_path.empty() ? dir + "/.screen" : invocation.output_path;
    std::vector<std::string> words = invocation.prefix;
    words.push_back(kvt_binary());
    words.insert(words.end(), invocation.arguments.begin(), invocation.arguments.end());
    pid_t child = fork();
    if (child == 0) {
        const bool closed_input = invocation.input_path.empty();
        // These files are opened before chdir, so relative paths among them count from the test's
        // own working directory, while the program resolves its names in dir.
        int in = closed_input ? -1 : open(invocation.input_path.c_str(), O_RDONLY);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open("/dev/null", O_WRONLY);
        // 126 tells of a failed setup and 127 of a failed exec, as in a shell. _exit leaves out
        // the exit handlers and stdio buffers copied from the test process, which would otherwise
        // run or be written twice.
        if ((!closed_input && in < 0) || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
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

int wait_for_exit(pid_t pid) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) != pid) return -1;
    return decode_status(wait_status);
}

// Blocks until the program has ended, so the screen file is complete when read. With an output
// path of the caller's own, screen is not filled in.
ProgramRun run_program(const std::string& dir, const Invocation& invocation) {
    ProgramRun result;
    result.status = wait_for_exit(start_program(dir, invocation));
    if (invocation.output_path.empty()) result.screen = read_file(dir + "/.screen");
    return result;
}

// The answers arrive as a regular file on standard input, so the program meets end of file after
// the last one instead of waiting for more.
ProgramRun run_kvt(const std::string& dir, const std::string& answers,
                   const std::vector<std::string>& prefix) {
    std::string answers_path = dir + "/.answers";
    write_file(answers_path, answers);
    chmod(answers_path.c_str(), 0644);
    return run_program(dir, {answers_path, prefix, {}, ""});
}

// Returns the command's status as decode_status gives it, 127 if it could not be executed, or -1
// if no pipe could be made. Error output is dropped.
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
    // The parent's copy of the write end must go, or read would never see end of file. Reading
    // runs to that end before waitpid, since a child blocked on a full pipe would never exit.
    close(pipe_fds[1]);
    std::string collected;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) collected.append(chunk, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    if (output) *output = collected;
    return decode_status(wait_status);
}

std::string captured_stdout(const std::function<void()>& action) {
    // Whatever was buffered earlier belongs to the real output and must leave before descriptor 1
    // is switched. Switching the descriptor rather than the stream also catches output that
    // bypasses stdio.
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    if (!capture || saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "standard output cannot be captured";
        return "";
    }
    action();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0) text.append(chunk, got);
    std::fclose(capture);
    return text;
}

// The caller closes the stream, which also deletes the temporary file. It is handed over at offset
// 0, ready to be read.
std::FILE* file_holding(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string bytes;
    // An int tells byte 0xFF (255) from EOF, which is negative; a char could confuse the two.
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<char>(c));
    return bytes;
}

// Runs the cipher without starting the program: the key comes from the typed text, the counters
// from prepare_run on that key and the input, and run_file then works from one temporary file to
// the other. The output is read back before fclose deletes it.
Transformed run_through(const std::string& typed_key, const std::string& input, CipherMode mode,
                        std::size_t buffer_size) {
    std::FILE* in = file_holding(input);
    std::FILE* out = std::tmpfile();
    Transformed result;
    result.key = make_running_key(typed_key);
    result.counters = prepare_run(result.key, in);
    result.outcome =
        run_file(result.key, result.counters, mode, buffer_size, in, file_sink(out), OnByte{})
            .outcome;
    result.output = contents(out);
    std::fclose(in);
    std::fclose(out);
    return result;
}

bool running_as_root() {
    return geteuid() == 0;
}

// The lambda runs on the first call only and its answer is kept. The probe needs both a zero exit
// status and a trace that names the file and shows a read.
bool can_trace_program() {
    static const bool traceable = [] {
        ScratchDir dir;
        write_file(dir / "in", hello);
        // The input is opened and read after the program has made itself
        // non-dumpable; both calls show only if strace still knows the name.
        const std::string trace = dir / "trace";
        ProgramRun run =
            run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"),
                    {"strace", "-f", "-o", trace, "-P", "in", "-e", "trace=openat,read"});
        const std::string traced = read_file(trace);
        return run.status == 0 && traced.find("\"in\"") != std::string::npos &&
               traced.find("read(") != std::string::npos;
    }();
    return traceable;
}

std::string settings_of(std::string stty_output) {
    for (char& c : stty_output)
        if (c == '\n' || c == ';') c = ' ';
    return " " + stty_output + " ";
}

bool has_mode(const std::string& settings, const std::string& flag) {
    // Blanks on both sides also when settings were not made by settings_of.
    return (" " + settings + " ").find(" " + flag + " ") != std::string::npos;
}

std::string pane_format(const Terminal& terminal, const std::string& format) {
    std::string text;
    run_command({"tmux", "-L", terminal.socket, "display", "-p", "-t", "0", format}, &text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string pane_settings(const Terminal& terminal) {
    std::string modes;
    run_command({"stty", "-a", "-F", pane_format(terminal, "#{pane_tty}")}, &modes);
    return settings_of(modes);
}

pid_t program_child(pid_t tracer) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children");
    long child = -1;
    while (children >> child) {
        std::error_code ignored;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) ==
            kvt_binary())
            return static_cast<pid_t>(child);
    }
    return -1;
}

std::string closing_part(const std::string& screen) {
    const std::string contact_end = "\"Reporting problems\"";
    std::size_t start = screen.find(contact_end);
    if (start == std::string::npos) return "<no report>";
    start += contact_end.size();
    std::size_t end = screen.rfind(final_prompt);
    if (end == std::string::npos || end < start) return screen.substr(start);
    return screen.substr(start, end - start);
}

// An ordinary user needs no prefix. For root, setpriv changes user and group to 65534 and drops
// the supplementary groups, which could still grant access.
std::vector<std::string> unprivileged_prefix() {
    if (!running_as_root()) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

Terminal::Terminal(const std::string& dir_, const std::string& command, int rows) : dir(dir_) {
    socket = "kvt-test-" + std::to_string(getpid()) + "-" + std::to_string(next_socket_number++);
    std::string config = dir + "/.tmux.conf";
    write_file(config, "set -g status off\nset -g default-terminal screen\n");
    int status = run_command({"tmux", "-L", socket, "-f", config, "new-session", "-d", "-x", "80",
                              "-y", std::to_string(rows), "-c", dir, command});
    if (status != 0) ADD_FAILURE() << "tmux did not start: " << status;
}

Terminal::~Terminal() {
    run_command({"tmux", "-L", socket, "kill-server"});
}

// The single quotes keep $? for the inner shell, so command itself must hold none. The sleep then
// keeps the pane open for reading.
std::string kept_alive(const std::string& command) {
    return "sh -c '" + command + "; echo $? > status; exec sleep 600'";
}

void Terminal::answer(const std::string& text) const {
    type(text);
    send_keys({"Enter"});
}

void Terminal::answer_five(const std::vector<std::string>& answers) const {
    const char* questions[] = {"(1) Please", "(2) Please", "(3) Cipher", "(4) Size", "Enter ('0'"};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait_for(questions[i])) << screen_text();
        answer(answers.at(i));
    }
    ASSERT_TRUE(wait_for("KEY:")) << screen_text();
}

void Terminal::send_keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> words = {"tmux", "-L", socket, "send-keys", "-t", "0"};
    words.insert(words.end(), keys.begin(), keys.end());
    run_command(words);
}

void Terminal::type(const std::string& text) const {
    run_command({"tmux", "-L", socket, "send-keys", "-t", "0", "-l", text});
}

std::vector<std::string> Terminal::screen() const {
    std::string text;
    run_command({"tmux", "-L", socket, "capture-pane", "-p", "-t", "0"}, &text);
    std::vector<std::string> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) rows.push_back(line);
    rows.resize(25);
    return rows;
}

std::string Terminal::screen_text() const {
    std::string joined;
    for (const std::string& row : screen()) joined += row + "\n";
    return joined;
}

std::pair<int, int> Terminal::cursor() const {
    std::string text;
    run_command({"tmux", "-L", socket, "display", "-p", "-t", "0", "#{cursor_y},#{cursor_x}"},
                &text);
    int row = -1, column = -1;
    std::sscanf(text.c_str(), "%d,%d", &row, &column);
    return {row, column};
}

bool Terminal::wait_for(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (screen_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Terminal::wait_for_file(const std::string& path, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat status;
        // The size counts too, because a shell's > creates the file before anything is written to
        // it.
        if (stat(path.c_str(), &status) == 0 && status.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
