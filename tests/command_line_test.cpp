// The command line: the same bytes as the dialogue, the key's sources, an
// output written whole or not at all, the wipe, many files, usage errors,
// and what goes to standard output and standard error.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// Of the calls of syscall a traced run made (strace -f -o), the 1-based
// number of the first (or last) one whose line holds marker, counted among
// the calls of the thread that made it, as strace counts for when=; 0 if
// none.
int call_number(const std::string& trace, const std::string& syscall, const std::string& marker,
                bool last) {
    std::map<std::string, int> numbers;  // by the thread's id, where lines begin with one
    int found = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + syscall + "(") == std::string::npos) continue;
        std::string first_word = line.substr(0, line.find(' '));
        bool thread_id = first_word.find_first_not_of("0123456789") == std::string::npos;
        int number = ++numbers[thread_id ? first_word : ""];
        if (line.find(marker) != std::string::npos) {
            found = number;
            if (!last) break;
        }
    }
    return found;
}

struct CommandRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct CommandSetup {
    std::string stdin_path = "/dev/null";
    std::vector<std::string> prefix;       // strace, setsid, ...
    std::vector<std::string> environment;  // NAME=value
    int extra_fd_source = -1;              // becomes descriptor 3
};

// Starts kvt with arguments in dir, standard output and error to files,
// and returns at once with its process id.
pid_t start_cli(const std::string& dir, const std::vector<std::string>& arguments,
                const CommandSetup& setup = {}) {
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    std::vector<std::string> words = setup.prefix;
    words.push_back(kvt_binary());
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = fork();
    if (child == 0) {
        int in = open(setup.stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
        if (setup.extra_fd_source >= 0) dup2(setup.extra_fd_source, 3);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const std::string& assignment : setup.environment)
            putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> argv = to_argv(words);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits for kvt started in dir by start_cli, and gives what it wrote.
CommandRun ended_cli(const std::string& dir, pid_t child) {
    CommandRun run;
    run.status = wait_for_exit(child);
    run.out = read_file(dir + "/.stdout");
    run.err = read_file(dir + "/.stderr");
    return run;
}

// Runs kvt with arguments in dir, standard output and error to files.
CommandRun run_cli(const std::string& dir, const std::vector<std::string>& arguments,
                   const CommandSetup& setup = {}) {
    return ended_cli(dir, start_cli(dir, arguments, setup));
}

std::size_t line_count(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// Everything in dir but the harness's own files.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (name != ".stdout" && name != ".stderr" && name != ".answers" && name != ".screen")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool temporary_file_left(const std::string& dir) {
    for (const std::string& name : names_in(dir))
        if (name.rfind(".kvt-", 0) == 0) return true;
    return false;
}

// Whether the pipe behind fd holds no bytes: its reader has taken them.
bool pipe_drained(int fd) {
    int pending = -1;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

// Whether process holds a file of folder open that has no name there (an
// O_TMPFILE file, which /proc shows as "folder/#inode (deleted)").
bool has_new_file_open(pid_t process, const std::string& folder) {
    std::error_code error;
    std::string fds = "/proc/" + std::to_string(process) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        char target[PATH_MAX];
        ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        std::string shown(target, static_cast<std::size_t>(length));
        if (shown.rfind(folder + "/#", 0) == 0) return true;
    }
    return false;
}

std::string key_of(std::size_t length) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key.push_back(static_cast<char>('!' + (i * 7) % 90));
    return key;
}

TEST(CommandLine, SameBytesAsTheDialogueInBothModes) {
    std::mt19937 generator(19);
    const std::string plain = random_bytes(generator, 3000);
    struct Case {
        std::string key_line;  // as the key file holds it
        std::string typed;     // as the dialogue's sixth answer
    };
    const Case cases[] = {
        {"abcd\n", "abcd"},           {"abcde\n", "abcde"},
        {"abcdef\n", "abcdef"},       {key_of(511) + "\n", key_of(511)},
        {"carriage\r\n", "carriage"}, {"no line end", "no line end"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", plain);
        write_file(dir / "key", c.key_line);
        ProgramRun dialogue =
            run_kvt(dir.path, answer_lines("in", "by_dialogue", "1", "0", "1", c.typed));
        ASSERT_EQ(0, dialogue.status) << c.typed;
        CommandRun by_file = run_cli(dir.path, {"-e", "-k", "key", "-o", "by_file", "in"});
        EXPECT_EQ(0, by_file.status) << by_file.err;
        EXPECT_EQ(read_file(dir / "by_dialogue"), read_file(dir / "by_file")) << c.typed;
        // Through a pipe, standard input to standard output.
        CommandSetup piped;
        piped.stdin_path = dir / "in";
        CommandRun by_pipe = run_cli(dir.path, {"-e", "-k", "key"}, piped);
        EXPECT_EQ(0, by_pipe.status) << by_pipe.err;
        EXPECT_EQ(read_file(dir / "by_dialogue"), by_pipe.out) << c.typed;
        // And back.
        ProgramRun back =
            run_kvt(dir.path, answer_lines("by_file", "by_dialogue_back", "2", "0", "1", c.typed));
        ASSERT_EQ(0, back.status);
        CommandRun decrypted =
            run_cli(dir.path, {"-d", "--key-file=key", "--output=back", "by_file"});
        EXPECT_EQ(0, decrypted.status) << decrypted.err;
        EXPECT_EQ(plain, read_file(dir / "back")) << c.typed;
        EXPECT_EQ(plain, read_file(dir / "by_dialogue_back")) << c.typed;
    }
}

// A wrong key's output of random plain bytes looks random, and keeps the
// input; wiped anyway with --wipe-random, nothing is lost either: the
// output, encrypted again with the same wrong key, is the input deleted.
TEST(CommandLine, WrongKeysOutputGivesTheInputBackUnderTheSameWrongKey) {
    ScratchDir dir;
    std::mt19937 generator(7);
    const std::string plain = random_bytes(generator, 70000);
    write_file(dir / "plain", plain);
    write_file(dir / "right", "the right key\n");
    write_file(dir / "wrong", "the wrong key\n");
    ASSERT_EQ(0, run_cli(dir.path, {"-e", "-q", "-k", "right", "-o", "cipher", "plain"}).status);
    const std::string cipher = read_file(dir / "cipher");
    CommandRun kept =
        run_cli(dir.path, {"-d", "-q", "--wipe", "-k", "wrong", "-o", "garbled", "cipher"});
    EXPECT_EQ(8, kept.status);
    EXPECT_EQ(
        "kvt: cipher: the output looks like random bytes, as a wrong key gives "
        "(--wipe-random wipes anyway); cipher is kept\n",
        kept.err);
    EXPECT_EQ(cipher, read_file(dir / "cipher"));
    CommandRun wrong = run_cli(dir.path, {"-d", "-q", "--wipe", "--wipe-random", "-f", "-k",
                                          "wrong", "-o", "garbled", "cipher"});
    ASSERT_EQ(0, wrong.status) << wrong.err;
    EXPECT_FALSE(file_exists(dir / "cipher"));
    EXPECT_NE(plain, read_file(dir / "garbled"));
    ASSERT_EQ(0, run_cli(dir.path, {"-e", "-q", "-k", "wrong", "-o", "cipher", "garbled"}).status);
    EXPECT_EQ(cipher, read_file(dir / "cipher"));
    ASSERT_EQ(0, run_cli(dir.path, {"-d", "-q", "-k", "right", "-o", "back", "cipher"}).status);
    EXPECT_EQ(plain, read_file(dir / "back"));
}

TEST(CommandLine, TarThroughAPipeBothWays) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "tree");
    write_file(dir / "tree/one", hello);
    write_file(dir / "tree/two", std::string(70000, 'x'));
    write_file(dir / "key", "pipe key\n");
    std::string kvt = kvt_binary();
    std::string listing;
    int status = run_command({"sh", "-c",
                              "cd '" + dir.path + "' && tar cf - tree | '" + kvt +
                                  "' -e -k key | '" + kvt + "' -d -k key | tar tf - | sort"},
                             &listing);
    EXPECT_EQ(0, status);
    EXPECT_EQ("tree/\ntree/one\ntree/two\n", listing);
}

// tar runs the program it is given to write, and the same with -d to read.
TEST(CommandLine, TarDashIRoundTripsATree) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "tree/sub");
    write_file(dir / "tree/one", hello);
    write_file(dir / "tree/sub/two", std::string(70000, 'x'));
    write_file(dir / "key", "tar key\n");
    // Built by appending, so that GCC 12's -Wrestrict sees no false overlap.
    std::string program = kvt_binary();
    program.insert(0, 1, '\'');
    program.append("' -q -k '").append(dir / "key").append("'");
    std::string cd = "cd '";
    cd.append(dir.path).append("' && ");
    ASSERT_EQ(0, run_command({"sh", "-c", cd + "tar -I \"" + program + "\" -cf x.tar.kvt tree"}));
    std::string archive = read_file(dir / "x.tar.kvt");
    EXPECT_EQ(std::string::npos, archive.find("tree/one")) << "the archive is not encrypted";
    std::filesystem::create_directory(dir / "back");
    ASSERT_EQ(0, run_command(
                     {"sh", "-c", cd + "cd back && tar -I \"" + program + "\" -xf ../x.tar.kvt"}));
    EXPECT_EQ(hello, read_file(dir / "back/tree/one"));
    EXPECT_EQ(std::string(70000, 'x'), read_file(dir / "back/tree/sub/two"));
}

// As gzip names its files: FILE.kvt beside each FILE, and back; the input stays.
TEST(CommandLine, OutputsNamedBesideEachInput) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    write_file(dir / "b", "second\n");
    CommandRun encrypted = run_cli(dir.path, {"-q", "-k", "key", "a", "b"});
    EXPECT_EQ(0, encrypted.status) << encrypted.err;
    EXPECT_EQ("", encrypted.out);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "a.kvt")));
    EXPECT_TRUE(file_exists(dir / "b.kvt"));
    EXPECT_EQ(hello, read_file(dir / "a"));
    std::filesystem::remove(dir / "a");
    std::filesystem::remove(dir / "b");
    CommandRun decrypted = run_cli(dir.path, {"-d", "-k", "key", "a.kvt", "b.kvt"});
    EXPECT_EQ(0, decrypted.status) << decrypted.err;
    EXPECT_EQ(hello, read_file(dir / "a"));
    EXPECT_EQ("second\n", read_file(dir / "b"));
    EXPECT_TRUE(file_exists(dir / "a.kvt"));

    // -S chooses the suffix both ways.
    CommandRun other = run_cli(dir.path, {"-k", "key", "-S", ".enc", "a"});
    EXPECT_EQ(0, other.status) << other.err;
    EXPECT_EQ(read_file(dir / "a.kvt"), read_file(dir / "a.enc"));
    std::filesystem::remove(dir / "a");
    EXPECT_EQ(0, run_cli(dir.path, {"-d", "-k", "key", "-S", ".enc", "a.enc"}).status);
    EXPECT_EQ(hello, read_file(dir / "a"));

    // -c: to standard output, here a pipe, and nothing beside the input.
    std::filesystem::remove(dir / "a.kvt");
    std::string piped;
    ASSERT_EQ(0, run_command({"sh", "-c",
                              "cd '" + dir.path + "' && '" + kvt_binary() +
                                  "' -c -k key a | od -An -tx1 | tr -d ' \\n'"},
                             &piped));
    EXPECT_EQ(hello_under_abcd_hex, piped);
    EXPECT_FALSE(file_exists(dir / "a.kvt"));
    CommandRun to_stdout = run_cli(dir.path, {"-d", "--stdout", "-k", "key", "a.enc"});
    EXPECT_EQ(0, to_stdout.status) << to_stdout.err;
    EXPECT_EQ(hello, to_stdout.out);
}

