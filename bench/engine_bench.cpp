// Speed of every engine this processor runs, measured alternately in one
// run, by key length and mode, beside the engine chosen for each (the
// tables of engine_choice.cpp come from this table); then of the whole
// program on a 64 MiB file against its engine: the dialogue, and the command
// line on files and through a pipe, alternately. Then many small files: one
// process with -S against one process each. And the run with deletion with
// and without the proof that the output gives the input back, on 1 MiB and
// 64 MiB (and 1 GiB with --gib).
//
//   kvt_bench                 the engines (where the processor has AVX-512,
//                             also as without it), then the proof
//   kvt_bench PATH/TO/kvt     the engines, the proof, then the whole program
//   kvt_bench PATH/TO/kvt --program   the whole program only
//   kvt_bench --proof-only    the proof alone (before --gib, if given)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/engine_trial.h"
#include "cipher/file_run.h"
#include "cipher/processor.h"
#include "core/output_proof.h"
#include "core/proving_stage.h"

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

// MB/s of transform over bytes, in the run's chunks.
double measure_transform(ChunkTransform transform, const std::string& key, CipherMode mode,
                         std::vector<std::uint8_t>& bytes) {
    RunningKey running = make_running_key(key);
    RunCounters counters;
    counters.input_length = bytes.size();
    auto start = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += max_buffer_size)
        transform_chunk(transform, running, counters, mode, bytes.data() + at,
                        std::min(max_buffer_size, bytes.size() - at), OnByte{});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes.size()) / seconds / 1e6;
}

// MB/s of one engine over bytes.
double measure(Engine engine, const std::string& key, CipherMode mode,
               std::vector<std::uint8_t>& bytes) {
    return measure_transform({chunk_transform(engine), nullptr}, key, mode, bytes);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr std::size_t key_lengths[] = {5, 7, 9, 11, 13, 15, 17, 21, 31, 33, 63, 127, 255, 511};
constexpr int rounds = 7;

// Within this share of the fastest figure an engine counts as as fast: the
// spread of this machine's medians from run to run.
constexpr double noise = 0.05;

// MB/s of a run's trial of the engines (cipher/engine_trial.h) over bytes,
// as it is taken on the processor given, and the engine it went on with.
double measure_trial(const Processor& processor, const std::string& key, CipherMode mode,
                     std::vector<std::uint8_t>& bytes, Engine& leader) {
    const auto working_length = static_cast<std::size_t>(make_running_key(key).length);
    EngineTrial trial = forced_engine() ? start_engine_trial(working_length, mode)
                                        : engine_trial_on(processor, working_length, mode);
    double speed = measure_transform({nullptr, &trial}, key, mode, bytes);
    leader = trial_leader(trial);
    return speed;
}

// What a run's trial gave, in the same turns as the engines.
struct TrialFigure {
    double speed = 0;                   // MB/s, the median
    Engine leader = Engine::Reference;  // the one most rounds went on with
};

// The median MB/s of every engine of the table for one key length and mode
// (0 for an engine the processor cannot run), the engines and a run's
// trial of them taking turns.
std::vector<double> engine_figures(const Processor& processor, std::size_t n, CipherMode mode,
                                   TrialFigure& trial) {
    const std::string key = random_key(n, static_cast<unsigned>(n));
    // Sized so that each measurement takes a few hundredths of a second.
    double reference_guess = 600.0 / static_cast<double>(n);  // MB/s, to size its sample
    std::vector<std::uint8_t> reference_bytes(
        static_cast<std::size_t>(reference_guess * 5e4) + 4096, 0x5a);
    std::vector<std::uint8_t> fast_bytes(std::size_t{8} << 20, 0xa5);
    std::vector<std::vector<double>> samples(engine_table.size());
    std::vector<double> trial_samples;
    std::vector<int> led(engine_table.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t e = 0; e < engine_table.size(); ++e) {
            const EngineEntry& entry = engine_table[e];
            if (!engine_runs_on(entry.engine, processor)) continue;
            samples[e].push_back(
                measure(entry.engine, key, mode,
                        entry.engine == Engine::Reference ? reference_bytes : fast_bytes));
        }
        Engine leader = Engine::Reference;
        trial_samples.push_back(measure_trial(processor, key, mode, fast_bytes, leader));
        ++led[static_cast<std::size_t>(leader)];
    }
    trial.speed = median(trial_samples);
    for (const EngineEntry& entry : engine_table)
        if (led[static_cast<std::size_t>(entry.engine)] >
            led[static_cast<std::size_t>(trial.leader)])
            trial.leader = entry.engine;
    std::vector<double> figures;
    figures.reserve(samples.size());
    for (const std::vector<double>& engine_samples : samples)
        figures.push_back(engine_samples.empty() ? 0 : median(engine_samples));
    return figures;
}

