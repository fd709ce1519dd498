// The run screen, the progress line and the report, read from standard
// output redirected to a file: the texts in order, without placements.

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string report_rule(78, '-');
const std::string contact_block =
    "User feedback may be addressed to:"
    "the kvt project's issue tracker," +
    expected_contact_readme_line() + "\"Reporting problems\"";

// What the run writes after the dialogue: from the second banner to the end.
std::string run_part(const std::string& screen) {
    std::size_t key_prompt = screen.find("KEY: ");
    return key_prompt == std::string::npos ? "" : screen.substr(key_prompt + 5);
}

// The progress texts between the mode line and the report.
std::string progress_part(const std::string& screen) {
    std::size_t mode_end = screen.find("Internal buffer size: ");
    mode_end = screen.find('\n', mode_end);
    std::size_t report = screen.find("Internal keys generated: ");
    if (mode_end == std::string::npos || report == std::string::npos) return "<none>";
    return screen.substr(mode_end + 1, report - mode_end - 1);
}

TEST(Report, CompleteRunInOrder) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(banner_text +
                  "Mode: Encryption \t\t Internal buffer size: 55000\n"
                  "7%    114%    221%    328%    435%    542%    650%    757%    864%    9"
                  "71%    1078%    1185%    1292%    13100%    14"
                  "Internal keys generated: 15\n"
                  "Input bytes read from file < in >: 14\n"
                  "Output bytes written to file < out >: 14\n" +
                  report_rule +
                  "Output file < out >\n"
                  "User key: << **** >>\n" +
                  contact_block + "Input file *** in *** NOT DELETED" + final_prompt,
              run_part(run.screen));
}

struct ProgressCase {
    std::size_t length;
    std::string mode;
    std::string progress_starts;
};

TEST(Report, ProgressTexts) {
    const ProgressCase cases[] = {
        {0, "1", ""},
        {1, "1", "100%    1"},
        {3, "2", "33%    166%    2100%    3"},
        {150, "1", "1%    22%    33%    5"},
    };
    for (const ProgressCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", std::string(c.length, 'p'));
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", c.mode, "7", "1", "abcde"));
        EXPECT_EQ(0, run.status);
        std::string progress = progress_part(run.screen);
        EXPECT_EQ(c.progress_starts, progress.substr(0, c.progress_starts.size())) << c.length;
        EXPECT_EQ(std::string::npos, progress.find("0%    0")) << c.length;
        if (c.length > 0) {
            std::string last = "100%    " + std::to_string(c.length);
            EXPECT_EQ(last, progress.substr(progress.size() - last.size())) << c.length;
        }
    }
}

TEST(Report, EmptyInput) {
    ScratchDir dir;
    write_file(dir / "in", "");
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", progress_part(run.screen));
    EXPECT_NE(std::string::npos, run.screen.find("Internal keys generated: 1\n"
                                                 "Input bytes read from file < in >: 0\n"
                                                 "Output bytes written to file < out >: 0\n"));
    EXPECT_EQ(std::string::npos, run.screen.find("Error 8"));
}

TEST(Report, ModeLineAndMaskedKey) {
    struct Case {
        std::string mode, buffer, key, mode_line, key_line;
    };
    const Case cases[] = {
        {"1", "0", "abcde", "Mode: Encryption \t\t Internal buffer size: 55000\n",
         "User key: << ***** >>\n"},
        {"2", "", "abcdef", "Mode: Decryption  \t\t Internal buffer size: 55000\n",
         "User key: << ****** >>\n"},
        {"2", "1", std::string(511, 'z'), "Mode: Decryption  \t\t Internal buffer size: 1\n",
         "User key: << " + std::string(511, '*') + " >>\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", "abc");
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", c.mode, c.buffer, "1", c.key));
        EXPECT_EQ(0, run.status);
        EXPECT_NE(std::string::npos, run.screen.find(c.mode_line)) << c.mode_line;
        EXPECT_NE(std::string::npos, run.screen.find(c.key_line)) << c.key_line;
        EXPECT_EQ(std::string::npos, run.screen.find(c.key + "\n")) << "key shown";
    }
}

const std::string lengths_differ = "Error 8: \aInput and output file lengths different!\n";
const std::string read_failed =
    "Error 8: \aRead error on the input file; the output is incomplete!\n";
const std::string not_on_disk = "Error 8: \aThe output file could not be written to the disk!\n";
const std::string measure_failed = "Error 8: \aThe input file's length could not be measured!\n";