// Encrypting a name that has the suffix already is skipped with its own
// status; the others go on; -f encrypts it all the same.
TEST(CommandLine, NameWithTheSuffixIsSkippedUnlessForced) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a.kvt", hello);
    write_file(dir / "b", hello);
    CommandRun run = run_cli(dir.path, {"-k", "key", "a.kvt", "b"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("kvt: a.kvt: already has the .kvt suffix; skipped\n", run.err);
    EXPECT_EQ((std::vector<std::string>{"a.kvt", "b", "b.kvt", "key"}), names_in(dir.path));
    CommandRun other_suffix = run_cli(dir.path, {"-q", "-k", "key", "-S", ".x", "a.kvt"});
    EXPECT_EQ(0, other_suffix.status) << other_suffix.err;
    CommandRun forced = run_cli(dir.path, {"-f", "-k", "key", "a.kvt"});
    EXPECT_EQ(0, forced.status) << forced.err;
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "a.kvt.kvt")));
}

// -r walks each folder INPUT without following links; the files in it are
// handled as if named, other kinds skipped. Without -r a folder is refused.
TEST(CommandLine, RecursiveWalkTakesRegularFilesOnly) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "outside", hello);
    std::filesystem::create_directories(dir / "tree/sub/deeper");
    write_file(dir / "tree/a", hello);
    write_file(dir / "tree/sub/deeper/b", "deep\n");
    ASSERT_EQ(0, symlink("../outside", (dir / "tree/link").c_str()));
    ASSERT_EQ(0, symlink("..", (dir / "tree/sub/up").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "tree/sub/fifo").c_str(), 0600));

    CommandRun refused = run_cli(dir.path, {"-k", "key", "tree"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("kvt: tree: is a folder (use -r)\n", refused.err);
    EXPECT_FALSE(file_exists(dir / "tree/a.kvt"));

    CommandRun walked = run_cli(dir.path, {"-r", "--wipe", "-k", "key", "tree/"});
    EXPECT_EQ(8, walked.status) << walked.err;  // the skipped ones are not deleted
    EXPECT_EQ(
        "kvt: tree/link: is not a regular file; skipped\n"
        "kvt: tree/sub/fifo: is not a regular file; skipped\n"
        "kvt: tree/sub/up: is not a regular file; skipped\n",
        walked.err);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "tree/a.kvt")));
    EXPECT_TRUE(file_exists(dir / "tree/sub/deeper/b.kvt"));
    EXPECT_FALSE(file_exists(dir / "tree/a"));
    EXPECT_EQ(hello, read_file(dir / "outside"));
    EXPECT_FALSE(file_exists(dir / "outside.kvt"));
    EXPECT_FALSE(file_exists(dir / "tree/link.kvt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tree/link"));

    // A new file, and a run over the half-encrypted folder: only it is done.
    const std::string a_cipher = read_file(dir / "tree/a.kvt");
    write_file(dir / "tree/new", hello);
    std::filesystem::remove(dir / "tree/link");
    std::filesystem::remove(dir / "tree/sub/up");
    std::filesystem::remove(dir / "tree/sub/fifo");
    CommandRun again = run_cli(dir.path, {"-r", "-k", "key", "tree"});
    EXPECT_EQ(1, again.status);
    EXPECT_EQ(
        "kvt: tree/a.kvt: already has the .kvt suffix; skipped\n"
        "kvt: tree/sub/deeper/b.kvt: already has the .kvt suffix; skipped\n",
        again.err);
    EXPECT_EQ(a_cipher, read_file(dir / "tree/a.kvt"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "tree/new.kvt")));
    EXPECT_FALSE(file_exists(dir / "tree/a.kvt.kvt"));

    // And back, file by file; the files are too short for the wrong-key rule
    // to judge, so their wipe is asked for as such.
    std::filesystem::remove(dir / "tree/new");
    CommandRun back =
        run_cli(dir.path, {"-d", "-r", "--wipe", "--wipe-random", "-k", "key", "tree"});
    EXPECT_EQ(0, back.status) << back.err;
    EXPECT_EQ(hello, read_file(dir / "tree/a"));
    EXPECT_EQ("deep\n", read_file(dir / "tree/sub/deeper/b"));
    EXPECT_FALSE(file_exists(dir / "tree/a.kvt"));

    // A folder named through a symbolic link is walked, with a slash after
    // the link's name or not; the links in it are not.
    ASSERT_EQ(0, symlink("tree/sub/deeper", (dir / "via").c_str()));
    for (const char* name : {"via", "via/", "via//"}) {
        CommandRun through_link = run_cli(dir.path, {"-r", "-q", "-k", "key", name});
        EXPECT_EQ(0, through_link.status) << name << ": " << through_link.err;
        EXPECT_TRUE(file_exists(dir / "tree/sub/deeper/b.kvt")) << name;
        std::filesystem::remove(dir / "tree/sub/deeper/b.kvt");
    }
}

TEST(CommandLine, EachKeySourceGivesTheSameOutput) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "key", "abcd\n");
    int key_fd = open((dir / "key").c_str(), O_RDONLY);
    ASSERT_GE(key_fd, 0);
    CommandSetup from_fd;
    from_fd.extra_fd_source = key_fd;
    CommandSetup from_variable;
    from_variable.environment = {"KVT_TEST_KEY=abcd"};
    CommandSetup from_stdin;
    from_stdin.stdin_path = dir / "key";
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        CommandSetup setup;
    };
    const Case cases[] = {
        {"file", {"-e", "-k", "key", "-o", "out", "in"}, {}},
        {"descriptor", {"-e", "--key-fd=3", "-o", "out", "in"}, from_fd},
        {"variable", {"-e", "--key-env=KVT_TEST_KEY", "-o", "out", "in"}, from_variable},
        {"standard input", {"-e", "-k", "-", "-o", "out", "in"}, from_stdin},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "out");
        lseek(key_fd, 0, SEEK_SET);
        CommandRun run = run_cli(dir.path, c.arguments, c.setup);
        EXPECT_EQ(0, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out"))) << c.label;
        EXPECT_EQ("", run.out) << c.label;
    }
    close(key_fd);
}

TEST(CommandLine, UnfitKeysAreRefusedFromEverySource) {
    const std::string unfit[] = {"", "\n", "abc\n", key_of(512) + "\n", std::string("ab\0cd\n", 6)};
    for (const std::string& key : unfit) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", key);
        int key_fd = open((dir / "key").c_str(), O_RDONLY);
        CommandSetup from_fd;
        from_fd.extra_fd_source = key_fd;
        CommandSetup from_variable;
        // A variable cannot hold a zero byte: its value ends there, and is
        // then too short.
        from_variable.environment = {"KVT_TEST_KEY=" +
                                     std::string(key.c_str(), std::strlen(key.c_str()))};
        const std::pair<std::vector<std::string>, CommandSetup> runs[] = {
            {{"-e", "-k", "key", "-o", "out", "in"}, {}},
            {{"-e", "--key-fd=3", "-o", "out", "in"}, from_fd},
            {{"-e", "--key-env=KVT_TEST_KEY", "-o", "out", "in"}, from_variable},
        };
        for (const auto& [arguments, setup] : runs) {
            CommandRun run = run_cli(dir.path, arguments, setup);
            EXPECT_EQ(6, run.status) << arguments[1] << " " << bytes_to_hex(key);
            EXPECT_EQ(1u, line_count(run.err)) << run.err;
            EXPECT_FALSE(file_exists(dir / "out")) << arguments[1];
        }
        close(key_fd);
    }
}

TEST(CommandLine, NoTerminalAndNoKeyOptionCreatesNothing) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    CommandSetup detached;
    detached.prefix = {"setsid", "-w"};  // no controlling terminal
    CommandRun run = run_cli(dir.path, {"-e", "-o", "out", "in"}, detached);
    EXPECT_EQ(6, run.status);
    // The system's reason after what failed, the advice last.
    EXPECT_EQ(
        "kvt: no terminal to ask the key on: No such device or address; give it with "
        "--key-file, --key-fd or --key-env\n",
        run.err);
    EXPECT_EQ((std::vector<std::string>{"in"}), names_in(dir.path));
}

// Occurrences of text on the screen.
std::size_t count_on(const Terminal& terminal, const std::string& text) {
    std::string screen = terminal.screen_text();
    std::size_t count = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos;
         at = screen.find(text, at + text.size()))
        ++count;
    return count;
}

