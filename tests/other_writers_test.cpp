// Other programs that take no lock and write into the input or the output
// while a run goes on (dd conv=notrunc, a shell's >, a shared mapping): the
// input must then be kept, its new bytes with it; and readers' locks on the
// output must not refuse a run.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string input_in_use =
    "Error 8: \aAnother program has had the input file open since it was read!\n";
const std::string output_in_use =
    "Error 8: \aAnother program has had the output file open during the run!\n";

// Why these tests cannot run here, or "" when they can: the kernel must
// grant leases on the scratch folder's file system, and the other programs
// must be on the machine.
std::string missing_means(const ScratchDir& dir, const std::vector<std::string>& tools) {
    write_file(dir / "probe", "probe");
    int fd = open((dir / "probe").c_str(), O_RDONLY);
    bool leases = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) close(fd);
    unlink((dir / "probe").c_str());
    if (!leases) return "this file system grants no leases";
    for (const std::string& tool : tools)
        if (run_command({"sh", "-c", "command -v " + tool}) != 0) return tool + " is not installed";
    return "";
}

// Whether strace, given a file's name, sees the program's calls on its
// descriptors: as an ordinary user it cannot read the descriptors of the
// program, which makes itself non-dumpable, and holds nothing back.
bool strace_follows_kvt(const ScratchDir& dir) {
    write_file(dir / "traced", "traced");
    run_kvt(dir.path, answer_lines("traced", "/dev/null", "1", "0", "1", "abcd"),
            {"strace", "-f", "-o", dir / "trace", "-P", dir / "traced", "-e", "trace=read"});
    return read_file(dir / "trace").find("read(") != std::string::npos;
}

std::string missing_strace_means(const ScratchDir& dir, const std::vector<std::string>& tools) {
    std::string missing = missing_means(dir, tools);
    if (missing.empty() && !strace_follows_kvt(dir))
        missing = "strace cannot follow the program's descriptors as this user";
    return missing;
}

