// What a run leaves of its keys in the process's memory: read at the last
// system call, after the secrets are cleared, the memory holds neither the
// typed key nor 8 bytes in a row of the working key the run ended with, on
// every engine (forced by KVT_ENGINE), every path that the engines take for
// a key's length, and in both directions.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/engine.h"
#include "tests/support.h"

// Named in test output by the engine's name, not its bytes (found by
// argument-dependent lookup, so beside EngineEntry, outside the namespace).
void PrintTo(const EngineEntry& entry, std::ostream* out);
void PrintTo(const EngineEntry& entry, std::ostream* out) {
    *out << entry.name;
}

namespace {

// Polls until done() holds or a minute has passed (a deadline for a hang
// only); true if it held.
template <typename Condition>
bool eventually(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The system call that the process is in; -1 when it is running or unknown.
long current_syscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
    return std::stol(first);
}

struct Region {
    std::string map_line;  // from /proc/PID/maps
    std::string bytes;
};

// The process's writable memory: data, heap and stacks. Mappings of more
// than 64 MiB are the sanitizers' reserved shadow and are passed over.
std::vector<Region> writable_memory(pid_t pid) {
    std::vector<Region> regions;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return regions;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > (64ul << 20)) continue;
        Region region{line, std::string(end - start, '\0')};
        ssize_t got =
            pread(mem, region.bytes.data(), region.bytes.size(), static_cast<off_t>(start));
        region.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        regions.push_back(std::move(region));
    }
    close(mem);
    return regions;
}

std::string place_of(const std::vector<Region>& memory, const std::string& text) {
    for (const Region& region : memory) {
        std::size_t at = region.bytes.find(text);
        if (at != std::string::npos) return region.map_line + " +" + std::to_string(at);
    }
    return "";
}

std::uint64_t piece_at(const char* bytes, std::size_t width) {
    std::uint64_t piece = 0;
    std::memcpy(&piece, bytes, width);
    return piece;
}

// Where the first run of `width` bytes that also stands in key lies in
// memory, with the key's bytes found; "" when there is none.
std::string piece_in_memory(const std::vector<Region>& memory, const std::string& key,
                            std::size_t width) {
    std::unordered_set<std::uint64_t> pieces;
    for (std::size_t i = 0; i + width <= key.size(); ++i)
        pieces.insert(piece_at(key.data() + i, width));
    for (const Region& region : memory)
        for (std::size_t at = 0; at + width <= region.bytes.size(); ++at)
            if (pieces.count(piece_at(region.bytes.data() + at, width)) != 0)
                return region.map_line + " +" + std::to_string(at) + ": " +
                       bytes_to_hex(region.bytes.substr(at, width));
    return "";
}

// A typed key of letters and digits, which the key line takes as they are.
std::string typed_key(std::mt19937& generator, std::size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string key(length, 'a');
    for (char& c : key) c = alphabet[generator() % (sizeof alphabet - 1)];
    return key;
}

struct KeyPath {
    std::size_t typed_length;
    const char* path;  // n, the working key's length, and how the engines hold it
};

// Sets an environment variable for the programs started while it lives.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
};

class KeyTraces : public testing::TestWithParam<EngineEntry> {};