// Waits until text shows at least count times (for up to a minute, a
// deadline for a hang only).
bool wait_for_count(const Terminal& terminal, const std::string& text, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_on(terminal, text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

constexpr char first_prompt[] = "Key:";  // the screen drops trailing blanks
constexpr char again_prompt[] = "Key (again):";

// A key too short, or two that differ, is asked again, three times in all.
TEST(CommandLine, KeyAskedOnTheTerminalUnseenAndAgainAfterASlip) {
    struct Typed {
        const char* prompt;
        std::string key;
    };
    struct Case {
        std::string mode;
        std::vector<Typed> typed;  // in turn, each once its prompt shows
        int status;
        std::string notice;  // shown before the key is asked again
    };
    const Typed first = {first_prompt, "secret key"}, again = {again_prompt, "secret key"},
                other = {again_prompt, "other key"};
    const Case cases[] = {
        {"-e", {first, again}, 0, ""},
        {"-e", {first, other, first, again}, 0, "kvt: the two keys differ; try again"},
        {"-e",
         {{first_prompt, "abc"}, first, again},
         0,
         "kvt: the key is shorter than 4 bytes; try again"},
        {"-e", {first, other, first, other, first, other}, 6, "kvt: the two keys differ"},
        {"-d", {first}, 0, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        std::string command = "'";
        command += kvt_binary();
        command += "' ";
        command += c.mode;
        command += " -o out in";
        Terminal terminal(dir.path, kept_alive(command));
        std::size_t firsts = 0, agains = 0;
        for (const Typed& typed : c.typed) {
            std::size_t& seen = typed.prompt == first.prompt ? firsts : agains;
            ASSERT_TRUE(wait_for_count(terminal, typed.prompt, ++seen)) << terminal.screen_text();
            terminal.answer(typed.key);
        }
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << terminal.screen_text();
        EXPECT_EQ(std::to_string(c.status) + "\n", read_file(dir / "status"));
        std::string screen = terminal.screen_text();
        for (const Typed& typed : c.typed) EXPECT_EQ(std::string::npos, screen.find(typed.key));
        EXPECT_EQ(c.status == 0, file_exists(dir / "out")) << screen;
        // No more prompts than keys typed: the run did not ask once more.
        EXPECT_EQ(firsts, count_on(terminal, first_prompt)) << screen;
        if (!c.notice.empty()) {
            EXPECT_NE(std::string::npos, screen.find(c.notice)) << screen;
        }
    }
}

// Four kvt started at once at one terminal ask one after another: each key
// typed once its prompt shows reaches a prompt, none is shown, none is
// thrown away, and nothing is left for the next reader of the terminal.
TEST(CommandLine, PromptsAtOneTerminalTakeTurns) {
    for (int round = 0; round < 3; ++round) {
        ScratchDir dir;
        for (const char* name : {"a", "b", "c", "d"}) write_file(dir / name, hello);
        std::string script = "ls a b c d | xargs -P 4 -n 1 '" + kvt_binary() +
                             "' -e -S .kvt\n"
                             "echo $? > status.part\n"
                             // What the terminal still holds: read for a second.
                             "stty -icanon min 0 time 10\n"
                             "cat > left\n"
                             "stty icanon\n"
                             "mv status.part status\n"
                             "exec sleep 600\n";
        write_file(dir / "run.sh", script);
        Terminal terminal(dir.path, "sh run.sh");
        for (std::size_t turn = 1; turn <= 4; ++turn) {
            ASSERT_TRUE(wait_for_count(terminal, first_prompt, turn)) << terminal.screen_text();
            terminal.answer("secret key");
            ASSERT_TRUE(wait_for_count(terminal, again_prompt, turn)) << terminal.screen_text();
            terminal.answer("secret key");
        }
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << terminal.screen_text();
        std::string screen = terminal.screen_text();
        EXPECT_EQ("0\n", read_file(dir / "status")) << screen;
        // Each output made with the key typed, not with a key cut or mixed.
        write_file(dir / "key", "secret key\n");
        for (std::string name : {"a", "b", "c", "d"}) {
            CommandRun back =
                run_cli(dir.path, {"-d", "-k", "key", "-o", name + ".back", name + ".kvt"});
            EXPECT_EQ(0, back.status) << name << back.err;
            EXPECT_EQ(hello, read_file(dir / (name + ".back"))) << name << "\n" << screen;
        }
        EXPECT_EQ(std::string::npos, screen.find("secret")) << screen;
        EXPECT_EQ("", read_file(dir / "left"));
        EXPECT_EQ(4u, count_on(terminal, first_prompt)) << screen;
    }
}

// Read from a terminal, a key is asked as a key whatever option names the
// terminal: unseen, and twice when encrypting.
TEST(CommandLine, KeyFromATerminalByAnyOptionIsAskedUnseen) {
    for (const char* option : {"--key-fd=0", "--key-file=/dev/tty"}) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        std::string command = "'";
        command += kvt_binary();
        command += "' -e ";
        command += option;
        command += " -o out in";
        Terminal terminal(dir.path, kept_alive(command));
        ASSERT_TRUE(terminal.wait_for("Key:")) << option;
        terminal.answer("secret key");
        ASSERT_TRUE(terminal.wait_for("Key (again):")) << option;
        terminal.answer("secret key");
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << option;
        EXPECT_EQ("0\n", read_file(dir / "status")) << option;
        EXPECT_EQ(std::string::npos, terminal.screen_text().find("secret")) << option;
    }
}

// Any signal that ends the program at the key prompt gives the terminal its
// echo back first.
TEST(CommandLine, EndingSignalAtTheKeyPromptGivesTheEchoBack) {
    for (int signal_number : {SIGINT, SIGPROF, SIGRTMIN + 3}) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        std::string command = "sh -c 'echo $$ > pid; exec \"$0\" -e -o out in' '";
        command += kvt_binary();
        command += "'; stty -a > stty; exec sleep 600";
        Terminal terminal(dir.path, command);
        ASSERT_TRUE(terminal.wait_for("Key:")) << signal_number;
        pid_t pid = static_cast<pid_t>(std::stol(read_file(dir / "pid")));
        kill(pid, signal_number);
        ASSERT_TRUE(terminal.wait_for_file(dir / "stty")) << signal_number;
        std::string stty = settings_of(read_file(dir / "stty"));
        EXPECT_TRUE(has_mode(stty, "echo")) << signal_number << ": " << stty;
        EXPECT_TRUE(has_mode(stty, "icanon")) << signal_number << ": " << stty;
        EXPECT_FALSE(file_exists(dir / "out")) << signal_number;
    }
}

// A terminal as the output, by name or by -c, takes the data only with -f.
TEST(CommandLine, TerminalAsOutputNeedsForce) {
    struct Case {
        const char* options;
        const char* message;
    };
    const Case cases[] = {
        {"-o /dev/tty", "kvt: /dev/tty: is a terminal (use -f to write the data there)"},
        {"-c", "kvt: standard output: is a terminal (use -f to write the data there)"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        std::string command = "'";
        command += kvt_binary();
        command += "' -e -k key ";
        command += c.options;
        command += " in";
        Terminal terminal(dir.path, kept_alive(command));
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << c.options;
        EXPECT_EQ("2\n", read_file(dir / "status")) << c.options;
        EXPECT_NE(std::string::npos, terminal.screen_text().find(c.message)) << c.options;
        EXPECT_FALSE(file_exists(dir / "in.kvt")) << c.options;
    }
}

TEST(CommandLine, ExistingOutputUntouchedWithoutForceAndReplacedWholeWithIt) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "key", "abcd\n");
    const std::string old_output = "an older file, longer than the new one\n";
    write_file(dir / "out", old_output);
    chmod((dir / "out").c_str(), 0640);
    CommandRun refused = run_cli(dir.path, {"-e", "-k", "key", "-o", "out", "in"});
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ(1u, line_count(refused.err)) << refused.err;
    EXPECT_EQ(old_output, read_file(dir / "out"));

    CommandRun forced = run_cli(dir.path, {"-e", "-f", "-k", "key", "-o", "out", "in"});
    EXPECT_EQ(0, forced.status) << forced.err;
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    struct stat status;
    ASSERT_EQ(0, stat((dir / "out").c_str(), &status));
    mode_t mask = umask(0);
    umask(mask);
    // The mode a new file gets, no more than the input's nor the replaced
    // file's.
    struct stat input;
    ASSERT_EQ(0, stat((dir / "in").c_str(), &input));
    EXPECT_EQ(0666 & ~mask & input.st_mode & 0640, status.st_mode & 0777);
    EXPECT_FALSE(temporary_file_left(dir.path));
}

TEST(CommandLine, OutputThatIsTheInputIsRefusedEvenWithForce) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "key", "abcd\n");
    ASSERT_EQ(0, link((dir / "in").c_str(), (dir / "linked").c_str()));
    for (const char* output : {"in", "linked", "./in"}) {
        CommandRun run = run_cli(dir.path, {"-e", "-f", "-k", "key", "-o", output, "in"});
        EXPECT_EQ(2, run.status) << output;
        EXPECT_EQ(hello, read_file(dir / "in")) << output;
        EXPECT_FALSE(temporary_file_left(dir.path)) << output;
    }
}

// With -S an output may be the name of another INPUT of the same run, which
// would be gone before its own run: refused too, and the others go on.
TEST(CommandLine, OutputThatIsAnotherInputIsRefusedEvenWithForce) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    write_file(dir / "a.kvt", "another input\n");
    CommandRun run = run_cli(dir.path, {"-e", "-f", "-k", "key", "-S", ".kvt", "a", "a.kvt"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("kvt: a.kvt: is another INPUT of this run\n", run.err);
    EXPECT_EQ("another input\n", read_file(dir / "a.kvt"));
    EXPECT_TRUE(file_exists(dir / "a.kvt.kvt"));
}

// Faults injected while the output is written and put in place: no
// temporary file is left, an existing output and the input are untouched.
TEST(CommandLine, WriteFailuresLeaveNoTemporaryFile) {
    KVT_SKIP_UNLESS_TRACEABLE();
    struct Case {
        const char* injection;
        int status;
        bool output_replaced;  // the failure came after the rename
    };
    // With -q the only writes and syncs are the output's and its folder's.
    const Case cases[] = {
        {"write:error=ENOSPC:when=1", 7, false}, {"write:error=EIO:when=2", 7, false},
        {"fsync:error=EIO:when=1", 7, false},    {"renameat:error=EIO", 2, false},
        {"linkat:error=EIO", 2, false},          {"fsync:error=EIO:when=2", 7, true},
    };
    const std::vector<std::string> arguments = {"-e", "-q",  "-f", "-b",  "50000",
                                                "-k", "key", "-o", "out", "in"};
    // Writes that are not the output's (a sanitizer's own probes of memory,
    // say) come first: the output's are numbered from the first of them.
    int writes_before = 0;
    {
        ScratchDir dry;
        write_file(dry / "in", std::string(200000, 'i'));
        write_file(dry / "key", "abcd\n");
        CommandSetup counted;
        counted.prefix = {"strace", "-f", "-o", dry / "trace", "-e", "trace=write"};
        run_cli(dry.path, arguments, counted);
        writes_before = call_number(read_file(dry / "trace"), "write", ", 50000) = ", false) - 1;
        ASSERT_GE(writes_before, 0) << read_file(dry / "trace");
    }
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", std::string(200000, 'i'));
        write_file(dir / "key", "abcd\n");
        write_file(dir / "out", "existing\n");
        std::string injection = c.injection;
        std::size_t when = injection.find("when=");
        if (injection.rfind("write:", 0) == 0 && when != std::string::npos)
            injection = injection.substr(0, when + 5) +
                        std::to_string(std::stoi(injection.substr(when + 5)) + writes_before);
        CommandSetup traced;
        traced.prefix = {"strace", "-f",
                         "-o",     "/dev/null",
                         "-e",     "trace=write,fsync,rename,renameat,renameat2,linkat",
                         "-e",     "inject=" + injection};
        CommandRun run = run_cli(dir.path, arguments, traced);
        EXPECT_EQ(c.status, run.status) << c.injection << ": " << run.err;
        EXPECT_EQ(1u, line_count(run.err)) << c.injection << ": " << run.err;
        EXPECT_FALSE(temporary_file_left(dir.path)) << c.injection;
        EXPECT_EQ(std::string(200000, 'i'), read_file(dir / "in")) << c.injection;
        if (c.output_replaced)
            EXPECT_EQ(200000u, read_file(dir / "out").size()) << c.injection;
        else
            EXPECT_EQ("existing\n", read_file(dir / "out")) << c.injection;
    }
}

TEST(CommandLine, EndingSignalDuringTheRunRemovesTheTemporaryFile) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        ScratchDir dir;
        write_file(dir / "key", "abcd\n");
        write_file(dir / "out", "existing\n");
        ASSERT_EQ(0, mkfifo((dir / "in").c_str(), 0600));
        pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(126);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execl(kvt_binary().c_str(), "kvt", "-e", "-f", "-k", "key", "-o", "out", "in",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The writer's end stays open: the run waits for more.
        int writer = open((dir / "in").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(5, write(writer, "bytes", 5));
        // The new output is open (unnamed, or under a temporary name).
        // The run opens its output before it reads: once the bytes are
        // taken, the new output is open.
        bool started = false;
        for (int i = 0; i < 6000 && !started; ++i) {
            started = pipe_drained(writer);
            if (!started) usleep(10000);
        }
        EXPECT_TRUE(started);
        kill(child, signal_number);
        EXPECT_EQ(128 + signal_number, wait_for_exit(child));
        close(writer);
        EXPECT_FALSE(temporary_file_left(dir.path)) << signal_number;
        EXPECT_EQ("existing\n", read_file(dir / "out")) << signal_number;
    }
}

// With -f the whole new output first takes a private name, then is renamed
// over the old one. The program stopped as the link that gives the private
// name returns: an ending signal taken then, before the program has named
// it for the handler, still leaves no second file behind, and OUTPUT is
// either the old file or the whole new one.
TEST(CommandLine, EndingSignalWhileTheOutputTakesAPrivateNameLeavesNoFile) {
    KVT_SKIP_UNLESS_TRACEABLE();
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        ScratchDir dir;
        write_file(dir / "in", "bytes to encrypt\n");
        write_file(dir / "key", "abcd\n");
        write_file(dir / "out", "older\n");
        Invocation invocation;
        invocation.input_path = "/dev/null";
        invocation.output_path = dir / ".stdout";
        const std::string trace = dir / "trace";
        invocation.prefix = {"strace", "-f",           "-o", trace,
                             "-e",     "trace=linkat", "-e", stop_after("linkat", "1")};
        invocation.arguments = {"-e", "-f", "-k", "key", "-o", "out", "in"};
        pid_t tracer = start_program(dir.path, invocation);
        bool stopped = wait_for_stops(trace, 1);
        pid_t program = program_child(tracer);
        EXPECT_TRUE(temporary_file_left(dir.path)) << signal_number;
        if (!stopped || program <= 0) kill(tracer, SIGKILL);
        ASSERT_TRUE(stopped && program > 0) << signal_number << ": the program was not held";
        // Taken as the program goes on, before anything else it does.
        kill(program, signal_number);
        kill(program, SIGCONT);
        wait_for_exit(tracer);
        EXPECT_FALSE(temporary_file_left(dir.path)) << signal_number;
        std::string out = read_file(dir / "out");
        EXPECT_TRUE(
            out == "older\n" ||
            out == run_through("abcd", "bytes to encrypt\n", CipherMode::Encrypt, 55000).output)
            << signal_number;
        EXPECT_EQ("bytes to encrypt\n", read_file(dir / "in")) << signal_number;
    }
}

