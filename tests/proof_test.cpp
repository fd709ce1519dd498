// What is proven before a wipe, in both faces: a decryption with a wrong
// key keeps its input, with the right key the input goes, for text, an
// executable, a tar and a gzip file; and a byte of the synced output
// changed below the file system keeps the input.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

struct CliRun {
    int status = -1;
    std::string err;
};

// kvt with arguments in dir, standard error to a file, under prefix.
CliRun run_cli_in(const std::string& dir, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& prefix = {}) {
    std::string err_path = dir + "/.stderr";
    std::vector<std::string> words = prefix;
    words.push_back(kvt_binary());
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(in, 1);
        dup2(err, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char*> argv = to_argv(words);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    CliRun run;
    run.status = wait_for_exit(child);
    run.err = read_file(err_path);
    return run;
}

const std::string right_key = "correct horse battery staple";
const std::string wrong_key = "correct horse batery staple";  // one character dropped

struct PlainCase {
    const char* kind;
    std::string bytes;
};

// The four kinds of plain file, made or found here.
std::vector<PlainCase> plain_cases(const ScratchDir& dir) {
    std::string text;
    for (int line = 0; line < 400; ++line)
        text += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog.\n";
    write_file(dir / "text", text);
    std::vector<PlainCase> cases = {{"text", text}, {"executable", read_file(kvt_binary())}};
    mkdir((dir / "folder").c_str(), 0777);
    write_file(dir / "folder/a", text);
    write_file(dir / "folder/b", "second file\n");
    if (run_command({"tar", "-cf", dir / "folder.tar", "-C", dir.path, "folder"}) == 0)
        cases.push_back({"tar", read_file(dir / "folder.tar")});
    if (run_command({"gzip", "-k", "-9", dir / "text"}) == 0)
        cases.push_back({"gzip", read_file(dir / "text.gz")});
    return cases;
}

TEST(Proof, DecryptionWithDeletionWipesOnlyForTheRightKey) {
    ScratchDir files;
    std::vector<PlainCase> cases = plain_cases(files);
    ASSERT_EQ(4u, cases.size()) << "tar or gzip missing";
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string cipher =
            run_through(right_key, c.bytes, CipherMode::Encrypt, 55000).output;
        ScratchDir dir;
        write_file(dir / "right", right_key + "\n");
        write_file(dir / "wrong", wrong_key + "\n");

        // The command line.
        write_file(dir / "in.kvt", cipher);
        CliRun wrong = run_cli_in(dir.path, {"-d", "--wipe", "-k", "wrong", "-o", "out", "in.kvt"});
        EXPECT_EQ(8, wrong.status);
        EXPECT_EQ(
            "kvt: in.kvt: the output looks like random bytes, as a wrong key gives "
            "(--wipe-random wipes anyway); in.kvt is kept\n",
            wrong.err);
        EXPECT_TRUE(cipher == read_file(dir / "in.kvt")) << "the input is not as it was";
        CliRun right =
            run_cli_in(dir.path, {"-d", "--wipe", "-f", "-k", "right", "-o", "out", "in.kvt"});
        EXPECT_EQ(0, right.status) << right.err;
        EXPECT_FALSE(file_exists(dir / "in.kvt"));
        EXPECT_TRUE(c.bytes == read_file(dir / "out")) << "the output is not the plain file";

        // The dialogue, deletion asked by the default answer.
        write_file(dir / "in.kvt", cipher);
        ProgramRun kept =
            run_kvt(dir.path, answer_lines("in.kvt", "back", "2", "0", "", wrong_key));
        EXPECT_EQ(8, kept.status);
        EXPECT_NE(std::string::npos,
                  kept.screen.find("Error 8: \aThe output looks like random bytes, as a wrong "
                                   "key gives!\n"))
            << kept.screen;
        EXPECT_EQ("Input file *** in.kvt *** NOT DELETED", closing_part(kept.screen));
        EXPECT_TRUE(cipher == read_file(dir / "in.kvt")) << "the input is not as it was";
        ProgramRun wiped =
            run_kvt(dir.path, answer_lines("in.kvt", "back", "2", "0", "", right_key));
        EXPECT_EQ(0, wiped.status);
        EXPECT_NE(std::string::npos, wiped.screen.find("Checking output file < back >"));
        EXPECT_TRUE(ends_with(closing_part(wiped.screen), "Input file *** in.kvt *** DELETED"))
            << closing_part(wiped.screen);
        EXPECT_FALSE(file_exists(dir / "in.kvt"));
        EXPECT_TRUE(c.bytes == read_file(dir / "back")) << "the output is not the plain file";
    }
}

