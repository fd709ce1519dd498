// What becomes of the input file after the report: retained, or overwritten
// in place with 0xFF, synced and deleted; and the failures on the way.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

TEST(InputFate, RetainedFileIsUntouched) {
    ScratchDir dir;
    write_file(dir / "in", "keep me");
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(run.screen));
    EXPECT_EQ("keep me", read_file(dir / "in"));
}

struct WipeCase {
    std::size_t length;
    std::string percentages;
};

TEST(InputFate, OverwrittenInPlaceThenDeleted) {
    const WipeCase cases[] = {
        {0, ""},
        {1, "100%    1"},
        {3, "33%    166%    2100%    3"},
        {150, "1%    22%    33%    5"},
        {200000, "1%    20002%    4000"},
    };
    for (const WipeCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", std::string(c.length, 'd'));
        // A second name for the same file shows what its blocks hold afterwards.
        ASSERT_EQ(0, link((dir / "in").c_str(), (dir / "other name").c_str()));
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "", "abcd"));
        EXPECT_EQ(0, run.status) << c.length;
        std::string closing = closing_part(run.screen);
        std::string deleting = "Deleting input file < in >";
        EXPECT_EQ(deleting + c.percentages,
                  closing.substr(0, deleting.size() + c.percentages.size()))
            << c.length;
        if (c.length > 0) {
            EXPECT_TRUE(ends_with(
                closing, "100%    " + std::to_string(c.length) + "Input file *** in *** DELETED"))
                << closing;
        } else {
            EXPECT_EQ(deleting + "Input file *** in *** DELETED", closing);
        }
        EXPECT_FALSE(file_exists(dir / "in")) << c.length;
        EXPECT_EQ(std::string(c.length, '\xff'), read_file(dir / "other name")) << c.length;
    }
}

TEST(InputFate, OutputThatIsNotARegularFileRetainsTheInput) {
    ScratchDir dir;
    write_file(dir / "in", "still needed");
    // /dev/null takes the bytes but cannot be synced: not an error, but no
    // output to stand in for the input either.
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "/dev/null", "1", "0", "0", "abcd"));
    // The deletion asked was not done.
    EXPECT_EQ(8, run.status);
    EXPECT_EQ(std::string::npos, run.screen.find("Error")) << run.screen;
    EXPECT_NE(
        std::string::npos,
        run.screen.find("Output bytes written to file < /dev/null >: 12\n" + std::string(78, '-') +
                        "Input file kept: the output is not a regular file, so it cannot "
                        "be synced\nOutput file < /dev/null >\n"))
        << run.screen;
    EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(run.screen));
    EXPECT_EQ("still needed", read_file(dir / "in"));
}

// A failure while the input is overwritten, or while its last bytes or its
// sync are on their way, keeps the file: Error 9 ends the run at once.
TEST(InputFate, FailuresDuringTheWipeKeepTheFile) {
    KVT_SKIP_UNLESS_TRACEABLE();
    struct Case {
        const char* name;
        std::size_t length;
        std::string fault;  // on the input's calls
    };
    const Case cases[] = {
        {"write in the middle of the wipe", 200000, "inject=write:error=EIO"},
        // The bytes of a small file leave the stream's buffer only in the flush.
        {"write of the final flush", 5000, "inject=write:error=EIO"},
        {"sync", 5000, "inject=fsync:error=EIO"},
        // The first close of the file is the input stream's, after the report.
        {"close", 5000, "inject=close:error=EIO:when=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "in", std::string(c.length, 'w'));
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"),
                                 {"strace", "-f", "-P", "in", "-e", c.fault});
        EXPECT_EQ(8, run.status);
        EXPECT_TRUE(ends_with(run.screen, "Error 9: write failure to file <in>\n")) << run.screen;
        EXPECT_EQ(std::string::npos, run.screen.find(final_prompt));
        EXPECT_EQ(std::string::npos, run.screen.find("DELETED"));
        EXPECT_TRUE(file_exists(dir / "in"));
    }
}

// Row 19's word beside Error 10: the name that stays holds 0xFF bytes only.
const std::string overwritten_notice = "Input file overwritten, but its name is kept\n";