TEST(CommandLine, WipeComesAfterTheRenameAndTheFoldersSync) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", std::string(100000, 'w'));
    write_file(dir / "key", "abcd\n");
    CommandSetup traced;
    traced.prefix = {
        "strace", "-f",
        "-o",     dir / "trace",
        "-e",     "trace=openat,rename,renameat2,link,linkat,fsync,write,unlink,unlinkat"};
    CommandRun run =
        run_cli(dir.path, {"-e", "-q", "--wipe", "--key-env=K", "-o", "out", "in"}, [&] {
            CommandSetup setup = traced;
            setup.environment = {"K=abcd"};
            return setup;
        }());
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_FALSE(file_exists(dir / "in"));
    std::string trace = read_file(dir / "trace");
    std::size_t renamed = trace.find("\"out\", AT_SYMLINK_FOLLOW");
    std::size_t folder_opened = trace.find("O_DIRECTORY");
    std::size_t folder_synced = trace.find("fsync(", renamed);
    std::size_t wipe_opened = trace.find("\"in\", O_WRONLY");
    std::size_t unlinked = trace.find("\"in\"", wipe_opened + 10);
    ASSERT_NE(std::string::npos, renamed) << trace;
    EXPECT_LT(folder_opened, renamed);
    EXPECT_LT(folder_synced, wipe_opened);
    EXPECT_NE(std::string::npos, unlinked);
}

// The dialogue's checks before the wipe, through the command line: each
// change is made while the program is stopped after the folder's sync that
// follows the rename, or just after the output took its name (before its
// mode and times are set, which move its change time again).
TEST(CommandLine, ChangesBeforeTheWipeKeepTheInput) {
    KVT_SKIP_UNLESS_TRACEABLE();
    const std::string plain(20000, 'p');
    struct Case {
        const char* label;
        std::function<void(const ScratchDir&)> change;
        std::string input_after_change;
        const char* message;
        const char* held_after = "fsync";  // its second call; linkat: its first
    };
    const Case cases[] = {
        {"input appended to",
         [](const ScratchDir& dir) {
             std::FILE* file = std::fopen((dir / "in").c_str(), "ab");
             std::fputs("appended", file);
             std::fclose(file);
         },
         plain + "appended", "kvt: in: changed its size since it was read; in is kept\n"},
        {"input renamed over",
         [](const ScratchDir& dir) {
             write_file(dir / "other", "another file");
             rename((dir / "other").c_str(), (dir / "in").c_str());
         },
         "another file", "kvt: in: replaced since it was read; in is kept\n"},
        {"output written over",
         [](const ScratchDir& dir) {
             std::FILE* file = std::fopen((dir / "out").c_str(), "r+b");
             std::fputs("other bytes", file);
             std::fclose(file);
         },
         plain, "kvt: out: changed since it was written; in is kept\n"},
        {"output renamed away as it took its name",
         [](const ScratchDir& dir) { rename((dir / "out").c_str(), (dir / "moved").c_str()); },
         plain, "kvt: out: removed since it was written; in is kept\n", "linkat"},
        {"another file put in the output's place as it took its name",
         [](const ScratchDir& dir) {
             rename((dir / "out").c_str(), (dir / "moved").c_str());
             write_file(dir / "out", "another file");
         },
         plain, "kvt: out: removed since it was written; in is kept\n", "linkat"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", plain);
        CommandSetup held;
        held.environment = {"KVT_TEST_KEY=abcd"};
        // The first sync is the output's, the second its folder's, after the rename.
        const std::string trace = dir / "trace";
        const std::string call = c.held_after;
        held.prefix = {"strace", "-f",
                       "-o",     trace,
                       "-e",     "trace=" + call,
                       "-e",     stop_after(call, call == "fsync" ? "2" : "1")};
        pid_t tracer = start_cli(
            dir.path, {"-e", "-q", "--wipe", "--key-env=KVT_TEST_KEY", "-o", "out", "in"}, held);
        bool stopped = wait_for_stops(trace, 1);
        pid_t program = program_child(tracer);
        EXPECT_TRUE(stopped && program > 0) << c.label << ": the program was not held";
        act_while_stopped(program, [&] { c.change(dir); });
        CommandRun run = ended_cli(dir.path, tracer);
        EXPECT_EQ(8, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.message, run.err) << c.label;
        EXPECT_EQ(c.input_after_change, read_file(dir / "in")) << c.label;
        EXPECT_EQ(std::string::npos, read_file(dir / "in").find('\xff')) << c.label;
    }
}

TEST(CommandLine, WipeKeepsTheInputWheneverItCannotBeSure) {
    struct Case {
        const char* label;
        const char* output;
        mode_t input_mode;
    };
    const Case cases[] = {
        {"output a device", "/dev/null", 0644},
        // As an ordinary user: the input cannot be opened for the wipe.
        {"input read-only", "out", 0444},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        chmod((dir / "in").c_str(), c.input_mode);
        CommandSetup setup;
        setup.prefix = unprivileged_prefix();
        CommandRun run =
            run_cli(dir.path, {"-e", "--wipe", "-k", "key", "-o", c.output, "in"}, setup);
        EXPECT_EQ(8, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(hello, read_file(dir / "in")) << c.label;
        EXPECT_EQ(1u, line_count(run.err)) << c.label << ": " << run.err;
    }
}

// --wipe asked and the input not deleted is status 8, whatever kept it, and
// the message says that the input is kept.
TEST(CommandLine, EveryDeletionNotDoneIsStatus8) {
    struct Case {
        const char* label;
        const char* key;
        bool output_exists;
        const char* message;
        const char* injected;        // into the run under strace; nullptr: none
        const char* output = "out";  // "link" is made a symbolic link to in
    };
    const Case cases[] = {
        {"output exists", "abcd\n", true,
         "kvt: out: already exists (use -f to replace it); in is kept\n", nullptr},
        // Not "use -f": -f would meet the same refusal.
        {"output is the input", "abcd\n", false, "kvt: in: is the input file; in is kept\n",
         nullptr, "in"},
        {"output a link to the input", "abcd\n", false,
         "kvt: link: is the input file; in is kept\n", nullptr, "link"},
        {"key unfit", "abc\n", false, "kvt: the key is shorter than 4 bytes; in is kept\n",
         nullptr},
        // The output's first write; the folder's sync after the output's own.
        {"disk full", "abcd\n", false,
         "kvt: out: write failed: No space left on device; in is kept\n",
         "inject=write:error=ENOSPC:when=1"},
        {"the folder's sync failed", "abcd\n", false,
         "kvt: out: could not be written to the disk: Input/output error; in is kept\n",
         "inject=fsync:error=EIO:when=2"},
    };
    std::string untried;
    for (const Case& c : cases) {
        if (c.injected && !can_trace_program()) {
            untried += std::string(untried.empty() ? "" : ", ") + c.label;
            continue;
        }
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", c.key);
        if (c.output_exists) write_file(dir / "out", "older\n");
        if (std::string(c.output) == "link") {
            ASSERT_EQ(0, symlink("in", (dir / "link").c_str()));
        }
        CommandSetup setup;
        if (c.injected) setup.prefix = {"strace", "-f", "-o", "/dev/null", "-e", c.injected};
        CommandRun run =
            run_cli(dir.path, {"-e", "--wipe", "-k", "key", "-o", c.output, "in"}, setup);
        EXPECT_EQ(8, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.message, run.err) << c.label;
        EXPECT_EQ(hello, read_file(dir / "in")) << c.label;
    }
    if (!untried.empty()) GTEST_SKIP() << "not tried without strace here: " << untried;
}

TEST(CommandLine, ManyFilesOneFailingInTheMiddle) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", "first file\n");
    write_file(dir / "c", hello);
    CommandRun run = run_cli(dir.path, {"-e", "-k", "key", "-S", ".kvt", "a", "b", "c"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(1u, line_count(run.err)) << run.err;
    EXPECT_EQ(0u, run.err.rfind("kvt: b: ", 0)) << run.err;
    EXPECT_TRUE(file_exists(dir / "a.kvt"));
    EXPECT_FALSE(file_exists(dir / "b.kvt"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "c.kvt")));

    // Back again: each file with a fresh run, the first key state not carried over.
    std::filesystem::remove(dir / "a");
    std::filesystem::remove(dir / "c");
    CommandRun back = run_cli(dir.path, {"-d", "-k", "key", "-S", ".kvt", "c.kvt", "a.kvt", "x"});
    EXPECT_EQ(1, back.status) << back.err;
    EXPECT_NE(std::string::npos, back.err.find("kvt: x: does not end in the suffix")) << back.err;
    EXPECT_EQ(hello, read_file(dir / "c"));
    EXPECT_EQ("first file\n", read_file(dir / "a"));
}

// "f" and i, built so that GCC 12's -Wrestrict sees no false overlap.
std::string numbered(int i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    return name;
}

// More files than one process holds secrets for at once, each run with its
// own key record, registered and forgotten.
TEST(CommandLine, ManyMoreFilesThanSecretRegions) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    std::vector<std::string> arguments = {"-e", "-q", "-k", "key", "-S", ".kvt"};
    for (int i = 0; i < 40; ++i) {
        write_file(dir / numbered(i), hello);
        arguments.push_back(numbered(i));
    }
    CommandRun run = run_cli(dir.path, arguments);
    EXPECT_EQ(0, run.status) << run.err;
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / (numbered(i) + ".kvt")))) << i;
}

// Outputs that are refused even with -f, for what replacing them would
// lose: another run's output (it holds that output's write lock), the file
// behind a standard stream (by a name such as /proc/self/fd/1).
TEST(CommandLine, OutputsNotReplacedEvenWithForce) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "key", "abcd\n");
    write_file(dir / "out", "another run's output\n");
    int other_run = open((dir / "out").c_str(), O_RDWR);
    ASSERT_GE(other_run, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(other_run, F_OFD_SETLK, &lock));
    CommandRun locked = run_cli(dir.path, {"-e", "-f", "-k", "key", "-o", "out", "in"});
    close(other_run);
    EXPECT_EQ(2, locked.status);
    EXPECT_EQ("kvt: out: is being written by another run\n", locked.err);
    EXPECT_EQ("another run's output\n", read_file(dir / "out"));

    CommandRun standard =
        run_cli(dir.path, {"-e", "-f", "-k", "key", "-o", "/proc/self/fd/1", "in"});
    EXPECT_EQ(2, standard.status);
    EXPECT_EQ("kvt: /proc/self/fd/1: is the file of a standard stream\n", standard.err);
    EXPECT_EQ("", standard.out);
    EXPECT_FALSE(temporary_file_left(dir.path));
}