TEST_P(KeyTraces, NoWorkingKeyOrTypedKeyLeftAtTheLastSystemCall) {
    // Another process's memory is read only with the right to trace it.
    if (!running_as_root()) GTEST_SKIP() << "reading the program's memory needs root";
    if (!GetParam().supported())
        GTEST_SKIP() << GetParam().name << ": this processor cannot run it";
    const ScopedEnvironment forced("KVT_ENGINE", GetParam().name);
    const KeyPath paths[] = {
        {4, "n 5: one 64-bit word; one 128-bit register; five key terms; one 512-bit register"},
        {9, "n 9: two 64-bit words; nine key terms"},
        {14, "n 15: two 64-bit words; one 128-bit register; fifteen key terms"},
        {16, "n 17: loops over the key; two 128-bit registers"},
        {40, "n 41: three 128-bit registers, the shifted key in memory"},
        {61, "n 61: four 128-bit registers"},
        {66, "n 67: two 512-bit registers"},
        {100, "n 101: seven 128-bit registers"},
        {126, "n 127: eight 128-bit registers"},
        {200, "n 201: seven 256-bit vectors; four 512-bit registers"},
        {258, "n 259: five 512-bit registers, 16-bit counts"},
        {511, "n 511: sixteen 256-bit vectors; eight 512-bit registers"},
    };
    std::mt19937 generator(5150);
    // More than one chunk, so that the last chunk starts from a key that an
    // earlier one left; and long enough to be transformed on a thread of
    // its own, whose registers and stack must be left clear too.
    const std::string plain = random_bytes(generator, (std::size_t{1} << 20) + 3000);
    const std::string marker = "traces-marker-4e1c";  // the input's name, kept in memory
    for (const KeyPath& path : paths) {
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            const bool encrypt = mode == CipherMode::Encrypt;
            SCOPED_TRACE(std::string(path.path) + (encrypt ? ", encrypt" : ", decrypt"));
            const std::string key = typed_key(generator, path.typed_length);
            ScratchDir dir;
            write_file(dir / marker, plain);
            write_file(dir / "answers",
                       answer_lines(marker, "out", encrypt ? "1" : "2", "0", "1", key));
            // Held at the entry of exit_group, after the exit handlers.
            pid_t tracer = start_kvt(dir.path, dir / "answers",
                                     {"strace", "-o", "/dev/null", "-e", "trace=exit_group", "-e",
                                      "inject=exit_group:delay_enter=60000000"});
            pid_t pid = -1;
            ASSERT_TRUE(eventually([&] { return (pid = program_child(tracer)) > 0; }));
            ASSERT_TRUE(eventually([&] { return current_syscall(pid) == SYS_exit_group; }))
                << read_file(dir / ".screen");
            const std::vector<Region> memory = writable_memory(pid);
            kill(pid, SIGKILL);
            kill(tracer, SIGKILL);
            wait_for_exit(tracer);

            ASSERT_NE("", place_of(memory, marker)) << "the memory was not read";
            EXPECT_EQ("", place_of(memory, key));
            Transformed run = run_through(key, plain, mode, max_buffer_size);
            ASSERT_EQ(RunOutcome::Completed, run.outcome);
            ASSERT_EQ(run.output, read_file(dir / "out")) << "not the run the program made";
            const std::string working(reinterpret_cast<const char*>(run.key.key_bytes),
                                      static_cast<std::size_t>(run.key.length));
            EXPECT_EQ("",
                      piece_in_memory(memory, working, std::min<std::size_t>(8, working.size())))
                << "working key " << bytes_to_hex(working);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, KeyTraces, testing::ValuesIn(engine_table),
                         [](const testing::TestParamInfo<EngineEntry>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

namespace {

// Where the first run of 16 bytes that also stands in key lies in memory;
// "" when there is none.
std::string long_piece_in_memory(const std::vector<Region>& memory, const std::string& key) {
    constexpr std::size_t width = 16;
    std::unordered_set<std::string_view> pieces;
    for (std::size_t i = 0; i + width <= key.size(); ++i)
        pieces.insert(std::string_view(key).substr(i, width));
    for (const Region& region : memory)
        for (std::size_t at = 0; at + width <= region.bytes.size(); ++at)
            if (pieces.count(std::string_view(region.bytes).substr(at, width)) != 0)
                return region.map_line + " +" + std::to_string(at) + ": " +
                       region.bytes.substr(at, width);
    return "";
}

// The typed key's 16-byte pieces in memory, read at the final prompt and at
// the last system call of a dialogue at a terminal that wiped its input (the
// key typed twice and compared): the vector registers that held the key must
// not reach the stack afterwards, as the dynamic linker's lazy binding of a
// library's call would put them there.
TEST(KeyTraces, NoPieceOfALongTypedKeyLeftAfterAWipe) {
    if (!running_as_root()) GTEST_SKIP() << "reading the program's memory needs root";
    std::mt19937 generator(2604);
    const std::string marker = "wiped-marker-77a1";
    for (std::size_t length : {255u, 256u, 300u, 383u, 447u, 511u}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("key of " + std::to_string(length) + " bytes, run " + std::to_string(run));
            const std::string key = typed_key(generator, length);
            ScratchDir dir;
            write_file(dir / marker,
                       random_bytes(generator, 3000 + 997 * static_cast<std::size_t>(run)));
            // Held at the entry of exit_group, after the exit handlers.
            Terminal terminal(dir.path,
                              "sh -c 'echo $$ > tracer; exec strace -o /dev/null -e "
                              "trace=exit_group -e inject=exit_group:delay_enter=60000000 " +
                                  kvt_binary() + "'");
            pid_t pid = -1;
            ASSERT_TRUE(eventually([&] {
                std::string tracer = read_file(dir / "tracer");
                return !tracer.empty() && (pid = program_child(std::stoi(tracer))) > 0;
            }));
            terminal.answer_five({marker, "out", "1", "0", "0"});
            terminal.answer(key);
            ASSERT_TRUE(terminal.wait_for("KEY (again):")) << terminal.screen_text();
            terminal.answer(key);
            ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
            ASSERT_TRUE(eventually([&] { return current_syscall(pid) == SYS_read; }));
            const std::vector<Region> at_prompt = writable_memory(pid);
            terminal.send_keys({"x"});
            ASSERT_TRUE(eventually([&] { return current_syscall(pid) == SYS_exit_group; }));
            const std::vector<Region> at_exit = writable_memory(pid);
            kill(pid, SIGKILL);

            ASSERT_FALSE(file_exists(dir / marker)) << "the input was not deleted";
            ASSERT_NE("", place_of(at_prompt, marker)) << "the memory was not read";
            EXPECT_EQ("", long_piece_in_memory(at_prompt, key)) << "at the final prompt";
            EXPECT_EQ("", long_piece_in_memory(at_exit, key)) << "at exit";
        }
    }
}

}  // namespace

namespace {

// The process's vector registers (its whole XSAVE state) as it waits, read
// by attaching for a moment; "" when it cannot be attached.
std::string vector_registers(pid_t pid) {
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return "";
    std::string state;
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 &&
        waitpid(pid, &status, __WALL) == pid) {
        state.assign(1 << 16, '\0');
        iovec io{state.data(), state.size()};
        long got = ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_X86_XSTATE), &io);
        state.resize(got == 0 ? io.iov_len : 0);
    }
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return state;
}