TEST(InputFate, RefusedDeletionAfterTheWipe) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", std::string(5000, 'f'));
    ProgramRun run =
        run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"),
                {"strace", "-f", "-P", "in", "-e", "inject=unlink,unlinkat:error=EPERM"});
    // The deletion asked was not done.
    EXPECT_EQ(8, run.status);
    EXPECT_TRUE(ends_with(
        closing_part(run.screen),
        "100%    5000Error 10: File < in > is READONLY; cannot delete!" + overwritten_notice))
        << run.screen;
    EXPECT_EQ(std::string(5000, '\xff'), read_file(dir / "in"));
}

TEST(InputFate, ReadOnlyFileCannotBeOpenedForWriting) {
    ScratchDir dir;
    write_file(dir / "in", "read only");
    chmod((dir / "in").c_str(), 0444);
    ProgramRun run =
        run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"), unprivileged_prefix());
    EXPECT_EQ(8, run.status);
    EXPECT_EQ(
        "Deleting input file < in >Input file *** in *** NOT DELETED"
        "Error 8: \aThe input file cannot be opened to be wiped: Permission denied!\n",
        closing_part(run.screen));
    EXPECT_TRUE(ends_with(run.screen, final_prompt));
    EXPECT_EQ("read only", read_file(dir / "in"));
}

TEST(InputFate, ReadOnlyFolderRefusesTheDeletion) {
    ScratchDir dir;
    mkdir((dir / "ro").c_str(), 0777);
    write_file(dir / "ro/in", "in a read-only folder");
    chmod((dir / "ro/in").c_str(), 0666);
    chmod((dir / "ro").c_str(), 0555);
    ProgramRun run = run_kvt(dir.path, answer_lines("ro/in", "out", "1", "0", "0", "abcd"),
                             unprivileged_prefix());
    EXPECT_EQ(8, run.status);
    EXPECT_TRUE(
        ends_with(closing_part(run.screen),
                  "Error 10: File < ro/in > is READONLY; cannot delete!" + overwritten_notice))
        << run.screen;
    EXPECT_EQ(std::string(21, '\xff'), read_file(dir / "ro/in"));
}

// The file's type at path (S_IFCHR, S_IFIFO, ...), or 0 when there is none.
mode_t file_type(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

TEST(InputFate, DevicesAndFifosAreNeverWipedOrUnlinked) {
    // As an unprivileged user, so that a fault could not remove the device:
    // a refused removal would then show as Error 10 in the closing lines. The
    // FIFO's folder lets that user remove it, so the FIFO shows any removal.
    const char* inputs[] = {"/dev/null", "fifo"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        ScratchDir dir;
        const bool fifo = input == std::string("fifo");
        pid_t writer = -1;
        if (fifo) {
            ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
            chmod((dir / "fifo").c_str(), 0666);
            writer = fork();
            if (writer == 0) {
                write_file(dir / "fifo", std::string(5000, 'f'));
                _exit(0);
            }
        }
        ProgramRun run = run_kvt(dir.path, answer_lines(input, "out", "1", "0", "0", "abcd"),
                                 unprivileged_prefix());
        if (writer > 0) wait_for_exit(writer);
        // The deletion asked was not done.
        EXPECT_EQ(8, run.status);
        EXPECT_EQ("Input file *** " + std::string(input) + " *** NOT DELETED",
                  closing_part(run.screen));
        if (fifo) {
            EXPECT_EQ(static_cast<mode_t>(S_IFIFO), file_type(dir / "fifo"));
        }
    }
}

struct TraceLine {
    std::string call;  // openat, write, fsync, unlink, ...
    std::string text;
    long result;
};

// A call that another thread's line cut in two ("... <unfinished ...>",
// then "<... call resumed>...") is read as one line, as if uncut.
std::vector<TraceLine> read_trace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::map<std::string, std::string> unfinished;  // by the thread's id
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string thread = line.substr(0, line.find(' '));
        std::size_t cut = line.find(" <unfinished ...>");
        if (cut != std::string::npos) {
            unfinished[thread] = line.substr(0, cut);
            continue;
        }
        std::size_t resumed = line.find(" resumed>");
        if (resumed != std::string::npos && unfinished.count(thread) != 0) {
            line = unfinished[thread] + line.substr(resumed + 9);
            unfinished.erase(thread);
        }
        std::size_t start = line.find_first_not_of("0123456789 ");
        std::size_t paren = line.find('(', start);
        std::size_t equals = line.rfind(" = ");
        if (start == std::string::npos || paren == std::string::npos || equals == std::string::npos)
            continue;
        lines.push_back({line.substr(start, paren - start), line.substr(start),
                         std::strtol(line.c_str() + equals + 3, nullptr, 10)});
    }
    return lines;
}