// The key from the file behind standard input, which also carries the
// data: each reader would take the other's bytes.
TEST(CommandLine, KeyAndDataFromOneStandardInputIsAUsageError) {
    ScratchDir dir;
    write_file(dir / "key and data", "abcd\n" + hello);
    CommandSetup setup;
    setup.stdin_path = dir / "key and data";
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-e", "--key-fd=0"},
                                               {"-e", "-k", "/dev/stdin"},
                                               {"-e", "-k", "/proc/self/fd/0", "-o", "out"}}) {
        CommandRun run = run_cli(dir.path, arguments, setup);
        EXPECT_EQ(64, run.status) << arguments[2];
        EXPECT_EQ("kvt: standard input cannot give both the key and the data. Try 'kvt --help'.\n",
                  run.err);
        EXPECT_EQ("", run.out) << arguments[2];
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

TEST(CommandLine, UnreadableKeyDescriptorSaysWhy) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    struct Case {
        const char* label;
        int flags;
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"open for writing only", O_WRONLY, "/dev/null", "Bad file descriptor"},
        {"a folder", O_RDONLY | O_DIRECTORY, "/", "Is a directory"},
    };
    for (const Case& c : cases) {
        int fd = open(c.path, c.flags);
        ASSERT_GE(fd, 0) << c.label;
        CommandSetup setup;
        setup.extra_fd_source = fd;
        CommandRun run = run_cli(dir.path, {"-e", "--key-fd=3", "-o", "out", "in"}, setup);
        close(fd);
        EXPECT_EQ(6, run.status) << c.label;
        EXPECT_EQ(std::string("kvt: cannot read the key from descriptor 3: ") + c.reason + "\n",
                  run.err)
            << c.label;
        EXPECT_FALSE(file_exists(dir / "out")) << c.label;
    }
}

// Every message is one line, whatever the names hold.
TEST(CommandLine, NamesWithControlCharactersStayOnTheirLine) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    CommandRun run = run_cli(dir.path, {"-e", "-k", "key", "-o", "out", "no\nsuch\x1b[2J"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("kvt: no?such?[2J: cannot open for reading: No such file or directory\n", run.err);
}

TEST(CommandLine, UsageErrorsReadAndCreateNothing) {
    const std::vector<std::vector<std::string>> usage_errors = {
        {"-e", "--no-such-option"},
        {"-x"},
        {"-e", "-o"},
        {"-e", "-d", "-k", "key", "-o", "out", "in"},
        {"-e", "-k", "key", "-o", "out", "in", "other"},
        {"-e", "-k", "key", "-S", ".kvt", "-o", "out", "in"},
        {"-e", "-k", "-"},
        {"-e", "-k", "key", "--wipe"},
        {"-e", "-k", "key", "--wipe", "-o", "-", "in"},
        {"-e", "-k", "key", "--key-env=K", "-o", "out", "in"},
        {"-e", "--key-fd=x", "-o", "out", "in"},
        {"-e", "-k", "key", "-S", "", "in"},
        {"-k", "key", "-S", "sub/.kvt", "in"},
        {"-k", "key", "-c", "-o", "out", "in"},
        {"-k", "key", "-c", "in", "key"},
        {"-k", "key", "-r", "-o", "out", "in"},
        {"-k", "key", "-", "in"},
        {"-k", "key", "--ver"},
        {"--key", "key", "in"},
        {"-k", "key", "--stdout=yes", "in"},
    };
    for (const std::vector<std::string>& arguments : usage_errors) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(4, write(fds[1], "data", 4));
        close(fds[1]);
        CommandSetup setup;
        setup.stdin_path = "/proc/self/fd/" + std::to_string(fds[0]);
        CommandRun run = run_cli(dir.path, arguments, setup);
        const std::string& label = arguments.back();
        EXPECT_EQ(64, run.status) << label << ": " << run.err;
        EXPECT_EQ(1u, line_count(run.err)) << label << ": " << run.err;
        EXPECT_NE(std::string::npos, run.err.find("Try 'kvt --help'.")) << run.err;
        EXPECT_EQ("", run.out) << label;
        EXPECT_EQ((std::vector<std::string>{"in", "key"}), names_in(dir.path)) << label;
        char left[8] = {};
        EXPECT_EQ(4, read(fds[0], left, sizeof left)) << label << ": standard input was read";
        close(fds[0]);
    }
}

// Whether text has the shape of pattern, where '#' stands for a figure (one
// or more digits, full stops and colons), '@' for a unit (KiB, MiB or GiB)
// and '*' for anything.
bool shaped(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return text.empty();
    char first = pattern.front();
    std::string_view rest = pattern.substr(1);
    if (first == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (shaped(text.substr(skip), rest)) return true;
        return false;
    }
    if (first == '#') {
        std::size_t length = 0;
        while (length < text.size() && std::strchr("0123456789.:", text[length])) {
            ++length;
            if (shaped(text.substr(length), rest)) return true;
        }
        return false;
    }
    if (first == '@') {
        for (std::string_view unit : {"KiB", "MiB", "GiB"})
            if (text.substr(0, 3) == unit && shaped(text.substr(3), rest)) return true;
        return false;
    }
    return !text.empty() && text.front() == first && shaped(text.substr(1), rest);
}

// Progress on a terminal: amounts in units, the rate and the time left while
// a file of known length runs; a pipe's line ends on its true count; several
// files give a line each and a summary.
TEST(CommandLine, ProgressOnATerminalInUnitsWithRateAndTimeLeft) {
    ScratchDir dir;
    // A long key is the slowest run, so that the line is seen while it runs.
    write_file(dir / "key", std::string(500, 'k') + "\n");
    write_file(dir / "big", std::string(64 << 20, 'b'));
    for (const char* name : {"f1", "f2", "f3"}) write_file(dir / name, hello);
    std::string kvt = "'";
    kvt += kvt_binary();
    kvt += "'";
    std::string script = kvt;
    script += " -e -k key -o big.kvt big\nhead -c 972800 big | ";
    script += kvt;
    script += " -e -k key > pipe.kvt\n";
    script += kvt;
    script += " -e -k key -S .kvt f1 f2 missing f3\necho $? > status\nexec sleep 600\n";
    write_file(dir / "run.sh", script);
    Terminal terminal(dir.path, "sh run.sh");
    ASSERT_TRUE(terminal.wait_for(" left", 60000)) << terminal.screen_text();
    std::vector<std::string> during_rows = terminal.screen();
    std::string during;
    for (const std::string& row : during_rows) during += row + "\n";
    auto row_matching = [](const std::vector<std::string>& rows, const std::string& pattern) {
        return std::any_of(rows.begin(), rows.end(),
                           [&pattern](const std::string& row) { return shaped(row, pattern); });
    };
    EXPECT_TRUE(
        row_matching(during_rows, "kvt: big: encrypting #%  # @ of 64.0 MiB  # @/s  # left"))
        << during;
    ASSERT_TRUE(terminal.wait_for_file(dir / "status", 120000)) << terminal.screen_text();
    std::vector<std::string> rows = terminal.screen();
    std::string screen = terminal.screen_text();
    EXPECT_TRUE(
        row_matching(rows, "kvt: big: encrypting 100%  64.0 MiB (67108864 bytes)  # @/s  in # s"))
        << screen;
    EXPECT_TRUE(row_matching(rows, "kvt: standard input: encrypting 950.0 KiB (972800 bytes)*"))
        << screen;
    for (const char* name : {"f1", "f2", "f3"})
        EXPECT_TRUE(row_matching(rows, std::string("kvt: ") + name + ": encrypting 100%  14 bytes"))
            << name << "\n"
            << screen;
    EXPECT_TRUE(row_matching(rows, "kvt: 4 files, 42 bytes in # s, 1 failed")) << screen;
    EXPECT_EQ("1\n", read_file(dir / "status"));
    EXPECT_EQ(std::string::npos, screen.find("keys generated")) << screen;
}

// Not on a terminal: no progress and no summary.
TEST(CommandLine, NoProgressOrSummaryOffATerminal) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    for (const char* name : {"f1", "f2"}) write_file(dir / name, hello);
    CommandRun run = run_cli(dir.path, {"-e", "-k", "key", "-S", ".kvt", "f1", "f2"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
}

TEST(CommandLine, QuietRunWritesDataAloneAndNothingOnStandardError) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "key", "abcd\n");
    CommandRun to_file = run_cli(dir.path, {"-e", "-q", "-k", "key", "-o", "out", "in"});
    EXPECT_EQ(0, to_file.status);
    EXPECT_EQ("", to_file.out);
    EXPECT_EQ("", to_file.err);
    CommandSetup piped;
    piped.stdin_path = dir / "in";
    CommandRun to_pipe = run_cli(dir.path, {"-e", "-q", "-k", "key"}, piped);
    EXPECT_EQ(0, to_pipe.status);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(to_pipe.out));
    EXPECT_EQ("", to_pipe.err);
    CommandRun verbose = run_cli(dir.path, {"-e", "-v", "-f", "-k", "key", "-o", "out", "in"});
    EXPECT_EQ(0, verbose.status);
    EXPECT_EQ("kvt: in -> out: 14 bytes, input kept\n", verbose.err);
}

}  // namespace