// At the final prompt of a dialogue at a terminal that wiped its input, no
// vector register holds 16 bytes of the typed key: what the key's reading,
// the two keys' comparison and their clearing left there is gone, so that
// no later save of the registers (a lazy binding's, a signal's frame) can
// put it on the stack.
TEST(KeyTraces, NoPieceOfALongTypedKeyInTheRegistersAtTheFinalPrompt) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the x86-64 register state";
#endif
    if (!running_as_root()) GTEST_SKIP() << "attaching to the program needs root";
    std::mt19937 generator(2605);
    for (std::size_t length : {255u, 300u, 383u, 447u, 511u}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("key of " + std::to_string(length) + " bytes, run " + std::to_string(run));
            const std::string key = typed_key(generator, length);
            ScratchDir dir;
            write_file(dir / "in", random_bytes(generator, 2000));
            Terminal terminal(dir.path, "sh -c 'echo $$ > pid; exec " + kvt_binary() + "'");
            ASSERT_TRUE(terminal.wait_for_file(dir / "pid"));
            const pid_t pid = std::stoi(read_file(dir / "pid"));
            terminal.answer_five({"in", "out", "1", "0", "0"});
            terminal.answer(key);
            ASSERT_TRUE(terminal.wait_for("KEY (again):")) << terminal.screen_text();
            terminal.answer(key);
            ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
            ASSERT_TRUE(eventually([&] { return current_syscall(pid) == SYS_read; }));
            const std::string registers = vector_registers(pid);
            ASSERT_GE(registers.size(), 512u) << "the registers were not read";
            EXPECT_FALSE(file_exists(dir / "in"));
            EXPECT_EQ("", long_piece_in_memory({Region{"registers", registers}}, key));
            terminal.send_keys({"x"});
        }
    }
}

}  // namespace

namespace {

// The program's threads, each with the system call it is in (-1 when it
// runs or it is unknown).
std::vector<std::pair<pid_t, long>> threads_of(pid_t pid) {
    std::vector<std::pair<pid_t, long>> threads;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(entry.path() / "syscall");
        std::string first;
        long call = -1;
        if ((file >> first) && !first.empty() && first[0] >= '0' && first[0] <= '9')
            call = std::stol(first);
        threads.emplace_back(std::stoi(entry.path().filename().string()), call);
    }
    return threads;
}

// The time a thread of the program has run, in nanoseconds; 0 when unknown.
std::uint64_t run_time(pid_t pid, pid_t thread) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) +
                       "/schedstat");
    std::uint64_t nanoseconds = 0;
    file >> nanoseconds;
    return nanoseconds;
}

