// What the process does for its own safety, seen from outside: no core file
// and no readable memory while it holds the key, the terminal given back on
// every ending signal, a file size limit reported as a failed write, and
// closed standard descriptors that no file can take.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string first_question = "(1) Please enter the input file name: ";

// Polls until done() holds or a minute has passed (a deadline for a hang
// only); true if it held.
template <typename Condition>
bool eventually(Condition done, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The files in dir whose names begin with "core".
std::vector<std::string> core_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("core", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

// Runs `sh -c script` in dir; its exit status as run_kvt gives it.
int shell_in(const std::string& dir, const std::string& script) {
    return run_command({"sh", "-c", "cd '" + dir + "' && " + script});
}

// Core files are enabled for the program by the shell that starts it.
const std::vector<std::string> with_cores = {"sh", "-c", "ulimit -c unlimited && exec \"$@\"",
                                             "sh"};

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The soft limit on the line "Max core file size" of /proc/PID/limits.
std::string core_size_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        const std::string label = "Max core file size";
        if (line.rfind(label, 0) != 0) continue;
        std::istringstream fields(line.substr(label.size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "<no line>";
}

// The real user id on the Uid: line of /proc/PID/status.
long real_uid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

TEST(ProcessSafety, NonDumpableWithNoCoreSizeAtTheFirstQuestion) {
    ScratchDir dir;
    if (shell_in(dir.path, "ulimit -c unlimited") != 0)
        GTEST_SKIP() << "core files cannot be enabled here";
    const std::string fifo = dir / "answers";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    pid_t pid = start_kvt(dir.path, fifo, joined(with_cores, unprivileged_prefix()));
    int answers = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(answers, 0);
    ASSERT_TRUE(eventually([&] { return contains(read_file(dir / ".screen"), first_question); }))
        << read_file(dir / ".screen");

    // The files of a process that is not dumpable belong to root, whoever runs it.
    ASSERT_NE(0, real_uid(pid)) << "the owner check needs a user other than root";
    struct stat proc_entry;
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &proc_entry));
    EXPECT_EQ(0u, proc_entry.st_uid);
    EXPECT_EQ("0", core_size_limit(pid));

    close(answers);  // no answers: Error 1
    EXPECT_EQ(1, wait_for_exit(pid));
}

// Bytes waiting in a pipe, seen from its writing end.
int unread_bytes(int fd) {
    int count = -1;
    ioctl(fd, FIONREAD, &count);
    return count;
}

TEST(ProcessSafety, CoreDumpingSignalDuringTheRunLeavesNoCore) {
    ScratchDir dir;
    if (shell_in(dir.path, "ulimit -c unlimited") != 0)
        GTEST_SKIP() << "core files cannot be enabled here";
    // Whether a process that may dump leaves a core file in its folder here.
    ASSERT_EQ(0, mkdir((dir / "control").c_str(), 0777));
    shell_in(dir / "control", "ulimit -c unlimited && kill -QUIT $$");
    if (core_files(dir / "control").empty())
        GTEST_SKIP() << "this system does not write core files to the process's folder "
                        "(see /proc/sys/kernel/core_pattern); the process is still shown "
                        "non-dumpable by NonDumpableWithNoCoreSizeAtTheFirstQuestion";

    const std::string key = "Qz8-core-key-4Wm1";
    const int signals[] = {SIGQUIT, SIGABRT, SIGSYS, SIGXCPU};
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        ScratchDir run_dir;
        // The input is a FIFO held open, so the run waits for its next bytes.
        ASSERT_EQ(0, mkfifo((run_dir / "in").c_str(), 0666));
        write_file(run_dir / ".answers", answer_lines("in", "out", "1", "0", "1", key));
        pid_t pid = start_kvt(run_dir.path, run_dir / ".answers", with_cores);
        int input = open((run_dir / "in").c_str(), O_WRONLY);
        ASSERT_GE(input, 0);
        ASSERT_EQ(100, write(input, std::string(100, 'p').data(), 100));
        ASSERT_TRUE(eventually([&] { return unread_bytes(input) == 0; }));

        kill(pid, signal_number);
        int wait_status = 0;
        ASSERT_EQ(pid, waitpid(pid, &wait_status, 0));
        close(input);
        ASSERT_TRUE(WIFSIGNALED(wait_status));
        EXPECT_EQ(signal_number, WTERMSIG(wait_status));
        EXPECT_FALSE(WCOREDUMP(wait_status));
        EXPECT_EQ(std::vector<std::string>{}, core_files(run_dir.path));
        for (const auto& entry : std::filesystem::directory_iterator(run_dir.path)) {
            if (!entry.is_regular_file() || entry.path().filename() == ".answers") continue;
            EXPECT_FALSE(contains(read_file(entry.path().string()), key)) << entry.path();
        }
    }
}

