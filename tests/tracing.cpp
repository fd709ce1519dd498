#include "tests/tracing.h"

#include <filesystem>
#include <fstream>
#include <string>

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