// Error 8 retains the input whatever the fifth answer; the run still ends
// through the final prompt, with status 8.
void expect_error_8(const ProgramRun& run, const std::string& input_name,
                    const std::string& error_8) {
    EXPECT_EQ(8, run.status);
    EXPECT_NE(std::string::npos, run.screen.find(error_8 + "Output file < out >\n")) << run.screen;
    std::string closing = "Input file *** " + input_name + " *** NOT DELETED" + final_prompt;
    EXPECT_TRUE(ends_with(run.screen, closing)) << run.screen;
}

struct InjectedFault {
    const char* name;
    std::string plain;        // the input, "in"
    const char* buffer_size;  // the fourth answer
    const char* traced;       // the file whose calls fail
    const char* fault;
    std::string error_8;
    bool output_cut_short;  // the output holds less than the input
};

// A fault injected into the run's calls ends it with Error 8 and keeps the
// input, whose deletion was asked for.
TEST(LengthCheck, FailuresDuringTheRunKeepTheInput) {
    KVT_SKIP_UNLESS_TRACEABLE();
    const InjectedFault faults[] = {
        {"read error in the middle of the run", std::string(100000, 'r'), "1000", "in",
         "inject=read:error=EIO:when=3", read_failed, true},
        {"output that cannot be synced", std::string(3000, 's'), "0", "out",
         "inject=fsync:error=EIO", not_on_disk, false},
        // A regular file's length must be known to be checked.
        {"regular input whose length cannot be measured", std::string(5000, 'm'), "0", "in",
         "inject=lseek:error=EIO", measure_failed, false},
    };
    for (const InjectedFault& f : faults) {
        SCOPED_TRACE(f.name);
        ScratchDir dir;
        write_file(dir / "in", f.plain);
        // strace knows a file by its name only if it is there when strace starts.
        if (f.traced == std::string("out")) write_file(dir / "out", "");
        ProgramRun run =
            run_kvt(dir.path, answer_lines("in", "out", "1", f.buffer_size, "0", "abcd"),
                    {"strace", "-f", "-P", f.traced, "-e", f.fault});
        expect_error_8(run, "in", f.error_8);
        EXPECT_EQ(f.plain, read_file(dir / "in"));
        if (f.output_cut_short) {
            EXPECT_LT(read_file(dir / "out").size(), f.plain.size());
        }
    }
}

TEST(LengthCheck, ReadsAndWritesCutShortBySignalsAreRetried) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    const std::string plain(100000, 'i');
    write_file(dir / "in", plain);
    write_file(dir / "out", "");
    for (const char* file : {"in", "out"}) {
        std::string fault =
            std::string("inject=") + (file[0] == 'i' ? "read" : "write") + ":error=EINTR:when=2+3";
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "1000", "1", "abcd"),
                                 {"strace", "-f", "-P", file, "-e", fault});
        EXPECT_EQ(0, run.status) << file << run.screen;
        EXPECT_EQ(std::string::npos, run.screen.find("Error")) << file;
        EXPECT_EQ(plain.size(), read_file(dir / "out").size()) << file;
    }
}

// A procfs file says it is empty but is not: all of it is read, and the
// measured length then differs.
TEST(LengthCheck, InputLongerThanMeasuredIsReadWhole) {
    ScratchDir dir;
    ProgramRun run =
        run_kvt(dir.path, answer_lines("/proc/self/status", "out", "1", "0", "1", "abcd"));
    expect_error_8(run, "/proc/self/status", lengths_differ);
    std::string encrypted = read_file(dir / "out");
    EXPECT_GT(encrypted.size(), 100u);
    write_file(dir / "copy", encrypted);
    ProgramRun back = run_kvt(dir.path, answer_lines("copy", "back", "2", "0", "1", "abcd"));
    EXPECT_EQ(0, back.status);
    EXPECT_EQ(0u, read_file(dir / "back").find("Name:\tkvt\n")) << read_file(dir / "back");
}

// A FIFO has no length to compare: read to its end without a read error, the
// run is complete. It is never wiped, so it is retained, and the deletion
// asked not done gives 8.
TEST(LengthCheck, FifoInputReadToItsEndIsComplete) {
    ScratchDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
    pid_t writer = fork();
    if (writer == 0) {
        write_file(dir / "fifo", std::string(5000, 'f'));
        _exit(0);
    }
    ProgramRun run = run_kvt(dir.path, answer_lines("fifo", "out", "1", "0", "0", "abcd"));
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(8, run.status);
    EXPECT_EQ(std::string::npos, run.screen.find("Error")) << run.screen;
    EXPECT_NE(std::string::npos, run.screen.find("Input bytes read from file < fifo >: 5000\n"));
    EXPECT_TRUE(ends_with(run.screen, "Input file *** fifo *** NOT DELETED" + final_prompt));
    EXPECT_EQ(5000u, read_file(dir / "out").size());
}

}  // namespace