// A read that fails while the output is proven keeps the input, and so does
// a drop of the output's cached pages that is refused. The input's reads
// again are the reads made to fail: a new output has no name of its own
// until it is whole, so its reads cannot be picked by name.
TEST(Proof, FailedReadBackKeepsTheInput) {
    KVT_SKIP_UNLESS_TRACEABLE();
    struct Failure {
        const char* what;
        std::vector<std::string> strace_words;
    };
    ScratchDir dir;
    const Failure failures[] = {
        {"the input's reads", {"-P", dir / "in", "-e", "inject=pread64:error=EIO"}},
        // Refused, the drop would leave the proof reading what the kernel
        // holds instead of what is on storage.
        {"the drop of the output's pages", {"-e", "inject=fadvise64:error=EIO"}},
    };
    const std::string plain(100000, 'r');
    write_file(dir / "key", "abcd\n");
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        std::vector<std::string> failing = {"strace", "-f", "-o", "/dev/null"};
        failing.insert(failing.end(), failure.strace_words.begin(), failure.strace_words.end());

        write_file(dir / "in", plain);
        unlink((dir / "out").c_str());
        CliRun cli =
            run_cli_in(dir.path, {"-e", "--wipe", "-k", "key", "-o", "out", "in"}, failing);
        EXPECT_EQ(8, cli.status);
        EXPECT_EQ(
            "kvt: in: the files cannot be read back to check the output: Input/output error; "
            "in is kept\n",
            cli.err);
        EXPECT_TRUE(plain == read_file(dir / "in"));

        unlink((dir / "out").c_str());
        ProgramRun dialogue =
            run_kvt(dir.path, answer_lines("in", "out", "1", "0", "", "abcd"), failing);
        EXPECT_EQ(8, dialogue.status);
        EXPECT_NE(
            std::string::npos,
            dialogue.screen.find("Error 8: \aThe files cannot be read back to check the output!\n"))
            << dialogue.screen;
        EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(dialogue.screen));
        EXPECT_TRUE(plain == read_file(dir / "in"));
    }
}

// A write-back that fails under a segment's sync, beside the run: the
// sync takes the error from the output's open file, and the output's own
// sync would then succeed. The run must end as if that sync had failed:
// the same words, status and files, both faces.
TEST(Proof, WriteBackFailedUnderASegmentsSyncIsTheOutputsSyncFailing) {
    KVT_SKIP_UNLESS_TRACEABLE();
    if (processors_to_run_on() < 2)
        GTEST_SKIP() << "one processor: the segments are proven after the run";
    std::mt19937 generator(27);
    const std::string plain = random_bytes(generator, std::size_t{6} << 20);
    auto failing = [](const std::string& injection) {
        return std::vector<std::string>{"strace", "-f", "-o", "/dev/null", "-e", injection};
    };
    struct Told {
        int status;
        std::string said;
        bool output_left;
    };
    auto run_with = [&](const std::string& injection, bool dialogue) {
        ScratchDir dir;
        write_file(dir / "in", plain);
        write_file(dir / "key", "abcd\n");
        Told told{};
        if (dialogue) {
            ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "", "abcd"),
                                     failing(injection));
            told = {run.status, closing_part(run.screen), false};
        } else {
            CliRun run = run_cli_in(dir.path, {"-e", "--wipe", "-k", "key", "-o", "out", "in"},
                                    failing(injection));
            told = {run.status, run.err, file_exists(dir / "out")};
        }
        EXPECT_TRUE(plain == read_file(dir / "in")) << injection;
        return told;
    };
    for (bool dialogue : {false, true}) {
        SCOPED_TRACE(dialogue ? "dialogue" : "command line");
        Told sync_failed = run_with("inject=fsync:error=EIO:when=1", dialogue);
        Told segment_failed = run_with("inject=sync_file_range:error=EIO", dialogue);
        EXPECT_EQ(8, sync_failed.status) << sync_failed.said;
        EXPECT_EQ(sync_failed.status, segment_failed.status);
        EXPECT_EQ(sync_failed.said, segment_failed.said);
        EXPECT_EQ(sync_failed.output_left, segment_failed.output_left);
    }
}

