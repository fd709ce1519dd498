// A signal that ends the program in the middle of the wipe: the input is
// left partly overwritten under its name, and the last words say so.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// True once the file's modification time has moved from `before`: the
// wipe's first buffer is out. Only stat: an open of the input by this test
// would be another program's open, which keeps the input without a wipe.
bool wipe_begun(const std::string& path, const struct timespec& before) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0) return false;
    return now.st_mtim.tv_sec != before.tv_sec || now.st_mtim.tv_nsec != before.tv_nsec;
}

TEST(WipeCutShort, EndingSignalLeavesWordThatTheInputIsKept) {
    // Large enough that the wipe is still writing when it is stopped.
    const std::size_t length = 100u << 20;
    struct Case {
        const char* face;
        std::vector<std::string> arguments;  // empty: the dialogue
        const char* last_words;              // at the end of its output
        bool alone;                          // and all of it
    };
    const Case cases[] = {
        {"dialogue",
         {},
         "Input file partly overwritten and NOT DELETED: the wipe was cut short\n",
         false},
        {"command line",
         {"-e", "-q", "--wipe", "--key-env=KVT_TEST_KEY", "-o", "out", "in"},
         "kvt: in: the wipe was cut short; the input is partly overwritten and not deleted\n",
         true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", std::string(length, 'w'));
        struct stat written {};
        ASSERT_EQ(0, stat((dir / "in").c_str(), &written));
        write_file(dir / "answers", answer_lines("in", "out", "1", "0", "0", "abcd"));
        // Where strace can follow the program, it stops the program after
        // the wipe's first write, so that the signal comes in the middle
        // of the wipe however slow the machine; elsewhere the test looks
        // for the wipe's first write and stops the program itself.
        const bool traced = can_trace_program();
        const std::string trace = dir / "trace";
        std::vector<std::string> words;
        if (traced)
            words = {"strace",   "-f", "-o",          trace, "-P",
                     dir / "in", "-e", "trace=write", "-e",  stop_after("write", "1")};
        words.push_back(kvt_binary());
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(126);
            int in = open("answers", O_RDONLY);
            int out = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("KVT_TEST_KEY", "abcd", 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            std::vector<char*> argv = to_argv(words);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pid_t program = child;
        if (traced) {
            bool stopped = wait_for_stops(trace, 1);
            program = program_child(child);
            if (!stopped || program <= 0) kill(child, SIGKILL);
            ASSERT_TRUE(stopped && program > 0) << c.face << ": the program was not held";
        } else {
            // The run and the proof of the output come first: under a
            // sanitizer and a loaded machine they may take long.
            bool begun = false;
            bool ended = false;  // the program is gone before the wipe was seen
            for (int i = 0; i < 240000 && !begun && !ended; ++i) {
                begun = wipe_begun(dir / "in", written.st_mtim);
                ended = !begun && waitpid(child, nullptr, WNOHANG) == child;
                if (!begun && !ended) usleep(500);
            }
            ASSERT_FALSE(ended) << c.face << ": " << read_file(dir / "output");
            ASSERT_TRUE(begun) << c.face;
            kill(program, SIGSTOP);
        }
        kill(program, SIGTERM);
        kill(program, SIGCONT);
        EXPECT_EQ(128 + SIGTERM, wait_for_exit(child)) << c.face;
        std::string output = read_file(dir / "output");
        EXPECT_TRUE(ends_with(output, c.last_words))
            << c.face << ": ..." << output.substr(output.size() > 300 ? output.size() - 300 : 0);
        // No progress on a file, so no line of it to end first.
        if (c.alone) {
            EXPECT_EQ(c.last_words, output) << c.face;
        }
        std::string input = read_file(dir / "in");
        EXPECT_EQ(length, input.size()) << c.face;
        EXPECT_NE(std::string::npos, input.find('w')) << c.face << ": wiped whole";
    }
}

// On a terminal, a signal at the wipe's first write, before its progress
// line is drawn: the notice comes on the row after the proof's ended line,
// with no empty row between.
TEST(WipeCutShort, OnATerminalTheNoticeFollowsTheLastLine) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", std::string(300000, 't'));
    write_file(dir / "key", "abcd\n");
    // The run writes only the output: the first write to in is the wipe's.
    std::string command =
        "strace -f -o /dev/null -P in -e trace=write -e "
        "inject=write:signal=SIGTERM:when=1 '" +
        kvt_binary() + "' -e --wipe -k key -o out in";
    Terminal terminal(dir.path, kept_alive(command));
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ(std::to_string(128 + SIGTERM) + "\n", read_file(dir / "status"));
    std::string screen = terminal.screen_text();
    EXPECT_NE(std::string::npos,
              screen.find("kvt: in: checking the output 100%  293.0 KiB (300000 bytes)\n"
                          "kvt: in: the wipe was cut short; the input is partly overwritten and "
                          "not deleted\n"))
        << screen;
    std::string input = read_file(dir / "in");
    EXPECT_EQ(300000u, input.size());
    EXPECT_NE(std::string::npos, input.find('t'));
}

}  // namespace