// "name(fd" as strace writes a call on a descriptor.
std::string call_on(const char* name, long fd) {
    char text[64];
    std::snprintf(text, sizeof text, "%s(%ld", name, fd);
    return text;
}

TEST(InputFate, OverwriteWithoutTruncationSyncedBeforeTheUnlink) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", std::string(100000, 'g'));
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"),
                             {"strace", "-f", "-o", dir / "trace", "-e",
                              "trace=openat,write,fsync,fdatasync,unlink,unlinkat"});
    ASSERT_EQ(0, run.status);
    std::vector<TraceLine> trace = read_trace(dir / "trace");
    long output_fd = -1, wipe_fd = -1, folder_fd = -1;
    std::size_t output_synced = 0, folder_synced = 0, wipe_opened = 0, last_wipe_write = 0,
                wipe_synced = 0, unlinked = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const TraceLine& t = trace[i];
        if (t.call == "openat" && t.text.find("\"out\"") != std::string::npos) output_fd = t.result;
        // The output's folder, whose entry for the new output must be on storage too.
        if (t.call == "openat" && t.text.find("O_DIRECTORY") != std::string::npos &&
            wipe_opened == 0)
            folder_fd = t.result;
        if (t.call == "fsync" && folder_fd >= 0 && wipe_opened == 0 &&
            t.text.find(call_on("fsync", folder_fd) + ")") == 0)
            folder_synced = i + 1;
        if (t.call == "fsync" && output_fd >= 0 && wipe_opened == 0 &&
            t.text.find(call_on("fsync", output_fd) + ")") == 0)
            output_synced = i + 1;
        if (t.call == "openat" && t.text.find("\"in\", O_WRONLY") != std::string::npos) {
            wipe_fd = t.result;
            wipe_opened = i + 1;
            EXPECT_EQ(std::string::npos, t.text.find("O_TRUNC")) << t.text;
            EXPECT_EQ(std::string::npos, t.text.find("O_CREAT")) << t.text;
        }
        if (wipe_opened && t.call == "write" && t.text.find(call_on("write", wipe_fd) + ",") == 0)
            last_wipe_write = i + 1;
        if (wipe_opened && t.call == "fsync" && t.text.find(call_on("fsync", wipe_fd) + ")") == 0)
            wipe_synced = i + 1;
        if ((t.call == "unlink" || t.call == "unlinkat") &&
            t.text.find("\"in\"") != std::string::npos)
            unlinked = i + 1;
    }
    EXPECT_GT(output_synced, 0u);
    EXPECT_GT(folder_synced, 0u);
    EXPECT_LT(output_synced, wipe_opened);
    EXPECT_LT(folder_synced, wipe_opened);
    EXPECT_LT(wipe_opened, last_wipe_write);
    EXPECT_LT(last_wipe_write, wipe_synced);
    EXPECT_LT(wipe_synced, unlinked);
}

using Change = std::function<void(const ScratchDir&)>;

const std::string held_plain(20000, 'p');

// A time long before the run, which the input is given before it.
constexpr time_t long_ago = 1000000000;

// The files a run of run_with_held_sync starts from, in dir.
void write_held_files(const ScratchDir& dir) {
    write_file(dir / "in", held_plain);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {long_ago, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, (dir / "in").c_str(), times, 0));
    write_file(dir / "out", "");
    EXPECT_EQ(0, symlink(".", (dir / "via").c_str()));
}

struct ChangedRun {
    ProgramRun run;
    std::string other_after_change;  // dir/other just after the change
};

// Runs the program on input_name (dir/in, 20000 bytes, or via/in through a
// symbolic link to the folder)
// with deletion asked, and stops it once the sync of held is done (the
// output's, before the wipe; the input's, at the wipe's end), after the
// state it compares with was taken; change is made while it is stopped.
ChangedRun run_with_held_sync(const ScratchDir& dir, const std::string& input_name,
                              const std::string& held, const Change& change) {
    write_held_files(dir);
    write_file(dir / ".answers", answer_lines(input_name, "out", "1", "0", "0", "abcd"));
    const std::string trace = dir / "trace";
    pid_t tracer = start_kvt(dir.path, dir / ".answers",
                             {"strace", "-f", "-o", trace, "-P", held, "-e", "trace=fsync", "-e",
                              stop_after("fsync", "1")});
    bool stopped = wait_for_stops(trace, 1);
    pid_t program = program_child(tracer);
    EXPECT_TRUE(stopped && program > 0) << "the program was not held";
    act_while_stopped(program, [&] { change(dir); });
    ChangedRun changed;
    // Never a file the program holds: an open of it would break its lease.
    changed.other_after_change = read_file(dir / "other");
    changed.run.status = wait_for_exit(tracer);
    changed.run.screen = read_file(dir / ".screen");
    return changed;
}