// An existing output its user may write but not read (as an unprivileged
// user: root reads any file): the dialogue writes it, but the proof cannot
// read it back, and the input stays.
TEST(Proof, OutputThatCannotBeReadKeepsTheInput) {
    ScratchDir dir;
    write_file(dir / "in", std::string(5000, 'w'));
    chmod((dir / "in").c_str(), 0666);
    write_file(dir / "out", "");
    chmod((dir / "out").c_str(), 0222);
    ProgramRun run =
        run_kvt(dir.path, answer_lines("in", "out", "1", "0", "", "abcd"), unprivileged_prefix());
    EXPECT_EQ(8, run.status);
    EXPECT_NE(std::string::npos,
              run.screen.find("Error 8: \aThe files cannot be read back to check the output!\n"))
        << run.screen;
    EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(run.screen));
    EXPECT_EQ(std::string(5000, 'w'), read_file(dir / "in"));
    EXPECT_EQ(5000, [&] {
        struct stat status;
        return stat((dir / "out").c_str(), &status) == 0 ? status.st_size : -1;
    }());
}

// On a terminal the command line shows the proof as its own line, between
// the run's and the wipe's.
TEST(Proof, CommandLineShowsTheProofOnATerminal) {
    ScratchDir dir;
    write_file(dir / "in", std::string(300000, 't'));
    write_file(dir / "key", "abcd\n");
    std::string command = "'" + kvt_binary() + "' -e --wipe -k key -o out in";
    Terminal terminal(dir.path, kept_alive(command));
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    std::string screen = terminal.screen_text();
    std::size_t run = screen.find("kvt: in: encrypting 100%  293.0 KiB (300000 bytes)");
    std::size_t proof = screen.find("kvt: in: checking the output 100%  293.0 KiB (300000 bytes)");
    std::size_t wipe = screen.find("kvt: in: wiping 100%  293.0 KiB (300000 bytes)");
    EXPECT_TRUE(run < proof && proof < wipe && wipe != std::string::npos) << screen;
    EXPECT_FALSE(file_exists(dir / "in"));
}

// Whether strace's trace shows a clone that made a thread: one that gave
// a thread's id, not -1 (as an injected error makes it).
bool thread_made(const std::string& trace) {
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(start, end - start);
        std::size_t result = line.rfind(" = ");
        if (line.find("clone") != std::string::npos && result != std::string::npos &&
            result + 3 < line.size() && line[result + 3] >= '1' && line[result + 3] <= '9')
            return true;
        start = end + 1;
    }
    return false;
}