namespace {

// The system call that the process is in; -1 when it runs or has ended.
long syscall_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

// A key given through a pipe without blocking comes in two parts: the
// program waits for the line's end, and the key is the whole line, however
// it was split. Each part is written once the program waits for it.
TEST(CommandLineKey, KeyFromANonBlockingPipeIsReadToItsLineEnd) {
    struct Case {
        const char* option;
        int fd;
    };
    for (const Case& c : {Case{"-k-", 0}, Case{"--key-fd=3", 3}}) {
        SCOPED_TRACE(c.option);
        ScratchDir dir;
        write_file(dir / "in", hello);
        int key_pipe[2];
        ASSERT_EQ(0, pipe(key_pipe));
        ASSERT_EQ(0, fcntl(key_pipe[0], F_SETFL, O_NONBLOCK));
        ASSERT_EQ(5, write(key_pipe[1], "abcde", 5));
        pid_t child = fork();
        if (child == 0) {
            int out = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (out < 0 || chdir(dir.path.c_str()) != 0) _exit(126);
            dup2(key_pipe[0], c.fd);
            if (c.fd != 0) close(0);
            dup2(out, 2);
            close(key_pipe[1]);
            execl(kvt_binary().c_str(), "kvt", "-e", "--wipe", c.option, "-o", "out", "in",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(key_pipe[0]);
        // Waiting in poll for the rest, or (before the mend) already ended.
        // Where the program's system call cannot be read (an ordinary user
        // may not read it of a non-dumpable process), the first part taken
        // from the pipe is all that can be waited for.
        bool waiting = false;
        for (int tries = 0; tries < 2000 && !waiting; ++tries) {
            long call = syscall_of(child);
            int unread = -1;
            waiting = call == SYS_poll || call == SYS_ppoll ||
                      (read_file("/proc/" + std::to_string(child) + "/syscall").empty() &&
                       ioctl(key_pipe[1], FIONREAD, &unread) == 0 && unread == 0);
            int status = 0;
            if (!waiting && waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::signal(SIGPIPE, SIG_IGN);
        if (waiting) {
            EXPECT_EQ(4, write(key_pipe[1], "fgh\n", 4));
        }
        close(key_pipe[1]);
        int status = child > 0 ? wait_for_exit(child) : -1;
        EXPECT_TRUE(waiting) << "the program did not wait for the rest of the key: "
                             << read_file(dir / ".stderr");
        EXPECT_EQ(0, status) << read_file(dir / ".stderr");
        Transformed run = run_through("abcdefgh", hello, CipherMode::Encrypt, 55000);
        EXPECT_EQ(bytes_to_hex(run.output), bytes_to_hex(read_file(dir / "out")));
    }
}

// A key source that never gives a line end is read no further than the
// longest key and its line end: the key is refused as too long, and the
// input is untouched.
TEST(CommandLineKey, KeySourceWithoutALineEndIsBounded) {
    struct Case {
        const char* name;
        std::string command;
    };
    const Case cases[] = {
        {"-k /dev/zero", "timeout 30 " + kvt_binary() + " -e --wipe -k /dev/zero -o out in"},
        {"an endless pipe of letters",
         "tr '\\000' a < /dev/zero | timeout 30 " + kvt_binary() + " -e --wipe -k - -o out in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "in", hello);
        // The shell's status is the program's (timeout's 124 if it read on):
        // 8, the deletion asked not done for the key refused.
        int status = run_command({"sh", "-c", "cd " + dir.path + " && " + c.command + " 2> err"});
        const std::string err = read_file(dir / "err");
        EXPECT_EQ(8, status) << err;
        EXPECT_EQ("kvt: the key is longer than 511 bytes or holds a zero byte; in is kept\n", err);
        EXPECT_EQ(hello, read_file(dir / "in"));
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

}  // namespace

namespace {

// A key file that is a terminal is asked on that terminal, also from a
// process that has no controlling terminal at all.
TEST(CommandLineKey, KeyFileThatIsATerminalIsAskedThere) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    // The pane's own program does not read, so the keys typed there are the key's.
    Terminal terminal(dir.path, "sleep 600");
    const std::string tty = pane_format(terminal, "#{pane_tty}");
    ASSERT_EQ(0u, tty.rfind("/dev/", 0)) << tty;
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int err = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (null_fd < 0 || err < 0 || chdir(dir.path.c_str()) != 0 || setsid() < 0) _exit(126);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err, 2);
        execl(kvt_binary().c_str(), "kvt", "-e", "-k", tty.c_str(), "-o", "out", "in",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool asked = terminal.wait_for("Key:");
    if (asked) {
        terminal.answer("abcd");
        EXPECT_TRUE(terminal.wait_for("Key (again):")) << terminal.screen_text();
        terminal.answer("abcd");
    }
    if (!asked) kill(child, SIGTERM);
    int status = wait_for_exit(child);
    const std::string err = read_file(dir / ".stderr");
    ASSERT_TRUE(asked) << err;
    EXPECT_EQ(0, status) << err;
    EXPECT_EQ(std::string::npos, err.find("--key-file")) << err;
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("abcd")) << "the key was echoed";
}

// A key terminal that cannot be asked, from a process with no controlling
// terminal (a pseudo-terminal's master side, which has no name to open it by
// again): the message names the key's descriptor or file, and does not send
// the user to the options that were given.
TEST(CommandLineKey, KeyTerminalThatCannotBeAskedIsNamed) {
    struct Case {
        const char* options;
        std::string message;
    };
    const Case cases[] = {
        {"--key-fd=3", "kvt: cannot read the key from descriptor 3: No such device or address\n"},
        {"-k /dev/ptmx", "kvt: cannot open the key file /dev/ptmx: No such device or address\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ScratchDir dir;
        write_file(dir / "in", hello);
        int status =
            run_command({"setsid", "-w", "sh", "-c",
                         "cd " + dir.path + " && exec 3<>/dev/ptmx && timeout 30 " + kvt_binary() +
                             " -e " + c.options + " -o out in 2> err < /dev/null"});
        EXPECT_EQ(6, status);
        EXPECT_EQ(c.message, read_file(dir / "err"));
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

// A run whose input (a FIFO) is held open by the test until it is released:
// the new output is open by then.
struct HeldRun {
    pid_t child = -1;
    int writer = -1;
};

HeldRun start_held_run(const ScratchDir& dir, const std::vector<std::string>& arguments,
                       const std::string& output_folder) {
    HeldRun held;
    mkfifo((dir / "in").c_str(), 0600);
    held.child = start_cli(dir.path, arguments);
    held.writer = open((dir / "in").c_str(), O_WRONLY);
    if (held.writer >= 0 && write(held.writer, hello.data(), hello.size()) < 0) {
        close(held.writer);
        held.writer = -1;
    }
    // The run opens its output before it reads: once its first bytes are
    // taken, the new output is open.
    bool open_seen = false;
    for (int i = 0; i < 6000 && !open_seen; ++i) {
        open_seen = held.writer >= 0 && pipe_drained(held.writer);
        if (!open_seen) usleep(10000);
    }
    if (open_seen && running_as_root()) {
        EXPECT_TRUE(has_new_file_open(held.child, output_folder) ||
                    temporary_file_left(output_folder));
    }
    EXPECT_TRUE(open_seen);
    return held;
}

// Killed in a way no handler sees (SIGKILL, as the OOM killer, a crash or a
// power cut would end it), the run leaves no file with the data.
TEST(CommandLine, RunKilledLeavesNoFileBehind) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    HeldRun held = start_held_run(dir, {"-d", "-q", "-k", "key", "-o", "out", "in"}, dir.path);
    kill(held.child, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, wait_for_exit(held.child));
    close(held.writer);
    EXPECT_EQ((std::vector<std::string>{"in", "key"}), names_in(dir.path));
}

// The output's folder renamed during the run: the output is made, named
// and synced in the folder it was opened in, under its new name.
TEST(CommandLine, OutputFolderRenamedDuringTheRunGetsTheOutput) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    ASSERT_EQ(0, mkdir((dir / "decrypted").c_str(), 0700));
    HeldRun held = start_held_run(dir, {"-e", "-q", "-k", "key", "-o", "decrypted/plain", "in"},
                                  dir / "decrypted");
    ASSERT_EQ(0, rename((dir / "decrypted").c_str(), (dir / "moved").c_str()));
    close(held.writer);
    EXPECT_EQ(0, wait_for_exit(held.child)) << read_file(dir / ".stderr");
    EXPECT_EQ((std::vector<std::string>{"plain"}), names_in(dir / "moved"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "moved/plain")));
}

mode_t mode_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A new output never grants more than its input did, nor more than the
// file it replaces; with a name made from the input's it takes the input's
// mode and times exactly.
TEST(CommandLine, OutputKeepsThePrivacyOfItsInputAndOfTheFileItReplaces) {
    mode_t mask = umask(0);
    umask(mask);
    const mode_t new_mode = 0666 & ~mask;
    struct Case {
        const char* label;
        mode_t input_mode;
        mode_t existing_mode;  // 0: no existing output
        std::vector<std::string> arguments;
        const char* output;
        mode_t expected;
        bool input_times;
    };
    const Case cases[] = {
        {"by suffix", 0600, 0, {"-e", "-S", ".kvt", "a"}, "a.kvt", 0600, true},
        {"by suffix, wider than a new file",
         0666,
         0,
         {"-e", "-S", ".kvt", "a"},
         "a.kvt",
         0666,
         true},
        {"by -o", 0640, 0, {"-e", "-o", "out", "a"}, "out", new_mode & 0640, false},
        {"by -o, replacing a narrower file",
         0644,
         0600,
         {"-e", "-f", "-o", "out", "a"},
         "out",
         new_mode & 0600,
         false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "key", "abcd\n");
        write_file(dir / "a", hello);
        ASSERT_EQ(0, chmod((dir / "a").c_str(), c.input_mode));
        const struct timespec past[2] = {{1000000000, 5}, {1100000000, 7}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "a").c_str(), past, 0));
        if (c.existing_mode != 0) {
            write_file(dir / c.output, "older\n");
            ASSERT_EQ(0, chmod((dir / c.output).c_str(), c.existing_mode));
        }
        std::vector<std::string> arguments = {"-q", "-k", "key"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        CommandRun run = run_cli(dir.path, arguments);
        ASSERT_EQ(0, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.expected, mode_of(dir / c.output)) << c.label;
        struct stat output;
        ASSERT_EQ(0, stat((dir / c.output).c_str(), &output));
        if (c.input_times) {
            EXPECT_EQ(1100000000, output.st_mtim.tv_sec) << c.label;
            EXPECT_EQ(7, output.st_mtim.tv_nsec) << c.label;
            EXPECT_EQ(1000000000, output.st_atim.tv_sec) << c.label;
        }
    }
    // The round trip of a 0600 file by suffix: 0600 and its times again.
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    ASSERT_EQ(0, chmod((dir / "a").c_str(), 0600));
    ASSERT_EQ(0, run_cli(dir.path, {"-e", "-q", "--wipe", "-k", "key", "-S", ".kvt", "a"}).status);
    CommandRun back = run_cli(dir.path, {"-d", "-q", "-k", "key", "-S", ".kvt", "a.kvt"});
    ASSERT_EQ(0, back.status) << back.err;
    EXPECT_EQ(hello, read_file(dir / "a"));
    EXPECT_EQ(0600u, mode_of(dir / "a"));
}

// Replacing another user's file as root: the new file keeps its owner,
// group and mode.
TEST(CommandLine, ReplacedFileKeepsItsOwner) {
    if (!running_as_root()) GTEST_SKIP() << "only root may give a file to another user";
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    write_file(dir / "out", "older\n");
    ASSERT_EQ(0, chown((dir / "out").c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod((dir / "out").c_str(), 0640));
    ASSERT_EQ(0, run_cli(dir.path, {"-e", "-q", "-f", "-k", "key", "-o", "out", "a"}).status);
    struct stat output;
    ASSERT_EQ(0, stat((dir / "out").c_str(), &output));
    EXPECT_EQ(65534u, output.st_uid);
    EXPECT_EQ(65534u, output.st_gid);
    EXPECT_EQ(0640u & ~0022u & 0644u, output.st_mode & 0777);
}

// The dialogue's new output file: no more permission bits than its input.
TEST(CommandLine, DialoguesNewOutputKeepsTheInputsPrivacy) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    ASSERT_EQ(0, chmod((dir / "in").c_str(), 0600));
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    ASSERT_EQ(0, run.status);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    EXPECT_EQ(0600u, mode_of(dir / "out") & 0777);
}

// A wipe of dir/in to dir/out, run once traced to number its calls, then
// again stopped after the chosen call while another program acts.
struct HeldWipe {
    const char* syscall;
    const char* marker;  // in the held call's line
    bool last;           // the last such call, not the first
};

CommandRun wipe_with_a_call_held(const ScratchDir& dir, const std::string& plain,
                                 const HeldWipe& held, const std::function<void()>& act) {
    const std::vector<std::string> arguments = {"-e", "-q",  "--wipe", "-b",  "55000",
                                                "-k", "key", "-o",     "out", "in"};
    ScratchDir dry;
    write_file(dry / "in", plain);
    write_file(dry / "key", "abcd\n");
    CommandSetup counted;
    counted.prefix = {"strace",      "-f", "-o",
                      dry / "trace", "-e", std::string("trace=") + held.syscall};
    EXPECT_EQ(0, run_cli(dry.path, arguments, counted).status);
    int number = call_number(read_file(dry / "trace"), held.syscall, held.marker, held.last);
    EXPECT_GT(number, 0) << read_file(dry / "trace");
    write_file(dir / "in", plain);
    write_file(dir / "key", "abcd\n");
    const std::string trace = dir / "trace";
    CommandSetup setup;
    setup.prefix = {"strace", "-f",
                    "-o",     trace,
                    "-e",     std::string("trace=") + held.syscall,
                    "-e",     stop_after(held.syscall, std::to_string(number))};
    pid_t tracer = start_cli(dir.path, arguments, setup);
    bool stopped = wait_for_stops(trace, 1);
    pid_t program = program_child(tracer);
    EXPECT_TRUE(stopped && program > 0) << "the program was not held";
    act_while_stopped(program, act);
    return ended_cli(dir.path, tracer);
}

// Another program at the output while the wipe runs (held after its first
// buffer): the wipe stops at the next buffer, the rest of the input stays.
TEST(CommandLine, OutputTouchedDuringTheWipeStopsIt) {
    KVT_SKIP_UNLESS_TRACEABLE();
    const std::string plain(220000, 'p');
    for (const char* program : {"cp", "mv", "rm"}) {
        ScratchDir dir;
        write_file(dir / "other", "other data\n");
        CommandRun run = wipe_with_a_call_held(dir, plain, {"write", "\\377\\377", false}, [&] {
            std::vector<std::string> argv = {program, dir / "other", dir / "out"};
            if (std::string(program) == "rm") argv = {"rm", dir / "out"};
            EXPECT_EQ(0, run_command(argv)) << program;
        });
        EXPECT_EQ(8, run.status) << program << ": " << run.err;
        EXPECT_NE(std::string::npos, run.err.find("the wipe stopped: 65536 of 220000 bytes of in"))
            << program << ": " << run.err;
        std::string input = read_file(dir / "in");
        ASSERT_EQ(plain.size(), input.size()) << program;
        EXPECT_TRUE(input.substr(0, 65536) == std::string(65536, '\xff')) << program;
        EXPECT_TRUE(input.substr(65536) == plain.substr(65536)) << program;
    }
}

// Between the last look at the input's name and its unlink the output's
// lock and lease are still held, and the output is looked at once more: a
// rename onto it keeps the input's name; a second run onto it is refused,
// and the output stays the one the input is in.
TEST(CommandLine, OutputReplacedJustBeforeTheUnlinkKeepsTheInputsName) {
    KVT_SKIP_UNLESS_TRACEABLE();
    const std::string plain(100000, 'p');
    struct Case {
        const char* label;
        std::function<void(const ScratchDir&)> act;
        int status;
        bool input_kept;
    };
    const Case cases[] = {
        {"mv onto the output",
         [](const ScratchDir& dir) {
             EXPECT_EQ(0, run_command({"mv", dir / "other", dir / "out"}));
         },
         8, true},
        {"a second run onto the output",
         [](const ScratchDir& dir) {
             CommandRun second =
                 run_cli(dir.path, {"-e", "-q", "-f", "-k", "key", "-o", "out", "other"});
             EXPECT_EQ(2, second.status) << second.err;
         },
         0, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "other", "other data\n");
        CommandRun run = wipe_with_a_call_held(dir, plain, {"newfstatat", "AT_FDCWD, \"in\"", true},
                                               [&] { c.act(dir); });
        EXPECT_EQ(c.status, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.input_kept, file_exists(dir / "in")) << c.label;
        if (!c.input_kept) {
            EXPECT_EQ(plain.size(), read_file(dir / "out").size()) << c.label;
        }
    }
}

// The key file, under any name, from any source, is never wiped and never
// replaced; encrypting it without --wipe stays allowed.
TEST(CommandLine, KeyFileIsNeverWipedNorReplaced) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        bool key_on_fd3;
        int status;
        const char* notice;  // "" when none
    };
    const Case cases[] = {
        {"among the INPUTs with --wipe",
         {"-e", "--wipe", "-k", "key", "-S", ".kvt", "a", "key"},
         false,
         8,
         "kvt: key: is the key file; it is never wiped\n"},
        {"the one INPUT with --wipe, by another name",
         {"-e", "--wipe", "-k", "key", "-o", "out", "linked"},
         false,
         8,
         "kvt: linked: is the key file; it is never wiped\n"},
        {"the INPUT with --wipe, the key by descriptor",
         {"-e", "--wipe", "--key-fd", "3", "-o", "out", "key"},
         true,
         8,
         "kvt: key: is the key file; it is never wiped\n"},
        {"the OUTPUT with -f",
         {"-e", "-f", "-k", "key", "-o", "key", "a"},
         false,
         2,
         "kvt: key: is the key file; it is never replaced\n"},
        {"the OUTPUT with -f, the key from standard input",
         {"-e", "-f", "-k", "-", "-o", "linked", "a"},
         false,
         2,
         "kvt: linked: is the key file; it is never replaced\n"},
        {"encrypted without --wipe", {"-e", "-k", "key", "-o", "out", "key"}, false, 0, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "key", "abcd\n");
        write_file(dir / "a", hello);
        ASSERT_EQ(0, link((dir / "key").c_str(), (dir / "linked").c_str()));
        CommandSetup setup;
        int key_fd = open((dir / "key").c_str(), O_RDONLY);
        if (c.key_on_fd3) setup.extra_fd_source = key_fd;
        if (c.arguments[3] == "-") setup.stdin_path = dir / "key";
        std::vector<std::string> arguments = {"-q"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        CommandRun run = run_cli(dir.path, arguments, setup);
        close(key_fd);
        EXPECT_EQ(c.status, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.notice, run.err) << c.label;
        EXPECT_EQ("abcd\n", read_file(dir / "key")) << c.label;
    }
}

// An operand refused (here: no suffix to take away) is still an INPUT of
// the call: another operand's output never replaces it, even with -f.
TEST(CommandLine, RefusedOperandIsNeverReplaced) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "letter", "the letter itself\n");
    write_file(dir / "letter.kvt", hex_to_bytes(hello_under_abcd_hex));
    CommandRun run = run_cli(
        dir.path, {"-d", "-f", "-q", "-k", "key", "-S", ".kvt", "--", "letter", "letter.kvt"});
    EXPECT_EQ(2, run.status) << run.err;
    EXPECT_EQ(
        "kvt: letter: does not end in the suffix '.kvt'\n"
        "kvt: letter: is another INPUT of this run\n",
        run.err);
    EXPECT_EQ("the letter itself\n", read_file(dir / "letter"));
}

// INPUTs of one call that are one file: the first runs, the others are
// refused, so that none is run on the bytes the first's wipe overwrote. A
// first that is a symbolic link is not wiped through, so the file stays
// whole under both names.
TEST(CommandLine, OneFileNamedTwiceAmongTheInputsRunsOnce) {
    struct Case {
        const char* label;
        bool symbolic;  // b a symbolic link to a, else a hard link
        const char* first;
        const char* second;
        const char* err;
    };
    const Case cases[] = {
        // Its bytes go with the first one's wipe, and its notice says so.
        {"hard link", false, "a", "b",
         "kvt: b: is the same file as INPUT a; skipped; the wipe of a overwrites it too\n"},
        {"symbolic link second", true, "a", "b",
         "kvt: b: is the same file as INPUT a; skipped; the wipe of a overwrites it too\n"},
        {"symbolic link first", true, "b", "a",
         "kvt: a: is the same file as INPUT b; skipped\n"
         "kvt: b: is a symbolic link: name the file itself to wipe it; b is kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir / "key", "abcd\n");
        write_file(dir / "a", hello);
        if (c.symbolic)
            ASSERT_EQ(0, symlink("a", (dir / "b").c_str()));
        else
            ASSERT_EQ(0, link((dir / "a").c_str(), (dir / "b").c_str()));
        CommandRun run =
            run_cli(dir.path, {"-e", "-q", "--wipe", "-k", "key", "-S", ".kvt", c.first, c.second});
        EXPECT_EQ(8, run.status) << run.err;
        EXPECT_EQ(c.err, run.err);
        const bool first_wiped = std::string(c.first) == "a";
        if (!c.symbolic) {
            EXPECT_EQ(std::string(hello.size(), '\xFF'), read_file(dir / "b"));
        }
        if (!first_wiped) {
            EXPECT_EQ(hello, read_file(dir / "a"));
        }
        EXPECT_EQ(first_wiped, !file_exists(dir / "a"));
        EXPECT_EQ(hello_under_abcd_hex,
                  bytes_to_hex(read_file(dir / (std::string(c.first) + ".kvt"))));
        EXPECT_FALSE(file_exists(dir / (std::string(c.second) + ".kvt")));
    }
}

// One INPUT with other names is wiped in place: -v says how many names the
// wiped file had, and its other names read 0xFF.
TEST(CommandLine, InputWithOtherNamesIsWipedAndSaysSo) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    ASSERT_EQ(0, link((dir / "a").c_str(), (dir / "b").c_str()));
    CommandRun run = run_cli(dir.path, {"-e", "-v", "--wipe", "-k", "key", "-o", "out", "a"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("wiped and deleted (one of its 2 names;")) << run.err;
    EXPECT_FALSE(file_exists(dir / "a"));
    EXPECT_EQ(std::string(hello.size(), '\xff'), read_file(dir / "b"));
}

// An INPUT named by a symbolic link is not wiped through it: the link would
// go, and the file it names would stay under its own name, overwritten.
// Named itself, the file is wiped.
TEST(CommandLine, InputThatIsASymbolicLinkIsNotWipedThroughIt) {
    ScratchDir dir;
    write_file(dir / "key", "abcd\n");
    write_file(dir / "a", hello);
    ASSERT_EQ(0, symlink("a", (dir / "b").c_str()));
    CommandRun run = run_cli(dir.path, {"-e", "--wipe", "-k", "key", "b"});
    EXPECT_EQ(8, run.status);
    EXPECT_EQ("kvt: b: is a symbolic link: name the file itself to wipe it; b is kept\n", run.err);
    EXPECT_EQ(hello, read_file(dir / "a"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "b"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "b.kvt")));

    CommandRun named = run_cli(dir.path, {"-e", "--wipe", "-k", "key", "-o", "a.kvt", "a"});
    EXPECT_EQ(0, named.status) << named.err;
    EXPECT_FALSE(file_exists(dir / "a"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "a.kvt")));
}

// --key-env: every entry of the name is cleared from the environment at the
// start, even when the run ends before the key is read (here: an existing
// output), as /proc/PID/environ shows while the exit is held.
// The status the process is ending with while it is in exit_group (its
// first argument, as /proc tells); -1 when it is elsewhere.
long exit_status_entered(pid_t process) {
    std::istringstream call(read_file("/proc/" + std::to_string(process) + "/syscall"));
    long number = -1;
    std::string first;
    if (!(call >> number >> first) || number != SYS_exit_group) return -1;
    return std::stol(first, nullptr, 16);
}

TEST(CommandLine, KeyVariableIsClearedEvenWhenTheRunEndsEarly) {
    KVT_SKIP_UNLESS_TRACEABLE();
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "out", "older\n");
    std::vector<std::string> words = {"strace",
                                      "-f",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=exit_group",
                                      "-e",
                                      "inject=exit_group:delay_enter=60000000",
                                      kvt_binary(),
                                      "-e",
                                      "--key-env=KVT_K",
                                      "-o",
                                      "out",
                                      "in"};
    std::vector<std::string> environment = {"KVT_K=firstsecret", "KVT_K=secondsecret",
                                            "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    pid_t tracer = fork();
    if (tracer == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (chdir(dir.path.c_str()) != 0 || null_fd < 0) _exit(126);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> argv = to_argv(words);
        std::vector<char*> envp = to_argv(environment);
        execve("/usr/bin/strace", argv.data(), envp.data());
        _exit(127);
    }
    // Held at the entry of exit_group (its status its first argument),
    // read, and ended there.
    std::string shown;
    long status = -1;
    pid_t program = -1;
    for (int i = 0; i < 6000 && status < 0; ++i) {
        program = program_child(tracer);
        status = program > 0 ? exit_status_entered(program) : -1;
        if (status >= 0)
            shown = read_file("/proc/" + std::to_string(program) + "/environ");
        else
            usleep(10000);
    }
    EXPECT_EQ(2, status) << "not held at its exit";
    if (program > 0) kill(program, SIGKILL);
    kill(tracer, SIGKILL);
    wait_for_exit(tracer);
    EXPECT_EQ(std::string::npos, shown.find("firstsecret"));
    EXPECT_EQ(std::string::npos, shown.find("secondsecret"));
    EXPECT_NE(std::string::npos, shown.find("PATH=/usr/bin")) << "the environment was read";
}

// A standard stream closed when kvt starts is no data stream: the run is
// refused (EBADF, as cat does), nothing goes to /dev/null in its place.
TEST(CommandLine, ClosedStandardStreamIsNoDataStream) {
    struct Case {
        const char* redirections;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"< in >&-", 2, "kvt: standard output: cannot create for writing: Bad file descriptor\n"},
        {"-o out <&-", 1, "kvt: standard input: cannot open for reading: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        std::string command = "cd '" + dir.path + "' && '" + kvt_binary() + "' -e -q -k key " +
                              c.redirections + " 2>err; echo $? > status";
        run_command({"sh", "-c", command});
        EXPECT_EQ(std::to_string(c.status) + "\n", read_file(dir / "status")) << c.redirections;
        EXPECT_EQ(c.message, read_file(dir / "err")) << c.redirections;
        EXPECT_FALSE(file_exists(dir / "out")) << c.redirections;
    }
}

// The input written into (its size kept) while it is read: the output, old
// start and new end, is kept, and the change is told.
TEST(CommandLine, InputChangedWhileReadIsTold) {
    KVT_SKIP_UNLESS_TRACEABLE();
    const std::string plain(220000, 'p');
    auto overwrite_start = [](const ScratchDir& dir) {
        int fd = open((dir / "in").c_str(), O_WRONLY);
        EXPECT_EQ(4, write(fd, "XXXX", 4));
        close(fd);
    };
    // The program is stopped after the first read that takes the input's
    // bytes, numbered on a run traced beforehand.
    auto held_read = [&](const std::function<pid_t(const ScratchDir&, const std::string&)>& start) {
        ScratchDir dry;
        write_file(dry / "in", plain);
        write_file(dry / "key", "abcd\n");
        pid_t counted = start(dry, "-o " + (dry / "trace"));
        wait_for_exit(counted);
        return call_number(read_file(dry / "trace"), "read", "pppp", false);
    };
    // The command line: status 1 and the notice; the dialogue: a line on
    // row 19 and status 8. The output is kept in both.
    for (bool dialogue : {false, true}) {
        auto start = [&](const ScratchDir& dir, const std::string& extra) {
            std::vector<std::string> prefix = {"strace", "-f", "-e", "trace=read"};
            std::istringstream words(extra);
            for (std::string word; words >> word;) prefix.push_back(word);
            if (std::find(prefix.begin(), prefix.end(), "-o") == prefix.end()) {
                prefix.push_back("-o");
                prefix.push_back("/dev/null");
            }
            if (dialogue) {
                write_file(dir / "answers", answer_lines("in", "out", "1", "55000", "1", "abcd"));
                return start_kvt(dir.path, dir / "answers", prefix);
            }
            CommandSetup setup;
            setup.prefix = prefix;
            return start_cli(dir.path, {"-e", "-q", "-b", "55000", "-k", "key", "-o", "out", "in"},
                             setup);
        };
        int number = held_read(start);
        ASSERT_GT(number, 0);
        ScratchDir dir;
        write_file(dir / "in", plain);
        write_file(dir / "key", "abcd\n");
        const std::string trace = dir / "trace";
        pid_t tracer =
            start(dir, "-o " + trace + " -e " + stop_after("read", std::to_string(number)));
        bool stopped = wait_for_stops(trace, 1);
        pid_t program = program_child(tracer);
        EXPECT_TRUE(stopped && program > 0) << "the program was not held";
        act_while_stopped(program, [&] { overwrite_start(dir); });
        int status = wait_for_exit(tracer);
        EXPECT_EQ(plain.size(), read_file(dir / "out").size()) << dialogue;
        if (dialogue) {
            EXPECT_EQ(8, status);
            EXPECT_NE(std::string::npos,
                      read_file(dir / ".screen").find("The input file changed while it was read!"));
        } else {
            EXPECT_EQ(1, status);
            EXPECT_EQ("kvt: in: changed while it was read\n", read_file(dir / ".stderr"));
        }
    }
}

// A symbolic link that leads nowhere as OUTPUT: refused before the key is
// read or the input touched, as an existing OUTPUT is.
TEST(CommandLine, DanglingLinkAsOutputIsRefusedBeforeTheKey) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    ASSERT_EQ(0, symlink("nowhere", (dir / "out").c_str()));
    CommandSetup setup;
    setup.stdin_path = "/dev/null";
    // No key source given and no terminal: a key asked for would fail with
    // its own message.
    std::vector<std::string> arguments = {"-e", "--key-env=KVT_UNSET_VARIABLE", "-o", "out", "in"};
    CommandRun run = run_cli(dir.path, arguments, setup);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("kvt: out: already exists (use -f to replace it)\n", run.err);
}

