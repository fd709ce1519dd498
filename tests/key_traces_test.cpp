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
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/syscall.h>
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

// Polls until done() holds or ten seconds have passed; true if it held.
template <typename Condition>
bool eventually(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    // earlier one left.
    const std::string plain = random_bytes(generator, max_buffer_size + 3000);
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
