/*
 * Holds the program still at a chosen system call and lets a test act meanwhile. The string from
 * stop_after goes to strace, wait_for_stops watches strace's record until the stop shows,
 * stopped_in_trace or program_child gives the process id, and act_while_stopped runs the action
 * and resumes the program. The children and the pending signals are read from /proc.
 */
#include "tests/tracing.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/program_runs.h"
#include "tests/scratch_files.h"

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

// Matches by the /proc exe link, so kvt_binary() must be the full resolved path. A child that is
// gone by then yields an empty link and is passed over.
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

std::string stop_after(const std::string& syscall, const std::string& when) {
    return "inject=" + syscall + ":signal=SIGSTOP:when=" + when;
}

// With count 2, one line each from threads 101 and 102 is still one stop; a second line from 101
// makes it two.
bool wait_for_stops(const std::string& trace, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each thread tells of each stop of the whole program: the stops
        // are those of the thread that tells of most, the first thread.
        std::map<long, std::size_t> stops_of_thread;
        std::istringstream lines(read_file(trace));
        for (std::string line; std::getline(lines, line);)
            if (line.find("--- stopped by SIGSTOP ---") != std::string::npos &&
                ++stops_of_thread[std::atol(line.c_str())] >= count)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Looks once, without waiting, so it is of use after wait_for_stops has returned true.
pid_t stopped_in_trace(const std::string& trace) {
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);)
        if (line.find("--- stopped by SIGSTOP ---") != std::string::npos)
            return static_cast<pid_t>(std::atol(line.c_str()));
    return -1;
}

bool signal_pending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n - 1 of the hex mask, so signal 10 is 0x200.
    const unsigned long long bit = 1ull << (signal_number - 1);
    std::string field;
    while (status >> field) {
        if (field != "SigPnd:" && field != "ShdPnd:") continue;
        std::string mask;
        status >> mask;
        if (std::stoull(mask, nullptr, 16) & bit) return true;
    }
    return false;
}

void act_while_stopped(pid_t program, const std::function<void()>& act) {
    std::atomic<bool> done = false;
    std::thread actor([&] {
        act();
        done = true;
    });
    // The program's lease signal.
    const int lease_signal = SIGRTMIN + 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done && !signal_pending(program, lease_signal) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The lookups give -1 for no process, and kill would take that as every process it may signal.
    // The join comes after SIGCONT because act may be waiting for the program itself to run.
    if (program > 0) kill(program, SIGCONT);
    actor.join();
}