const char* vendor_name(Vendor vendor) {
    switch (vendor) {
    case Vendor::Amd: return "AMD";
    case Vendor::Intel: return "Intel";
    case Vendor::Other: break;
    }
    return "other";
}

// The table: a row per key length and mode, every engine's MB/s, the table's
// choice and its share of the fastest, a run's trial of the engines (what
// the run goes on with), its share of the fastest and of the AVX2 engine
// (which every run took on a processor with AVX2 before the other engines
// came); and whether the trial fell behind the fastest engine, or behind
// that earlier engine, by more than the noise.
void engine_table_figures(const Processor& processor) {
    if (const EngineEntry* forced = forced_engine())
        std::printf("KVT_ENGINE forces %s: every choice below is that engine\n", forced->name);
    std::printf("MB/s, medians of %d alternate runs of every engine, 8 MiB in %zu-byte chunks\n",
                rounds, max_buffer_size);
    std::printf("%-8s %-4s", "mode", "n");
    for (const EngineEntry& entry : engine_table) std::printf(" %10s", entry.name);
    std::printf("  %-8s %6s  %8s %-8s %6s %8s\n", "table", "share", "trial", "went on", "share",
                "of avx2");
    for (std::size_t n : key_lengths) {
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            TrialFigure trial;
            const std::vector<double> figures = engine_figures(processor, n, mode, trial);
            const Engine chosen =
                forced_engine() ? chosen_engine(n, mode) : measured_choice(processor, n, mode);
            std::size_t best = 0, chosen_at = 0, avx2_at = 0;
            for (std::size_t e = 0; e < figures.size(); ++e) {
                if (figures[e] > figures[best]) best = e;
                if (engine_table[e].engine == chosen) chosen_at = e;
                if (engine_table[e].engine == Engine::Avx2) avx2_at = e;
            }
            std::printf("%-8s %-4zu", mode == CipherMode::Encrypt ? "encrypt" : "decrypt", n);
            for (double figure : figures) {
                if (figure > 0)
                    std::printf(" %10.1f", figure);
                else
                    std::printf(" %10s", "-");
            }
            const double share = figures[chosen_at] / figures[best];
            const double trial_share = trial.speed / figures[best];
            std::printf("  %-8s %5.1f%%  %8.1f %-8s %5.1f%%", engine_name(chosen), 100.0 * share,
                        trial.speed, engine_name(trial.leader), 100.0 * trial_share);
            if (figures[avx2_at] > 0) {
                const double of_avx2 = trial.speed / figures[avx2_at];
                std::printf(" %7.1f%%", 100.0 * of_avx2);
                if (of_avx2 < 1.0 - noise) std::printf("  SLOWER THAN AVX2");
            }
            std::printf("%s\n", trial_share < 1.0 - noise ? "  SLOWER THAN THE FASTEST" : "");
            std::fflush(stdout);
        }
    }
}

// The first table of measured choices that fits the processor.
const char* fitting_table(const Processor& processor) {
    for (const ChoiceTable& table : choice_tables)
        if (table.fits(processor)) return table.measured_on;
    return "none";
}

// The engines' table on this processor; and where it has AVX-512, again as
// a processor of its family without it (a virtual machine may hide it, and
// it shows how the trial does where AVX2 is the fastest vector engine).
void engine_tables() {
    const Processor& processor = this_processor();
    std::printf("processor: %s family %d model %d, AVX2 %s, AVX-512 %s\n",
                vendor_name(processor.vendor), processor.family, processor.model,
                processor.avx2 ? "yes" : "no", processor.avx512 ? "yes" : "no");
    std::printf("choice table: %s\n", fitting_table(processor));
    engine_table_figures(processor);
    if (!processor.avx512 || forced_engine()) return;
    Processor without = processor;
    without.avx512 = false;
    std::printf("\nthe same processor without AVX-512; choice table: %s\n", fitting_table(without));
    engine_table_figures(without);
}