// On one processor (taskset), or where no thread can be made (strace makes
// every clone fail), the output's segments are proven after the run, on the
// program's only thread; on more, beside the run on threads of their own
// (seen as strace sees them made). The same results every way: a right
// output wipes its input, a wrong key's keeps it.
TEST(Proof, OneProcessorOrManyGiveTheSameResults) {
    KVT_SKIP_UNLESS_TRACEABLE();
    struct Way {
        const char* name;
        std::vector<std::string> pinned;
        std::vector<std::string> refused;  // strace's options that make clones fail
        bool threads;
    };
    const Way ways[] = {
        {"one processor", {"taskset", "-c", "0"}, {}, false},
        {"no thread can be made", {}, {"-e", "inject=clone,clone3:error=EAGAIN"}, false},
        {"every processor", {}, {}, true},
    };
    std::string plain;
    for (int line = 0; line < 80000; ++line) plain += "plain line " + std::to_string(line) + "\n";
    const std::string cipher = run_through(right_key, plain, CipherMode::Encrypt, 55000).output;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        if (way.pinned.empty() && processors_to_run_on() < 2) {
            ADD_FAILURE() << "cannot be tried here: the tests run on one processor";
            continue;
        }
        ScratchDir dir;
        write_file(dir / "in", plain);
        write_file(dir / "right", right_key + "\n");
        write_file(dir / "wrong", wrong_key + "\n");
        std::vector<std::string> prefix = way.pinned;
        for (const char* word : {"strace", "-f", "-o", "trace", "-e", "trace=clone,clone3"})
            prefix.push_back(word);
        prefix.insert(prefix.end(), way.refused.begin(), way.refused.end());

        CliRun encrypted =
            run_cli_in(dir.path, {"-e", "--wipe", "-k", "right", "-o", "in.kvt", "in"}, prefix);
        EXPECT_EQ(0, encrypted.status) << encrypted.err;
        EXPECT_FALSE(file_exists(dir / "in"));
        EXPECT_TRUE(cipher == read_file(dir / "in.kvt")) << "not the cipher text";
        EXPECT_EQ(way.threads, thread_made(read_file(dir / "trace"))) << read_file(dir / "trace");
        if (!way.refused.empty()) {
            EXPECT_NE(std::string::npos, read_file(dir / "trace").find("(INJECTED)"))
                << "no thread was tried";
        }

        CliRun wrong =
            run_cli_in(dir.path, {"-d", "--wipe", "-k", "wrong", "-o", "back", "in.kvt"}, prefix);
        EXPECT_EQ(8, wrong.status) << wrong.err;
        EXPECT_TRUE(cipher == read_file(dir / "in.kvt")) << "the input is not as it was";
        CliRun right = run_cli_in(
            dir.path, {"-d", "--wipe", "-f", "-k", "right", "-o", "back", "in.kvt"}, prefix);
        EXPECT_EQ(0, right.status) << right.err;
        EXPECT_FALSE(file_exists(dir / "in.kvt"));
        EXPECT_TRUE(plain == read_file(dir / "back")) << "the output is not the plain file";
    }
}

// An ext4 file system in a file of its own, loop-mounted: what the run
// wrote can be changed in the image, below the file system, where no lease,
// time or size shows it.
struct LoopImage {
    std::string image;
    std::string mount_point;
    bool mounted = false;
    std::string why_not;

    explicit LoopImage(const ScratchDir& dir) : image(dir / "image"), mount_point(dir / "mnt") {
        if (!running_as_root()) {
            why_not = "a loop mount needs root";
            return;
        }
        mkdir(mount_point.c_str(), 0777);
        if (run_command({"truncate", "-s", "64M", image}) != 0 ||
            run_command({"mkfs.ext4", "-q", "-F", image}) != 0) {
            why_not = "cannot make an ext4 image (truncate, mkfs.ext4)";
            return;
        }
        if (run_command({"mount", "-o", "loop", image, mount_point}) != 0) {
            why_not = "cannot loop-mount an image here (no loop device, or no right to mount)";
            return;
        }
        mounted = true;
    }
    ~LoopImage() {
        if (mounted) run_command({"umount", mount_point});
    }
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    // Flips a byte of the first place in the image that holds head, at
    // offset past it; false when head is not found.
    bool flip_byte_after(const std::string& head, std::size_t offset) const {
        std::string bytes = read_file(image);
        std::size_t at = bytes.find(head);
        if (at == std::string::npos) return false;
        int fd = open(image.c_str(), O_WRONLY);
        if (fd < 0) return false;
        char flipped = static_cast<char>(bytes[at + offset] ^ 0x20);
        bool written =
            pwrite(fd, &flipped, 1, static_cast<off_t>(at + offset)) == 1 && fdatasync(fd) == 0;
        close(fd);
        return written;
    }
};