// Whether the kernel's table of locks shows a lease on the file.
bool lease_shown(const std::string& path) {
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return false;
    std::string locks = read_file("/proc/locks");
    std::string inode = ":" + std::to_string(file.st_ino) + " ";
    std::size_t at = 0;
    while ((at = locks.find(inode, at)) != std::string::npos) {
        std::size_t line_start = locks.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        if (locks.compare(line_start, at - line_start, "") != 0 &&
            locks.substr(line_start, at - line_start).find("LEASE") != std::string::npos)
            return true;
        ++at;
    }
    return false;
}

// How long the kernel waits for a lease to be given up before it breaks it
// itself (fs.lease-break-time), in seconds.
int lease_break_time() {
    std::string seconds = read_file("/proc/sys/fs/lease-break-time");
    return seconds.empty() ? 45 : std::stoi(seconds);
}

// With no real-time signal to be queued (ulimit -i 0) the kernel tells of
// a lease break by a plain SIGIO: the lease is given up at once on it too,
// so that another program's open is not held back (until the run's end,
// seconds later, with one byte a call), and the input is kept.
TEST(CommandLine, LeaseBrokenWithoutQueuedSignalsIsGivenUpAtOnce) {
    ScratchDir dir;
    write_file(dir / "in", std::string(6000000, 'p'));
    write_file(dir / "key", "abcd\n");
    CommandSetup setup;
    setup.prefix = {"prlimit", "--sigpending=0"};
    pid_t child = start_cli(
        dir.path, {"-e", "-q", "--wipe", "-b", "1", "-k", "key", "-o", "out", "in"}, setup);
    bool leased = false;
    for (int i = 0; i < 6000 && !leased; ++i) {
        leased = lease_shown(dir / "in");
        if (!leased) usleep(10000);
    }
    if (!leased) {
        kill(child, SIGTERM);
        wait_for_exit(child);
        GTEST_SKIP() << "this file system grants no leases here";
    }
    auto started = std::chrono::steady_clock::now();
    int writer = open((dir / "in").c_str(), O_WRONLY);  // breaks the run's read lease
    auto waited = std::chrono::steady_clock::now() - started;
    // Given up by the program while it runs on, not at its end: the run of
    // one byte a call lasts far longer than the break takes, on any load.
    EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG)) << "the lease was held until the run's end";
    EXPECT_GE(writer, 0);
    close(writer);
    if (lease_break_time() >= 2) {
        EXPECT_LT(waited, std::chrono::seconds(lease_break_time()) / 2)
            << "the lease was held until the kernel broke it";
    }
    EXPECT_EQ(8, wait_for_exit(child)) << read_file(dir / ".stderr");
    EXPECT_TRUE(std::string(6000000, 'p') == read_file(dir / "in"));
}