struct ProgramRun {
    double speed = 0;  // MB/s
    long peak_kib = 0;
    int status = -1;
};

// The 64 MiB input and the piped answers for one key, written once and used
// by every round.
struct ProgramFiles {
    std::string dir, input, output, answers, key;
};

// How the program is given the run.
// Each face writes a new output, as a run usually does; the last one
// replaces the output the round before left, which costs the kernel the
// freeing of the old file's pages and the program a look at the kernel's
// table of locks (whether another run writes it).
enum class Face { Dialogue, CommandFiles, CommandPipe, CommandReplacing };
constexpr Face faces[] = {Face::Dialogue, Face::CommandFiles, Face::CommandPipe,
                          Face::CommandReplacing};
constexpr const char* face_names[] = {"dialogue", "kvt -e -k KEY -o OUT IN",
                                      "cat IN | kvt -e -k KEY > OUT",
                                      "kvt -e -f -k KEY -o OUT IN, OUT there"};

bool make_program_files(ProgramFiles& files, std::size_t n) {
    // On tmpfs where there is one: the sync of the output then measures the
    // program, not the disk.
    files.dir =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvt-bench-XXXXXX" : "/tmp/kvt-bench-XXXXXX";
    if (!mkdtemp(files.dir.data())) return false;
    files.input = files.dir + "/in";
    files.output = files.dir + "/out";
    files.answers = files.dir + "/answers";
    files.key = files.dir + "/key";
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
    file = std::fopen(files.key.c_str(), "wb");
    if (!file) return false;
    std::fprintf(file, "%s\n", program_key(n).c_str());
    std::fclose(file);
    return true;
}

void remove_program_files(const ProgramFiles& files) {
    std::remove(files.input.c_str());
    std::remove(files.output.c_str());
    std::remove(files.answers.c_str());
    std::remove(files.key.c_str());
    rmdir(files.dir.c_str());
}

