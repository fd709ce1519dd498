// Speed of the fastest engine against the reference engine, measured
// alternately in one run, and of the whole program on a 64 MiB file.
//
//   kvt_bench                 the engines
//   kvt_bench PATH/TO/kvt     the engines, then the whole program

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cipher/engine.h"
#include "cipher/file_run.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string random_key(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string key(length, 'k');
    for (char& c : key) c = static_cast<char>(1 + generator() % 255);
    return key;
}

// The key the whole program is given.
std::string program_key(std::size_t n) {
    return random_key(n, 3);
}

// MB/s of one engine over bytes.
double measure(Engine engine, const std::string& key, CipherMode mode,
               std::vector<std::uint8_t>& bytes) {
    RunningKey running = make_running_key(key);
    RunCounters counters;
    counters.input_length = bytes.size();
    TransformChunk transform = chunk_transform(engine);
    auto start = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += max_buffer_size)
        transform(running, counters, mode, bytes.data() + at,
                  std::min(max_buffer_size, bytes.size() - at), OnByte{});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes.size()) / seconds / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double reference = 0;
    double fast = 0;
};

Figures compare(std::size_t n, CipherMode mode) {
    const std::string key = random_key(n, static_cast<unsigned>(n));
    // Sized so that each measurement takes roughly a tenth of a second.
    double reference_guess = 600.0 / static_cast<double>(n);  // MB/s, to size its sample
    std::vector<std::uint8_t> reference_bytes(
        static_cast<std::size_t>(reference_guess * 1e5) + 4096, 0x5a);
    std::vector<std::uint8_t> fast_bytes(std::size_t{16} << 20, 0xa5);
    std::vector<double> reference, fast;
    for (int round = 0; round < 5; ++round) {
        reference.push_back(measure(Engine::Reference, key, mode, reference_bytes));
        fast.push_back(measure(fastest_engine(), key, mode, fast_bytes));
    }
    return {median(reference), median(fast)};
}

struct ProgramRun {
    double speed = 0;  // MB/s
    long peak_kib = 0;
    int status = -1;
};

// The 64 MiB input and the piped answers for one key, written once and used
// by every round.
struct ProgramFiles {
    std::string dir, input, output, answers;
};

bool make_program_files(ProgramFiles& files, std::size_t n) {
    // On tmpfs where there is one: the sync of the output then measures the
    // program, not the disk.
    files.dir =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvt-bench-XXXXXX" : "/tmp/kvt-bench-XXXXXX";
    if (!mkdtemp(files.dir.data())) return false;
    files.input = files.dir + "/in";
    files.output = files.dir + "/out";
    files.answers = files.dir + "/answers";
    std::FILE* file = std::fopen(files.input.c_str(), "wb");
    if (!file) return false;
    std::vector<char> block(1 << 20);
    std::mt19937 generator(1);
    for (char& c : block) c = static_cast<char>(generator());
    for (int i = 0; i < 64; ++i) std::fwrite(block.data(), 1, block.size(), file);
    std::fclose(file);
    file = std::fopen(files.answers.c_str(), "wb");
    if (!file) return false;
    std::fprintf(file, "%s\n%s\n1\n0\n1\n%s\n", files.input.c_str(), files.output.c_str(),
                 program_key(n).c_str());
    std::fclose(file);
    return true;
}

void remove_program_files(const ProgramFiles& files) {
    std::remove(files.input.c_str());
    std::remove(files.output.c_str());
    std::remove(files.answers.c_str());
    rmdir(files.dir.c_str());
}

// Runs the program once on the files, with the answers piped in.
ProgramRun run_program(const char* program, const ProgramFiles& files) {
    ProgramRun run;
    char resolved[4096];
    if (!realpath(program, resolved)) return run;
    const std::string program_path = resolved;

    std::fflush(stdout);
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        if (!std::freopen(files.answers.c_str(), "rb", stdin) ||
            !std::freopen("/dev/null", "wb", stdout))
            _exit(127);
        execl(program_path.c_str(), program_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child's peak resident memory, read while it runs (a forked child's
    // own accounting would include the pages it shared with this process).
    int status = 0;
    long peak_kib = 0;
    std::string status_path = "/proc/" + std::to_string(child) + "/status";
    std::string exe_path = "/proc/" + std::to_string(child) + "/exe";
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        char exe[4096] = {};
        bool running_program = readlink(exe_path.c_str(), exe, sizeof exe - 1) > 0 &&
                               std::strcmp(exe, program_path.c_str()) == 0;
        if (!running_program) {
            usleep(200);
            continue;
        }
        if (std::FILE* proc = std::fopen(status_path.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, proc))
                if (std::strncmp(line, "VmHWM:", 6) == 0)
                    peak_kib = std::max(peak_kib, std::atol(line + 6));
            std::fclose(proc);
        }
        usleep(2000);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.speed = 64.0 * 1048576 / seconds / 1e6;
    run.peak_kib = peak_kib;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The program against the engine on the same key, measured alternately: the
// clock of this kind of machine drifts by a quarter within minutes, so a
// figure from earlier in the run would not do.
void whole_program(const char* program, std::size_t n) {
    std::vector<double> speeds, engine_speeds;
    std::vector<std::uint8_t> bytes(std::size_t{16} << 20, 0xa5);
    ProgramRun run;
    ProgramFiles files;
    if (make_program_files(files, n)) {
        for (int round = 0; round < 5; ++round) {
            engine_speeds.push_back(
                measure(fastest_engine(), program_key(n), CipherMode::Encrypt, bytes));
            run = run_program(program, files);
            speeds.push_back(run.speed);
        }
    }
    remove_program_files(files);
    if (speeds.empty()) {
        std::printf("program  n=%-3zu  could not write the bench files\n", n);
        return;
    }
    double speed = median(speeds);
    double engine_speed = median(engine_speeds);
    std::printf(
        "program  n=%-3zu  %8.1f MB/s  %5.1f%% of the engine  peak memory %ld KiB  status %d\n", n,
        speed, 100.0 * speed / engine_speed, run.peak_kib, run.status);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("engine %s against the reference engine, medians of 5 alternate runs\n",
                engine_name(fastest_engine()));
    std::printf("%-8s %-4s %14s %12s %8s\n", "mode", "n", "reference MB/s", "fast MB/s", "ratio");
    for (std::size_t n : {5u, 15u, 63u, 511u}) {
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            Figures figures = compare(n, mode);
            std::printf("%-8s %-4zu %14.2f %12.2f %7.1fx\n",
                        mode == CipherMode::Encrypt ? "encrypt" : "decrypt", n, figures.reference,
                        figures.fast, figures.fast / figures.reference);
        }
    }
    if (argc > 1)
        for (std::size_t n : {15u, 63u, 511u}) whole_program(argv[1], n);
    return 0;
}