// What change makes of the input, made on the same files with no run.
std::string input_after(const Change& change) {
    ScratchDir model;
    write_held_files(model);
    change(model);
    return read_file(model / "in");
}

void write_over(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void append_to(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

const std::string replaced = "Error 8: \aThe input file was replaced since it was read!\n";
const std::string size_changed = "Error 8: \aThe input file changed its size since it was read!\n";
const std::string output_removed = "Error 8: \aThe output file was removed since it was written!\n";
const std::string output_changed = "Error 8: \aThe output file was changed since it was written!\n";
const std::string input_changed = "Error 8: \aThe input file was changed since it was read!\n";

struct ChangeCase {
    const char* name;
    const char* input_name;
    std::string error_8;
    Change change;
};

const ChangeCase name_and_output_changes[] = {
    {"renamed over", "in", replaced,
     [](const ScratchDir& dir) {
         write_file(dir / "other", "another file");
         ASSERT_EQ(0, rename((dir / "other").c_str(), (dir / "in").c_str()));
     }},
    // The input named through a folder's symbolic link, which comes to
    // lead to another folder, where the name denotes another file.
    {"folder's symbolic link swapped", "via/in", replaced,
     [](const ScratchDir& dir) {
         write_file(dir / "other", "another file");
         ASSERT_EQ(0, mkdir((dir / "elsewhere").c_str(), 0700));
         ASSERT_EQ(0, link((dir / "other").c_str(), (dir / "elsewhere/in").c_str()));
         ASSERT_EQ(0, unlink((dir / "via").c_str()));
         ASSERT_EQ(0, symlink("elsewhere", (dir / "via").c_str()));
     }},
    {"appended to", "in", size_changed,
     [](const ScratchDir& dir) { append_to(dir / "in", "appended"); }},
    {"output removed", "in", output_removed,
     [](const ScratchDir& dir) { ASSERT_EQ(0, unlink((dir / "out").c_str())); }},
    // Another program onto the same output name, say.
    {"output written over", "in", output_changed,
     [](const ScratchDir& dir) { write_over(dir / "out", "other bytes"); }},
    // The same file, rewritten in place: same inode, same size.
    {"written over in place", "in", input_changed,
     [](const ScratchDir& dir) { write_over(dir / "in", "new bytes"); }},
    {"written over, its time set back", "in", input_changed,
     [](const ScratchDir& dir) {
         struct stat before;
         ASSERT_EQ(0, stat((dir / "in").c_str(), &before));
         write_over(dir / "in", "new bytes");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "in").c_str(), times, 0));
     }},
};

// Between the run and the wipe the input's name may come to denote another
// file, the file may change, or the output may go or change. The change is
// made while the output's sync is held back: the input must then be retained
// with every file as it is, and the run end with status 8.
TEST(InputFate, ChangesBeforeTheWipeRetainEveryFile) {
    KVT_SKIP_UNLESS_TRACEABLE();
    for (const ChangeCase& c : name_and_output_changes) {
        ScratchDir dir;
        ChangedRun changed = run_with_held_sync(dir, c.input_name, "out", c.change);
        const ProgramRun& run = changed.run;
        EXPECT_EQ(8, run.status) << c.name;
        EXPECT_NE(std::string::npos, run.screen.find(c.error_8)) << c.name << ": " << run.screen;
        EXPECT_EQ("Input file *** " + std::string(c.input_name) + " *** NOT DELETED",
                  closing_part(run.screen).substr(0, closing_part(run.screen).find("Error 8")))
            << c.name;
        const std::string input_after_change = input_after(c.change);
        EXPECT_EQ(input_after_change, read_file(dir / "in")) << c.name;
        EXPECT_EQ(changed.other_after_change, read_file(dir / "other")) << c.name;
        EXPECT_EQ(std::string::npos, input_after_change.find('\xff')) << c.name;
    }
}