// The system call that the process is in, from /proc/PID/syscall; -1 when
// it is running or the file cannot be read.
long current_syscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
    return std::stol(first);
}

// Where text stands in the process's writable memory (its data, heap and
// stacks), read through /proc/PID/mem: the line of /proc/PID/maps and the
// offset, or "" when nowhere. Mappings of more than 64 MiB are the
// sanitizers' reserved shadow and are passed over.
std::string place_in_memory(pid_t pid, const std::string& text) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return "";
    std::string line;
    std::string found;
    while (found.empty() && std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > (64ul << 20)) continue;
        std::string bytes(end - start, '\0');
        ssize_t got = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
        std::size_t at =
            got > 0 ? bytes.substr(0, static_cast<std::size_t>(got)).find(text) : std::string::npos;
        if (at != std::string::npos) found = line + " +" + std::to_string(at);
    }
    close(mem);
    return found;
}

struct WayOut {
    const char* name;
    const char* output;  // "missing/out" makes the output impossible: Error 2
    bool signal;         // ended by SIGTERM at the final prompt
};

TEST(ProcessSafety, TypedKeyGoneFromMemoryOnEveryWayOut) {
    // Another process's memory is read only with the right to trace it.
    if (!running_as_root()) GTEST_SKIP() << "reading the program's memory needs root";
    const WayOut ways[] = {
        {"normal end", "out", false},
        {"fatal error", "missing/out", false},
        {"ending signal", "out", true},
    };
    const std::string key = "Vk3-memory-key-7Jq2" + std::string(280, 'k');
    const std::string marker = "plain-marker-81f3";  // the input's name, kept in memory
    for (const WayOut& way : ways) {
        SCOPED_TRACE(way.name);
        ScratchDir dir;
        write_file(dir / marker, "some plain text\n");
        const std::string answers = answer_lines(marker, way.output, "1", "0", "1", key);
        const std::string input = dir / "answers";
        if (way.signal)
            ASSERT_EQ(0, mkfifo(input.c_str(), 0666));
        else
            write_file(input, answers);
        // The process is held at the entry of its last system call: exit_group
        // after the exit handlers, or the tgkill that the signal handler sends
        // itself once it has done its work.
        pid_t tracer = start_kvt(dir.path, input,
                                 {"strace", "-o", "/dev/null", "-e", "trace=exit_group,tgkill",
                                  "-e", "inject=exit_group,tgkill:delay_enter=60000000"});
        int answers_fd = -1;
        if (way.signal) {
            answers_fd = open(input.c_str(), O_WRONLY);
            ASSERT_GE(answers_fd, 0);
            ASSERT_EQ(static_cast<ssize_t>(answers.size()),
                      write(answers_fd, answers.data(), answers.size()));
        }
        pid_t pid = -1;
        ASSERT_TRUE(eventually([&] { return (pid = program_child(tracer)) > 0; }));
        if (way.signal) {
            ASSERT_TRUE(
                eventually([&] { return contains(read_file(dir / ".screen"), final_prompt); }));
            kill(pid, SIGTERM);
        }
        const long last_call = way.signal ? SYS_tgkill : SYS_exit_group;
        ASSERT_TRUE(eventually([&] { return current_syscall(pid) == last_call; }))
            << read_file(dir / ".screen");

        EXPECT_NE("", place_in_memory(pid, marker)) << "the memory was not read";
        EXPECT_EQ("", place_in_memory(pid, key));
        if (way.output == std::string("out")) {
            // The working key as the run left it: the engines' copies too.
            Transformed run = run_through(key, "some plain text\n", CipherMode::Encrypt, 55000);
            std::string working(reinterpret_cast<const char*>(run.key.key_bytes),
                                static_cast<std::size_t>(run.key.length));
            EXPECT_EQ("", place_in_memory(pid, working));
        }
        kill(pid, SIGKILL);
        kill(tracer, SIGKILL);
        wait_for_exit(tracer);
        if (answers_fd >= 0) close(answers_fd);
    }
}

// A file size limit of 4 blocks of 512 bytes set by the shell that starts the
// program.
const std::vector<std::string> size_limited = {"sh", "-c", "ulimit -f 4 && exec \"$0\""};