// Safe refusals that say what refused them.
TEST(CommandLine, RefusalsNameTheirTrueReason) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        const char* stdin_name;
        bool posix_lock_on_out;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"standard input gives the key and is named as INPUT",
         {"-e", "-k", "-", "-o", "out", "/dev/stdin"},
         "key",
         false,
         1,
         "kvt: /dev/stdin: is standard input, which gives the key\n"},
        {"the input to wipe is this run's own standard input",
         {"-e", "--wipe", "-k", "key", "-o", "out", "in"},
         "in",
         false,
         8,
         "kvt: in: is open on a standard stream of this run; in is kept\n"},
        {"another program's write lock on the output",
         {"-e", "-f", "-k", "key", "-o", "out", "in"},
         nullptr,
         true,
         2,
         "kvt: out: another program holds a write lock on it\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        write_file(dir / "out", "older\n");
        if (std::find(c.arguments.begin(), c.arguments.end(), "-f") == c.arguments.end())
            unlink((dir / "out").c_str());
        int locker = -1;
        if (c.posix_lock_on_out) {
            locker = open((dir / "out").c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(0, fcntl(locker, F_SETLK, &lock));
        }
        CommandSetup setup;
        if (c.stdin_name) setup.stdin_path = dir / c.stdin_name;
        std::vector<std::string> arguments = {"-q"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        CommandRun run = run_cli(dir.path, arguments, setup);
        if (locker >= 0) close(locker);
        EXPECT_EQ(c.status, run.status) << c.label << ": " << run.err;
        EXPECT_EQ(c.message, run.err) << c.label;
        EXPECT_EQ(hello, read_file(dir / "in")) << c.label;
    }
}

// A file of an overlay file system's lower layer is copied up when it is
// opened for the wipe: refused, and said for what it is.
TEST(CommandLine, InputInAnOverlaysLowerLayerIsNotWiped) {
    if (!running_as_root()) GTEST_SKIP() << "only root may mount an overlay file system";
    ScratchDir dir;
    for (const char* folder : {"lower", "upper", "work", "merged"})
        ASSERT_EQ(0, mkdir((dir / folder).c_str(), 0700));
    write_file(dir / "lower/in", hello);
    write_file(dir / "key", "abcd\n");
    std::string script = "mount -t overlay overlay -o lowerdir=" + dir / "lower" +
                         ",upperdir=" + dir / "upper" + ",workdir=" + dir / "work" + " " +
                         dir / "merged" + " || exit 99; cd " + dir / "merged" + " && '" +
                         kvt_binary() + "' -e -q --wipe -k ../key -o out in 2>" + dir / "err" +
                         "; echo $? > " + dir / "status";
    run_command({"unshare", "-m", "sh", "-c", script});
    if (!file_exists(dir / "status")) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ("8\n", read_file(dir / "status"));
    EXPECT_EQ(
        "kvt: in: is in an overlay file system's lower layer, which a wipe cannot reach; "
        "in is kept\n",
        read_file(dir / "err"));
    EXPECT_EQ(hello, read_file(dir / "lower/in"));
}

// Where the file system refuses a file without a name, a named temporary
// file stands in, in the same folder, and none is left after the run.
TEST(CommandLine, NamedTemporaryFileWhereUnnamedOnesAreRefused) {
    KVT_SKIP_UNLESS_TRACEABLE();
    for (bool replace : {false, true}) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "key", "abcd\n");
        if (replace) write_file(dir / "out", "older\n");
        std::vector<std::string> arguments = {"-e", "-q", "-k", "key", "-o", "out", "in"};
        if (replace) arguments.insert(arguments.begin(), "-f");
        {
            ScratchDir dry;
            write_file(dry / "in", hello);
            write_file(dry / "key", "abcd\n");
            if (replace) write_file(dry / "out", "older\n");
            CommandSetup counted;
            counted.prefix = {"strace", "-f", "-o", dry / "trace", "-e", "trace=openat"};
            run_cli(dry.path, arguments, counted);
            int number = call_number(read_file(dry / "trace"), "openat", "O_TMPFILE", false);
            ASSERT_GT(number, 0);
            CommandSetup refused;
            refused.prefix = {
                "strace", "-f",
                "-o",     dir / "trace",
                "-e",     "trace=openat,renameat,renameat2",
                "-e",     "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(number)};
            CommandRun run = run_cli(dir.path, arguments, refused);
            EXPECT_EQ(0, run.status) << replace << ": " << run.err;
        }
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out"))) << replace;
        std::string trace = read_file(dir / "trace");
        EXPECT_NE(std::string::npos, trace.find("\".kvt-")) << trace;
        unlink((dir / "trace").c_str());
        EXPECT_FALSE(temporary_file_left(dir.path)) << replace;
    }
}

}  // namespace