// The same changes while the wipe is ending (its sync held back): the input
// is already overwritten, but its name must not go. It may now denote
// another file, or a file with bytes never encrypted; or the output that
// holds the input's content may have gone or changed.
TEST(InputFate, ChangesDuringTheWipeRemoveNoName) {
    KVT_SKIP_UNLESS_TRACEABLE();
    for (const ChangeCase& c : name_and_output_changes) {
        ScratchDir dir;
        ChangedRun changed = run_with_held_sync(dir, c.input_name, "in", c.change);
        EXPECT_EQ(8, changed.run.status) << c.name;
        EXPECT_NE(std::string::npos,
                  closing_part(changed.run.screen)
                      .find("100%    20000Input file *** " + std::string(c.input_name) +
                            " *** NOT DELETED" + c.error_8))
            << c.name << ": " << changed.run.screen;
        EXPECT_TRUE(file_exists(dir / c.input_name)) << c.name;
        EXPECT_EQ(changed.other_after_change, read_file(dir / "other")) << c.name;
    }
}

// The name may also stop denoting a file that can be opened for the wipe:
// the input, wherever it went, is kept, and the screen says why.
TEST(InputFate, NameGoneBeforeTheWipeTellsTheSystemsReason) {
    KVT_SKIP_UNLESS_TRACEABLE();
    struct Case {
        const char* name;
        const char* reason;
        Change change;
    };
    const Case cases[] = {
        {"moved away", "No such file or directory", [](const ScratchDir&) {}},
        {"a folder in its place", "Is a directory",
         [](const ScratchDir& dir) { ASSERT_EQ(0, mkdir((dir / "in").c_str(), 0700)); }},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ChangedRun changed = run_with_held_sync(dir, "in", "out", [&c](const ScratchDir& d) {
            ASSERT_EQ(0, rename((d / "in").c_str(), (d / "moved").c_str()));
            c.change(d);
        });
        EXPECT_EQ(8, changed.run.status) << c.name;
        EXPECT_EQ(std::string("Deleting input file < in >Input file *** in *** NOT DELETED") +
                      "Error 8: \aThe input file cannot be opened to be wiped: " + c.reason + "!\n",
                  closing_part(changed.run.screen))
            << c.name;
        EXPECT_EQ(held_plain, read_file(dir / "moved")) << c.name;
    }
}

// A name that is a symbolic link is not wiped through: the file it names
// would stay under its own name, overwritten, and only the link would go.
// The file, the link and the output all stay, and the screen says why.
TEST(InputFate, NameThatIsASymbolicLinkIsRetained) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    ASSERT_EQ(0, symlink("in", (dir / "link").c_str()));
    ProgramRun run = run_kvt(dir.path, answer_lines("link", "out", "1", "0", "0", "abcd"));
    EXPECT_EQ(8, run.status);
    EXPECT_EQ(std::string("Input file *** link *** NOT DELETED") +
                  "Error 8: \aThe input file's name is a symbolic link; name the file itself!\n",
              closing_part(run.screen));
    EXPECT_EQ(hello, read_file(dir / "in"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
}

// Two runs writing one output would each take the other's bytes for their
// own: a second run onto an output in use is refused before it touches it.
// The output renamed away while the run goes on, another file put under
// its name: the name no longer holds what was written, so the input stays,
// and the file under the new name is the whole output.
TEST(InputFate, OutputRenamedDuringTheRunKeepsTheInput) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", held_plain);
    // Stopped once the output is emptied, before the run's first byte.
    write_file(dir / ".answers", answer_lines("in", "out", "1", "0", "0", "abcd"));
    const std::string trace = dir / "trace";
    pid_t tracer = start_kvt(dir.path, dir / ".answers",
                             {"strace", "-f", "-o", trace, "-P", dir / "out", "-e",
                              "trace=ftruncate", "-e", stop_after("ftruncate", "1")});
    bool stopped = wait_for_stops(trace, 1);
    pid_t program = program_child(tracer);
    EXPECT_TRUE(stopped && program > 0) << "the program was not held";
    EXPECT_EQ(0, rename((dir / "out").c_str(), (dir / "away").c_str()));
    write_file(dir / "out", "another file");
    if (program > 0) kill(program, SIGCONT);
    ProgramRun run;
    run.status = wait_for_exit(tracer);
    run.screen = read_file(dir / ".screen");
    EXPECT_EQ(8, run.status);
    EXPECT_NE(std::string::npos, run.screen.find(output_removed)) << run.screen;
    EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(run.screen));
    EXPECT_EQ(held_plain, read_file(dir / "in"));
    EXPECT_EQ("another file", read_file(dir / "out"));
    EXPECT_EQ(run_through("abcd", held_plain, CipherMode::Encrypt, 55000).output,
              read_file(dir / "away"));
}