// The python3 that every user may run (a per-user installation may be out
// of reach of the unprivileged user).
std::string python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Polls until condition() holds, for up to a minute (a deadline for a hang
// only: each condition is bound to come); true if it held.
bool wait_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

const std::string patch = "17 bytes of dd's.";  // what dd writes into the input

struct WriterCase {
    const char* name;
    std::size_t length;  // of the input
    std::string held;    // the file whose writes stop the program, "" for none
    // Which of its writes stop it (strace's when=): the other program opens
    // the file while the program is held after the first, and is done
    // before the program runs on from the second, which comes before its
    // last write. How soon either program runs then is left to no clock.
    std::string stops;
    std::function<std::vector<std::string>(const ScratchDir&)> other;  // empty: no other program
    std::string error_8;  // "" when the input is to be deleted
    std::function<void(const ScratchDir&, const std::string& plain)> check;
};

// The run held as the case says while the other program acts: its status
// and screen.
ProgramRun run_with_other_writer(const ScratchDir& dir, const WriterCase& c) {
    write_file(dir / ".answers", answer_lines("in", "out", "1", "0", "0", "abcd"));
    const std::string trace = dir / "trace";
    std::vector<std::string> prefix;
    if (!c.held.empty())
        prefix = {"strace", "-f", "-o",          trace, "-P",
                  c.held,   "-e", "trace=write", "-e",  stop_after("write", c.stops)};
    pid_t tracer = start_kvt(dir.path, dir / ".answers", prefix);
    std::vector<std::string> other = c.other(dir);
    if (!other.empty()) {
        bool held = wait_for_stops(trace, 1);
        pid_t program = program_child(tracer);
        EXPECT_TRUE(held && program > 0) << c.name << ": the program was not held";
        int other_status = -1;
        act_while_stopped(program, [&] { other_status = run_command(other); });
        EXPECT_EQ(0, other_status) << c.name;
        EXPECT_TRUE(wait_for_stops(trace, 2)) << c.name << ": the program was not held again";
        if (program > 0) kill(program, SIGCONT);
    }
    ProgramRun run;
    run.status = wait_for_exit(tracer);
    run.screen = read_file(dir / ".screen");
    return run;
}

// Each other program acts at the moment named, its open held back (by the
// run's lease) only until the run is let go again.
TEST(OtherWriters, AWriteWhileTheRunGoesOnKeepsTheInput) {
    ScratchDir probe_dir;
    std::string missing = missing_strace_means(probe_dir, {"strace", "dd"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    const WriterCase cases[] = {
        // The wipe writes 64 KiB at a time: four writes, held after the
        // first and the third.
        {"dd into the input once the wipe has begun", 200000, "in", "1+2",
         [](const ScratchDir& d) {
             return std::vector<std::string>{"dd",         "if=" + d / "patch", "of=" + d / "in",
                                             "bs=1",       "seek=100",          "conv=notrunc",
                                             "status=none"};
         },
         input_in_use,
         [](const ScratchDir& d, const std::string&) {
             std::string in = read_file(d / "in");
             ASSERT_EQ(200000u, in.size());
             EXPECT_EQ('\xff', in[0]);
             EXPECT_EQ(patch, in.substr(100, patch.size()));
         }},
        // The run writes 55000 bytes at a time: three writes, held after
        // the first and the second.
        {"a shell's > onto the output half written", 165000, "out", "1..2",
         [](const ScratchDir& d) {
             return std::vector<std::string>{"sh", "-c", "echo another line > " + d / "out"};
         },
         output_in_use,
         [](const ScratchDir& d, const std::string& plain) {
             EXPECT_EQ(plain, read_file(d / "in"));
             EXPECT_EQ("another line\n", read_file(d / "out").substr(0, 13));
         }},
        {"no other program", 200000, "", "",
         [](const ScratchDir&) { return std::vector<std::string>{}; }, "",
         [](const ScratchDir& d, const std::string& plain) {
             EXPECT_FALSE(file_exists(d / "in"));
             EXPECT_EQ(
                 plain,
                 run_through("abcd", read_file(d / "out"), CipherMode::Decrypt, 55000).output);
         }},
    };
    std::mt19937 generator(17);
    for (const WriterCase& c : cases) {
        ScratchDir dir;
        std::string plain = random_bytes(generator, c.length, 0, 254);
        write_file(dir / "in", plain);
        write_file(dir / "out", "");
        write_file(dir / "patch", patch);
        ProgramRun run = run_with_other_writer(dir, c);
        std::string closing = closing_part(run.screen);
        if (c.error_8.empty()) {
            EXPECT_EQ(0, run.status) << c.name;
            EXPECT_TRUE(ends_with(closing, "Input file *** in *** DELETED")) << c.name << closing;
        } else {
            EXPECT_EQ(8, run.status) << c.name;
            EXPECT_TRUE(ends_with(closing, "Input file *** in *** NOT DELETED" + c.error_8))
                << c.name << ": " << closing;
        }
        c.check(dir, plain);
    }
}

// A writer through a shared mapping that has touched its page before the
// run changes the file without changing its times: the run must keep it.
TEST(OtherWriters, AMappingWrittenBeforeTheRunKeepsTheInput) {
    ScratchDir dir;
    std::string missing = missing_means(dir, {python()});
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string plain(30000, 'm');
    write_file(dir / "in", plain);
    write_file(dir / "mapper.py",
               "import mmap, os, sys, time\n"
               "d = sys.argv[1]\n"
               "f = open(d + '/in', 'r+b')\n"
               "m = mmap.mmap(f.fileno(), 0)\n"
               "f.close()\n"
               "m[0:6] = b'before'\n"
               "open(d + '/mapped', 'w').close()\n"
               "while not os.path.exists(d + '/go'): time.sleep(0.01)\n"
               "m[10:15] = b'after'\n"
               "m.close()\n");
    int mapper_status = -1;
    std::thread mapper([&] {
        mapper_status = run_command({python(), dir / "mapper.py", dir.path});
    });
    ASSERT_TRUE(wait_until([&] { return file_exists(dir / "mapped"); }));
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"));
    write_file(dir / "go", "");
    mapper.join();
    EXPECT_EQ(0, mapper_status);
    EXPECT_EQ(8, run.status);
    EXPECT_EQ("Input file *** in *** NOT DELETED" + input_in_use, closing_part(run.screen));
    std::string expected = plain;
    expected.replace(0, 6, "before");
    expected.replace(10, 5, "after");
    EXPECT_EQ(expected, read_file(dir / "in"));
}

// Any user who may read the output can lock it for reading, or take an
// flock on it: neither is another run writing it, and neither refuses the
// run (as root, the locks are another user's).
TEST(OtherWriters, ReadersLocksDoNotRefuseTheRun) {
    ScratchDir dir;
    std::string missing = missing_means(dir, {python()});
    if (!missing.empty()) GTEST_SKIP() << missing;
    write_file(dir / "in", hello);
    write_file(dir / "out", "old output");
    chmod((dir / "out").c_str(), 0644);
    write_file(
        dir / "locker.py",
        "import fcntl, os, struct, sys, time\n"
        "d = sys.argv[1]\n"
        "f = open(d + '/out', 'rb')\n"
        "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
        "g = open(d + '/out', 'rb')\n"
        "fcntl.fcntl(g, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 0, 0, 0))\n"
        "open(d + '/locked', 'w').close()\n"
        "while not os.path.exists(d + '/go'): time.sleep(0.01)\n");
    chmod((dir / "locker.py").c_str(), 0644);
    std::vector<std::string> locker = unprivileged_prefix();
    locker.insert(locker.end(), {python(), dir / "locker.py", dir.path});
    int locker_status = -1;
    std::thread holder([&] { locker_status = run_command(locker); });
    bool locked = wait_until([&] { return file_exists(dir / "locked"); });
    ProgramRun run;
    if (locked) run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    write_file(dir / "go", "");
    holder.join();
    ASSERT_TRUE(locked) << "the locks could not be taken: " << locker_status;
    EXPECT_EQ(0, run.status) << run.screen;
    EXPECT_EQ(hex_to_bytes(hello_under_abcd_hex), read_file(dir / "out"));
}

// Where the kernel's table of locks cannot be read, the second run is
// refused by the lock itself once it has opened the output; that open has
// broken the first run's lease, which then keeps its input.
TEST(OtherWriters, SecondRunIsRefusedWithoutTheTableOfLocks) {
    ScratchDir dir;
    std::string missing = missing_strace_means(dir, {"strace"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string plain(20000, 's');
    write_file(dir / "in", plain);
    write_file(dir / "out", "");
    // The first run held, by a stop, once its output is written and synced.
    write_file(dir / ".answers", answer_lines("in", "out", "1", "0", "0", "abcd"));
    const std::string trace = dir / "trace";
    pid_t tracer = start_kvt(dir.path, dir / ".answers",
                             {"strace", "-f", "-o", trace, "-P", "out", "-e", "trace=fsync", "-e",
                              stop_after("fsync", "1")});
    bool held = wait_for_stops(trace, 1);
    pid_t program = program_child(tracer);
    EXPECT_TRUE(held && program > 0) << "the first run was not held";
    ASSERT_EQ(0, mkdir((dir / "b").c_str(), 0777));
    write_file(dir / "b/other", "another input");
    ProgramRun second;
    act_while_stopped(program, [&] {
        second = run_kvt(dir / "b", answer_lines("other", "../out", "1", "0", "1", "wxyz"),
                         {"strace", "-f", "-P", "/proc/locks", "-e", "inject=openat:error=EACCES"});
    });
    ProgramRun first;
    first.status = wait_for_exit(tracer);
    first.screen = read_file(dir / ".screen");
    EXPECT_EQ(2, second.status);
    EXPECT_TRUE(ends_with(second.screen, "Error 2: Cannot create file <../out> for writing\n"))
        << second.screen;
    EXPECT_EQ(8, first.status);
    EXPECT_EQ("Input file *** in *** NOT DELETED" + output_in_use, closing_part(first.screen));
    EXPECT_EQ(plain, read_file(dir / "in"));
    EXPECT_EQ(plain,
              run_through("abcd", read_file(dir / "out"), CipherMode::Decrypt, 55000).output);
}

}  // namespace