// The process that thread is a thread of; -1 when it is gone.
pid_t thread_group_of(pid_t thread) {
    std::istringstream status(read_file("/proc/" + std::to_string(thread) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
    return -1;
}

// The output, of many segments, is proven beside the run: the program is
// stopped at a proving thread's first drop of a segment's pages, after the
// segment's sync (strace follows the proving threads and stops at the
// first drop of each), the byte is changed in the image, and the proof
// reads it back from there.
TEST(Proof, ByteChangedBelowTheFileSystemKeepsTheInput) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    LoopImage loop(dir);
    if (!loop.mounted) GTEST_SKIP() << loop.why_not;
    const std::string trace = dir / "trace";
    const std::vector<std::string> held = {
        "strace", "-f", "-o", trace, "-e", "trace=fadvise64", "-e", stop_after("fadvise64", "1")};
    for (const char* face : {"command line", "dialogue"}) {
        SCOPED_TRACE(face);
        // Of each face's own, so that the first face's output, unlinked but
        // still in the image, is not taken for the second's.
        std::string plain;
        for (int line = 0; line < 100000; ++line)
            plain += std::string(face) + " line " + std::to_string(line) + "\n";
        const std::string cipher = run_through("abcd", plain, CipherMode::Encrypt, 55000).output;
        std::string work = loop.mount_point;
        unlink((work + "/out").c_str());
        unlink(trace.c_str());
        write_file(work + "/in", plain);
        write_file(work + "/key", "abcd\n");
        sync();
        int status = -1;
        std::string said;
        std::thread program([&] {
            if (std::string(face) == "dialogue") {
                ProgramRun run =
                    run_kvt(work, answer_lines("in", "out", "1", "0", "", "abcd"), held);
                status = run.status;
                said = run.screen;
            } else {
                CliRun run =
                    run_cli_in(work, {"-e", "--wipe", "-k", "key", "-o", "out", "in"}, held);
                status = run.status;
                said = run.err;
            }
        });
        bool held_at_proof = wait_for_stops(trace, 1);
        bool flipped = false;
        // The thread that stopped first may end soon after: the program is
        // its thread group.
        pid_t stopped = thread_group_of(stopped_in_trace(trace));
        // The thread that stopped it may prove a later segment: the first
        // one's write, sent on at its close, may still be on its way.
        if (held_at_proof)
            act_while_stopped(stopped, [&] {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!(flipped = loop.flip_byte_after(cipher.substr(0, 64), 1000)) &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        // Each other proving thread stops the program at its own first drop.
        std::atomic<bool> ended = false;
        std::thread going_on([&] {
            while (!ended && stopped > 0) {
                kill(stopped, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        program.join();
        ended = true;
        going_on.join();
        ASSERT_TRUE(held_at_proof);
        ASSERT_TRUE(flipped) << "the output's bytes are not in the image";
        EXPECT_EQ(8, status) << said;
        if (std::string(face) == "dialogue") {
            EXPECT_NE(std::string::npos,
                      said.find("Error 8: \aThe output file read back does not give the input "
                                "file back!\n"))
                << said;
            EXPECT_EQ("Input file *** in *** NOT DELETED", closing_part(said));
        } else {
            EXPECT_EQ("kvt: in: the output read back does not give it back; in is kept\n", said);
        }
        EXPECT_TRUE(plain == read_file(work + "/in")) << "the input is not as it was";
    }
}

}  // namespace