TEST(InputFate, SecondRunOntoAnOutputInUseIsRefused) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    ProgramRun second;
    ChangedRun first = run_with_held_sync(dir, "in", "out", [&](const ScratchDir& d) {
        ASSERT_EQ(0, mkdir((d / "b").c_str(), 0777));
        write_file(d / "b/other", "another input");
        second = run_kvt(d / "b", answer_lines("other", "../out", "1", "0", "1", "wxyz"));
    });
    EXPECT_EQ(2, second.status);
    EXPECT_TRUE(ends_with(second.screen, "Error 2: Cannot create file <../out> for writing\n"))
        << second.screen;
    EXPECT_EQ(0, first.run.status) << first.run.screen;
    EXPECT_FALSE(file_exists(dir / "in"));
    EXPECT_EQ(held_plain,
              run_through("abcd", read_file(dir / "out"), CipherMode::Decrypt, 55000).output);
}

// Closing the output is its last chance to report a failure: one that fails
// keeps the input whole.
TEST(InputFate, FailedCloseOfTheOutputKeepsTheInputWhole) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", held_plain);
    write_file(dir / "out", "");
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "0", "abcd"),
                             {"strace", "-f", "-P", "out", "-e", "inject=close:error=EIO:when=1"});
    EXPECT_EQ(8, run.status);
    EXPECT_EQ(
        "Input file *** in *** NOT DELETEDError 8: \aThe output file could not be written "
        "to the disk!\n",
        closing_part(run.screen));
    EXPECT_EQ(held_plain, read_file(dir / "in"));
}

}  // namespace

namespace {

// A deletion asked and not done ends with 8 on the screen's dialogue too:
// an output that cannot stand in for the input, an input that is never
// wiped, or a name that stays after the wipe, which row 19 then tells.
TEST(InputFate, DeletionNotDoneAtATerminal) {
    struct Case {
        const char* name;
        const char* input;
        const char* output;
        std::string row_17;
        std::string row_19;
    };
    const Case cases[] = {
        {"output /dev/null", "in", "/dev/null", "Input file *** in *** NOT DELETED",
         "Input file kept: the output is not a regular file, so it cannot be synced"},
        {"output a FIFO", "in", "fifo", "Input file *** in *** NOT DELETED",
         "Input file kept: the output is not a regular file, so it cannot be synced"},
        {"input a FIFO", "fifo", "out", "Input file *** fifo *** NOT DELETED",
         "Input file kept: it is not a regular file, so it is never wiped"},
        {"name kept after the wipe", "ro/in", "out",
         "Error 10: File < ro/in > is READONLY; cannot delete!",
         "Input file overwritten, but its name is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "in", std::string(3000, 'n'));
        chmod((dir / "in").c_str(), 0666);
        mkdir((dir / "ro").c_str(), 0777);
        write_file(dir / "ro/in", std::string(3000, 'r'));
        chmod((dir / "ro/in").c_str(), 0666);
        chmod((dir / "ro").c_str(), 0555);
        ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
        chmod((dir / "fifo").c_str(), 0666);
        // The FIFO's other end: a writer of the input, or a reader of the output.
        const bool fifo_in = std::string(c.input) == "fifo";
        pid_t other_end = -1;
        if (fifo_in || std::string(c.output) == "fifo") {
            other_end = fork();
            if (other_end == 0) {
                if (fifo_in)
                    write_file(dir / "fifo", std::string(3000, 'f'));
                else
                    read_file(dir / "fifo");
                _exit(0);
            }
        }
        std::string command;
        for (const std::string& word : unprivileged_prefix()) command += word + " ";
        Terminal terminal(dir.path, kept_alive(command + kvt_binary()));
        terminal.answer_five({c.input, c.output, "1", "0", "0"});
        terminal.answer("abcd");
        ASSERT_TRUE(terminal.wait_for("KEY (again):")) << terminal.screen_text();
        terminal.answer("abcd");
        ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
        const std::vector<std::string> rows = terminal.screen();
        EXPECT_EQ(c.row_17, rows[17]) << terminal.screen_text();
        EXPECT_EQ(c.row_19, rows[19]) << terminal.screen_text();
        terminal.send_keys({"x"});
        ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
        EXPECT_EQ("8\n", read_file(dir / "status"));
        if (other_end > 0) wait_for_exit(other_end);
    }
}

}  // namespace