// The working key as every chunk of a run leaves it, one after another:
// among them every state a segment of the output is proven from.
std::string working_keys_of_a_run(const std::string& key, const std::string& plain,
                                  CipherMode mode) {
    RunningKey running = make_running_key(key);
    prepare_key(running);
    RunCounters counters{plain.size(), 0};
    std::string bytes = plain;
    std::string keys;
    for (std::size_t at = 0; at < bytes.size(); at += max_buffer_size) {
        std::size_t count = std::min(max_buffer_size, bytes.size() - at);
        transform_chunk_reference(running, counters, mode,
                                  reinterpret_cast<std::uint8_t*>(bytes.data() + at), count,
                                  OnByte{});
        keys.append(reinterpret_cast<const char*>(running.key_bytes),
                    static_cast<std::size_t>(running.length));
    }
    return keys;
}

// An ending signal while the output is proven in segments beside the run
// (the proving threads held at a segment's drop, the run and its transform
// waiting for them):
// the handler runs on the main thread, since the proving threads block
// every signal, and once it has cleared the secrets (held at its tgkill)
// the memory holds neither the typed key nor 8 bytes in a row of any state
// the working key took at a chunk's end, the segments' starts among them;
// the input is as it was.
TEST(KeyTraces, EndingSignalDuringTheSegmentedProof) {
    if (!running_as_root()) GTEST_SKIP() << "reading the program's memory needs root";
    KVT_SKIP_UNLESS_TRACEABLE();
    if (processors_to_run_on() < 2)
        GTEST_SKIP() << "one processor: the output is proven after the run, on one thread";
    std::mt19937 generator(2707);
    const std::string plain = random_bytes(generator, 3u << 20);
    const std::string marker = "segments-marker-5b2d";  // the input's name, kept in memory
    for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
        const bool encrypt = mode == CipherMode::Encrypt;
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        const std::string key = typed_key(generator, 40);
        ScratchDir dir;
        write_file(dir / marker, plain);
        write_file(dir / "answers",
                   answer_lines(marker, "out", encrypt ? "1" : "2", "0", "0", key));
        // Each proving thread held at its third drop of pages (its second
        // segment's),
        // and the handler at the tgkill it sends itself once it is done.
        pid_t tracer = start_kvt(dir.path, dir / "answers",
                                 {"strace", "-f", "-o", "/dev/null", "-e", "trace=fadvise64,tgkill",
                                  "-e", "inject=fadvise64:delay_enter=60000000:when=3", "-e",
                                  "inject=tgkill:delay_enter=60000000"});
        pid_t pid = -1;
        ASSERT_TRUE(eventually([&] { return (pid = program_child(tracer)) > 0; }));
        // Every other thread waiting, and not run since the poll before: a
        // transform still under way (as a thread held a moment at a lock is)
        // would write its chunk's key back after the handler cleared it.
        std::map<pid_t, std::uint64_t> ran_before;
        ASSERT_TRUE(eventually([&] {
            bool proof_held = false, others_waiting = true;
            std::map<pid_t, std::uint64_t> ran;
            for (auto [thread, call] : threads_of(pid)) {
                ran[thread] = run_time(pid, thread);
                if (thread != pid && call == SYS_fadvise64)
                    proof_held = true;
                else if (call != SYS_futex || ran[thread] != ran_before[thread])
                    others_waiting = false;
            }
            ran_before = ran;
            return proof_held && others_waiting;
        })) << read_file(dir / ".screen");
        const std::size_t threads = threads_of(pid).size();
        kill(pid, SIGTERM);
        ASSERT_TRUE(eventually([&] { return current_syscall(pid) == SYS_tgkill; }))
            << "the handler did not run on the main thread";
        const std::vector<Region> memory = writable_memory(pid);
        kill(pid, SIGKILL);
        kill(tracer, SIGKILL);
        wait_for_exit(tracer);

        EXPECT_GE(threads, 2u) << "no proving thread";
        ASSERT_NE("", place_of(memory, marker)) << "the memory was not read";
        EXPECT_EQ("", place_of(memory, key));
        EXPECT_EQ("", piece_in_memory(memory, working_keys_of_a_run(key, plain, mode), 8));
        EXPECT_TRUE(plain == read_file(dir / marker)) << "the input is not as it was";
    }
}

}  // namespace