// Runs the program once on the files, through the face given.
ProgramRun run_program(const char* program, const ProgramFiles& files, Face face) {
    ProgramRun run;
    char resolved[4096];
    if (!realpath(program, resolved)) return run;
    const std::string program_path = resolved;

    std::fflush(stdout);
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        const char* path = program_path.c_str();
        switch (face) {
        case Face::Dialogue:
            if (!std::freopen(files.answers.c_str(), "rb", stdin) ||
                !std::freopen("/dev/null", "wb", stdout))
                _exit(127);
            execl(path, path, static_cast<char*>(nullptr));
            break;
        case Face::CommandFiles:
        case Face::CommandReplacing:
            execl(path, path, "-e", "-q", "-f", "-k", files.key.c_str(), "-o", files.output.c_str(),
                  files.input.c_str(), static_cast<char*>(nullptr));
            break;
        case Face::CommandPipe: {
            // A real pipe in front, as cat would give it.
            int fds[2];
            if (pipe(fds) != 0) _exit(127);
            if (fork() == 0) {
                close(fds[0]);
                int in = open(files.input.c_str(), O_RDONLY);
                char chunk[1 << 16];
                ssize_t got;
                while (in >= 0 && (got = read(in, chunk, sizeof chunk)) > 0)
                    if (write(fds[1], chunk, static_cast<std::size_t>(got)) != got) break;
                _exit(0);
            }
            close(fds[1]);
            if (dup2(fds[0], STDIN_FILENO) < 0 || !std::freopen(files.output.c_str(), "wb", stdout))
                _exit(127);
            execl(path, path, "-e", "-q", "-k", files.key.c_str(), static_cast<char*>(nullptr));
            break;
        }
        }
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

// The program's faces against its engines' trial on the same key, measured
// alternately: the clock of this kind of machine drifts by a quarter within
// minutes, so a figure from earlier in the run would not do.
void whole_program(const char* program, std::size_t n) {
    constexpr std::size_t face_count = sizeof faces / sizeof faces[0];
    // Each round's figures against the engine's of the same round: the
    // median of those shares stands against the drift of the clock and the
    // load of other work better than a share of two medians.
    std::vector<double> speeds[face_count], shares[face_count], engine_speeds;
    ProgramRun runs[face_count];
    std::vector<std::uint8_t> bytes(std::size_t{16} << 20, 0xa5);
    Engine leader = Engine::Reference;
    ProgramFiles files;
    if (make_program_files(files, n)) {
        for (int round = 0; round < 9; ++round) {
            // The program's engine is the one its trial goes on with.
            double engine_speed =
                measure_trial(this_processor(), program_key(n), CipherMode::Encrypt, bytes, leader);
            engine_speeds.push_back(engine_speed);
            for (std::size_t f = 0; f < face_count; ++f) {
                if (faces[f] != Face::CommandReplacing) std::remove(files.output.c_str());
                runs[f] = run_program(program, files, faces[f]);
                speeds[f].push_back(runs[f].speed);
                shares[f].push_back(runs[f].speed / engine_speed);
            }
        }
    }
    remove_program_files(files);
    if (engine_speeds.empty()) {
        std::printf("program  n=%-3zu  could not write the bench files\n", n);
        return;
    }
    for (std::size_t f = 0; f < face_count; ++f) {
        std::printf(
            "program  n=%-3zu  %8.1f MB/s  %5.1f%% of the engine (a trial, last on %s, %.1f "
            "MB/s)  peak memory %ld KiB  status %d  %s\n",
            n, median(speeds[f]), 100.0 * median(shares[f]), engine_name(leader),
            median(engine_speeds), runs[f].peak_kib, runs[f].status, face_names[f]);
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_and_wait(const std::vector<std::string>& words) {
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 1000 files of 4 KiB: one process with -S, against one process per file.
void many_files(const char* program) {
    char resolved[4096];
    if (!realpath(program, resolved)) return;
    std::string dir =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvt-bench-XXXXXX" : "/tmp/kvt-bench-XXXXXX";
    if (!mkdtemp(dir.data())) return;
    std::string key = dir + "/key";
    if (std::FILE* file = std::fopen(key.c_str(), "wb")) {
        std::fputs("many files key\n", file);
        std::fclose(file);
    }
    std::vector<std::string> names;
    std::vector<char> block(4096, 'm');
    for (int i = 0; i < 1000; ++i) {
        names.push_back(dir + "/f" + std::to_string(i));
        if (std::FILE* file = std::fopen(names.back().c_str(), "wb")) {
            std::fwrite(block.data(), 1, block.size(), file);
            std::fclose(file);
        }
    }
    std::vector<std::string> one = {resolved, "-e", "-q", "-f", "-k", key, "-S", ".one"};
    one.insert(one.end(), names.begin(), names.end());
    auto start = Clock::now();
    int one_status = run_and_wait(one);
    double one_seconds = seconds_since(start);
    start = Clock::now();
    int each_status = 0;
    for (const std::string& name : names)
        each_status |=
            run_and_wait({resolved, "-e", "-q", "-f", "-k", key, "-o", name + ".each", name});
    double each_seconds = seconds_since(start);
    std::printf(
        "many     1000 files of 4 KiB: one process with -S %.2f s (status %d), "
        "1000 processes %.2f s (status %d)\n",
        one_seconds, one_status, each_seconds, each_status);
    for (const std::string& name : names) {
        std::remove(name.c_str());
        std::remove((name + ".one").c_str());
        std::remove((name + ".each").c_str());
    }
    std::remove(key.c_str());
    rmdir(dir.c_str());
}

// A run with deletion through the core's own proving stage (core/
// proving_stage.h), on a disk (beside this program's working folder, so that
// the drop of the output's pages makes the proof read the device): the run,
// with the output proven in segments beside it or not, the output's sync,
// the last segment's proof, and the wipe's writes of 0xFF with their sync
// (into a copy, so that the input serves every round). Alternately with and
// without the proof, n rounds; the medians side by side.
// Where a run with deletion spends its time: to the run's end, the output's
// sync, the proof's end, the wipe's end (seconds from the start).
struct DeletionPhases {
    double run = 0, sync = 0, proof = 0, wipe = 0;
};

DeletionPhases deletion_run(const std::string& input, const std::string& output,
                            const std::string& wiped, std::size_t length, bool proven) {
    const std::string key = program_key(15);
    DeletionPhases phases;
    auto start = Clock::now();
    std::FILE* in = std::fopen(input.c_str(), "rb");
    int output_fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::FILE* out = fdopen(dup(output_fd), "wb");
    if (!in || output_fd < 0 || !out) return {-1, -1, -1, -1};
    RunningKey running = make_running_key(key);
    RunCounters counters = prepare_run(running, in);
    bool ok = true;
    {
        ProvingStage proving;
        if (proven) {
            ProvingSetup setup;
            setup.files = {output_fd, fileno(in)};
            setup.output = out;
            setup.run_mode = CipherMode::Encrypt;
            setup.input_length = counters.input_length;
            proving.start(setup, running);
        }
        RunEnd end = run_file(running, counters, CipherMode::Encrypt, max_buffer_size, in,
                              proven ? proving.sink() : file_sink(out), OnByte{});
        ok = end.outcome == RunOutcome::Completed && std::fflush(out) == 0;
        phases.run = seconds_since(start);
        ok = ok && fsync(fileno(out)) == 0;
        phases.sync = seconds_since(start);
        if (proven) proving.run_ended(counters.bytes_processed);
        if (proven) ok = ok && !proving.write_back_fault() && !proving.finish(OnByte{}, nullptr);
        phases.proof = seconds_since(start);
    }
    int wipe_fd = open(wiped.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char> fill(1 << 16, '\xff');
    for (std::size_t done = 0; done < length; done += fill.size())
        ok = ok && write(wipe_fd, fill.data(), std::min(fill.size(), length - done)) > 0;
    ok = ok && fsync(wipe_fd) == 0;
    close(wipe_fd);
    std::fclose(out);
    close(output_fd);
    std::fclose(in);
    phases.wipe = ok ? seconds_since(start) : -1;
    return phases;
}

void proof_cost(bool with_gib) {
    std::vector<std::size_t> lengths = {std::size_t{1} << 20, std::size_t{64} << 20};
    if (with_gib) lengths.push_back(std::size_t{1} << 30);
    std::string dir = "kvt-proof-bench-XXXXXX";
    if (!mkdtemp(dir.data())) return;
    const std::string input = dir + "/in", output = dir + "/out", wiped = dir + "/wiped";
    std::printf(
        "run with deletion, proof against none, medians of alternate runs (%u of %u cores; "
        "the proof %s)\n",
        static_cast<unsigned>(processors_to_run_on()),
        static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)),
        processors_to_run_on() > 1 ? "beside the run" : "after the run");
    for (std::size_t length : lengths) {
        std::FILE* file = std::fopen(input.c_str(), "wb");
        if (!file) break;
        std::vector<char> block(1 << 20);
        std::mt19937 generator(5);
        for (char& c : block) c = static_cast<char>('a' + generator() % 26);
        for (std::size_t done = 0; done < length; done += block.size())
            std::fwrite(block.data(), 1, block.size(), file);
        std::fclose(file);
        std::vector<double> with, without, waited, run_to_sync, run_to_sync_proven;
        // A short run is more at the mercy of the machine's other work: more
        // rounds of it.
        const int proof_rounds = length < (std::size_t{64} << 20) ? 61 : 15;
        for (int round = 0; round < proof_rounds; ++round) {
            DeletionPhases none = deletion_run(input, output, wiped, length, false);
            DeletionPhases proven = deletion_run(input, output, wiped, length, true);
            without.push_back(none.wipe);
            with.push_back(proven.wipe);
            waited.push_back(proven.proof - proven.sync);
            run_to_sync.push_back(none.sync);
            run_to_sync_proven.push_back(proven.sync);
        }
        double a = median(without), b = median(with);
        std::printf(
            "%5zu MiB  without %8.3f s  with the proof %8.3f s  ratio %.2f (%d rounds)%s\n"
            "          to the output's sync %.4f s against %.4f s; then waits %.4f s for the "
            "proof\n",
            length >> 20, a, b, b / a, proof_rounds,
            *std::min_element(with.begin(), with.end()) < 0 ? "  (a run failed)" : "",
            median(run_to_sync_proven), median(run_to_sync), median(waited));
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    std::remove(wiped.c_str());
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool program_only = argc > 2 && std::strcmp(argv[argc - 1], "--program") == 0;
    if (program_only) --argc;
    bool with_gib = argc > 1 && std::strcmp(argv[argc - 1], "--gib") == 0;
    if (with_gib) --argc;
    bool proof_only = argc > 1 && std::strcmp(argv[argc - 1], "--proof-only") == 0;
    if (proof_only) --argc;
    if (!program_only) {
        if (!proof_only) engine_tables();
        proof_cost(with_gib);
    }
    if (proof_only) return 0;
    if (argc > 1) {
        for (std::size_t n : {5u, 15u, 63u, 511u}) whole_program(argv[1], n);
        many_files(argv[1]);
    }
    return 0;
}