TEST(ProcessSafety, WritePastTheFileSizeLimitIsError7) {
    // 512: a chunk begins right at the limit; 1000: a chunk crosses it.
    const char* buffer_sizes[] = {"512", "1000"};
    for (const char* buffer_size : buffer_sizes) {
        SCOPED_TRACE(buffer_size);
        ScratchDir dir;
        write_file(dir / "in", std::string(10000, 'z'));
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", buffer_size, "0", "abcd"),
                                 size_limited);
        EXPECT_EQ(7, run.status);
        EXPECT_TRUE(ends_with(run.screen,
                              "\aError 7: write to file < out >\n\t  KVT processing "
                              "aborted."))
            << run.screen.substr(run.screen.size() > 200 ? run.screen.size() - 200 : 0);
        EXPECT_EQ(2048u, read_file(dir / "out").size());
        EXPECT_EQ(std::string(10000, 'z'), read_file(dir / "in"));
    }
}

// Empty when bytes are all 0xFF; otherwise where the first other byte is and
// what follows it, briefly.
std::string other_than_fill(const std::string& bytes) {
    std::size_t at = bytes.find_first_not_of('\xff');
    if (at == std::string::npos) return "";
    return "at " + std::to_string(at) + ": " + bytes.substr(at, 60);
}

TEST(ProcessSafety, ClosedStandardDescriptorsTakeNoFile) {
    // The input stays because its folder refuses the deletion, so that its
    // blocks can be read after the wipe.
    const char* redirections[] = {">&-", ">&- 2>&-"};
    for (const char* redirection : redirections) {
        SCOPED_TRACE(redirection);
        ScratchDir dir;
        mkdir((dir / "ro").c_str(), 0777);
        write_file(dir / "ro/in", std::string(3000, 'c'));
        chmod((dir / "ro/in").c_str(), 0666);
        chmod((dir / "ro").c_str(), 0555);
        std::string answers = answer_lines("ro/in", "out", "1", "0", "0", "abcd");
        // The shell closes the descriptors and then becomes setpriv, which
        // reaches the program's path as root (the folder it was built in
        // may be private) and becomes the program as the unprivileged user.
        std::vector<std::string> prefix = joined(
            {"sh", "-c", std::string("exec \"$@\" ") + redirection, "sh"}, unprivileged_prefix());
        ProgramRun run = run_kvt(dir.path, answers, prefix);
        EXPECT_EQ(8, run.status) << "the name could not be removed";
        EXPECT_EQ("", run.screen);
        std::string wiped = read_file(dir / "ro/in");
        EXPECT_EQ(3000u, wiped.size());
        EXPECT_EQ("", other_than_fill(wiped));
    }
}

// --- the terminal, on tmux ---

struct SignalCase {
    int signal_number;
    const char* name;
};

TEST(ProcessSafety, EveryEndingSignalGivesTheTerminalBack) {
    const SignalCase cases[] = {
        {SIGUSR1, "SIGUSR1"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGUSR2, "SIGUSR2"},
        {SIGXCPU, "SIGXCPU"}, {SIGABRT, "SIGABRT"}, {SIGRTMIN, "SIGRTMIN"}, {SIGRTMAX, "SIGRTMAX"},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "in", "Hello, world!\n");
        // dash gives back no terminal modes of its own; the inner sh writes the
        // program's process id and becomes the program.
        // The files once tmux has taken in the program's last bytes.
        write_file(dir / "run.sh", "sh -c 'echo $$ > pid; exec \"$0\"' " + kvt_binary() +
                                       "\ns=$?\n" + pane_caught_up() +
                                       "\necho $s > status\nstty -a > stty\nexec sleep 600\n");
        // 30 rows, so that the program's scrolling region differs from the full one.
        Terminal terminal(dir.path, "dash run.sh", 30);
        ASSERT_TRUE(terminal.wait_for_file(dir / "pid"));
        pid_t pid = static_cast<pid_t>(std::stol(read_file(dir / "pid")));
        ASSERT_NO_FATAL_FAILURE(terminal.answer_five({"in", "out", "1", "0", "1"}));
        // At the key line: no echo, and scrolling confined to rows 0 to 24.
        ASSERT_TRUE(eventually([&] { return has_mode(pane_settings(terminal), "-echo"); }))
            << pane_settings(terminal);
        ASSERT_EQ("0,24", pane_format(terminal, "#{scroll_region_upper},#{scroll_region_lower}"));

        kill(pid, c.signal_number);
        ASSERT_TRUE(terminal.wait_for_file(dir / "stty")) << terminal.screen_text();
        EXPECT_EQ(std::to_string(128 + c.signal_number) + "\n", read_file(dir / "status"));
        std::string stty = settings_of(read_file(dir / "stty"));
        EXPECT_TRUE(has_mode(stty, "echo")) << stty;
        EXPECT_TRUE(has_mode(stty, "icanon")) << stty;
        EXPECT_EQ("0,29", pane_format(terminal, "#{scroll_region_upper},#{scroll_region_lower}"));
    }
}

}  // namespace
