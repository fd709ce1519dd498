// Slips in the dialogue that must not cost data: the fifth answer, long file
// names, the key typed twice before a deletion, the report of a piped run on
// a terminal, and the two command-line options.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string old_output = "old contents of the output";

const std::string error_5 = "Error 5: \aInvalid exist made on input file\n";
const std::string error_11 = "Error 11: The two keys differ\n";

// ---- the fifth answer ----

enum class Fate { deleted, kept, refused };

TEST(FifthAnswer, DeletesOnlyWhenBlankOrZero) {
    struct KeepCase {
        std::string answer;
        Fate fate;
    };
    const KeepCase cases[] = {
        {"", Fate::deleted},
        {"   ", Fate::deleted},
        {" \t", Fate::deleted},
        {"0", Fate::deleted},
        {"0x", Fate::deleted},
        {"1", Fate::kept},
        {" 1", Fate::kept},
        {"1x", Fate::kept},
        {"n", Fate::refused},
        {"no", Fate::refused},
        {"N", Fate::refused},
        {"y", Fate::refused},
        {"keep", Fate::refused},
        {"retain", Fate::refused},
        {"- 1", Fate::refused},
        {"\xef\xbc\x91", Fate::refused},  // a full-width 1
        // Not blank, though the field would hold only blanks or nothing.
        {std::string(79, ' ') + "1", Fate::refused},
        {std::string("\0"
                     "1",
                     2),
         Fate::refused},
    };
    for (const KeepCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "out", old_output);
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", c.answer, "abcd"));
        const std::string name = "\"" + c.answer + "\"";
        if (c.fate == Fate::refused) {
            EXPECT_EQ(5, run.status) << name;
            EXPECT_TRUE(ends_with(run.screen, error_5)) << name << ": " << run.screen;
            EXPECT_EQ(hello, read_file(dir / "in")) << name;
            EXPECT_EQ(old_output, read_file(dir / "out")) << name;
            continue;
        }
        EXPECT_EQ(0, run.status) << name;
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out"))) << name;
        if (c.fate == Fate::deleted) {
            EXPECT_FALSE(file_exists(dir / "in")) << name;
            EXPECT_NE(std::string::npos, run.screen.find("Input file *** in *** DELETED")) << name;
        } else {
            EXPECT_EQ(hello, read_file(dir / "in")) << name;
        }
    }
}

// ---- long names ----

// A relative name of exactly length characters below the folder dir_fd,
// made of folders of 100 characters and a leaf; the folders are created.
std::string deep_name(int dir_fd, char letter, std::size_t length) {
    constexpr std::size_t folder_length = 100;
    std::string name;
    while (length - name.size() > folder_length + 1) {
        name += std::string(folder_length, letter) + "/";
        if (mkdirat(dir_fd, name.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdirat: " << std::strerror(errno);
    }
    return name + std::string(length - name.size(), letter);
}

void write_file_at(int dir_fd, const std::string& name, const std::string& bytes) {
    int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
}

bool exists_at(int dir_fd, const std::string& name) {
    struct stat status;
    return fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string read_file_at(int dir_fd, const std::string& name) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY);
    if (fd < 0) return "(missing)";
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return bytes;
}

// Paths near the limit cannot be removed by their full names: the trees are
// taken down through descriptors.
void remove_contents_at(int dir_fd);

void remove_tree_at(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlinkat(dir_fd, name, 0);
        return;
    }
    remove_contents_at(fd);
    close(fd);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

void remove_contents_at(int dir_fd) {
    DIR* folder = fdopendir(dup(dir_fd));
    if (!folder) return;
    std::vector<std::string> entries;
    while (dirent* entry = readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
    closedir(folder);
    for (const std::string& entry : entries) remove_tree_at(dir_fd, entry.c_str());
}

// A scratch folder that may hold names up to the path limit.
struct DeepDir {
    ScratchDir dir;
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ~DeepDir() {
        remove_contents_at(fd);
        close(fd);
    }
};

TEST(LongNames, EncryptAndDecryptUnderTheirWholeNames) {
    for (std::size_t length : {std::size_t{80}, std::size_t{200}, std::size_t{1000}}) {
        DeepDir deep;
        const std::string in = deep_name(deep.fd, 'i', length);
        const std::string out = deep_name(deep.fd, 'o', length);
        const std::string back = deep_name(deep.fd, 'b', length);
        write_file_at(deep.fd, in, hello);

        ProgramRun run = run_kvt(deep.dir.path, answer_lines(in, out, "1", "0", "1", "abcd"));
        EXPECT_EQ(0, run.status) << length;
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file_at(deep.fd, out))) << length;
        for (const std::string& line : {"(5) Delete input file <" + in + ">?\n",
                                        "Input bytes read from file < " + in + " >: 14\n",
                                        "Output bytes written to file < " + out + " >: 14\n",
                                        "Output file < " + out + " >\n"})
            EXPECT_NE(std::string::npos, run.screen.find(line)) << length << ": " << line;

        run = run_kvt(deep.dir.path, answer_lines(out, back, "2", "0", "1", "abcd"));
        EXPECT_EQ(0, run.status) << length;
        EXPECT_EQ(hello, read_file_at(deep.fd, back)) << length;
    }
}

// The longest name the system opens has PATH_MAX - 1 characters. One more
// is refused; taking its first PATH_MAX - 1 would name a file that exists
// (the input) or can be created (the output).
TEST(LongNames, OneBeyondThePathLimitIsRefusedAndCreatesNothing) {
    constexpr std::size_t longest = PATH_MAX - 1;
    {
        DeepDir deep;
        const std::string out = deep_name(deep.fd, 'o', longest);
        write_file_at(deep.fd, "in", hello);
        ProgramRun run = run_kvt(deep.dir.path, answer_lines("in", out, "1", "0", "1", "abcd"));
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file_at(deep.fd, out)));
    }
    {
        DeepDir deep;
        const std::string cut = deep_name(deep.fd, 'i', longest);
        write_file_at(deep.fd, cut, hello);
        ProgramRun run =
            run_kvt(deep.dir.path, answer_lines(cut + "i", "out", "1", "0", "1", "abcd"));
        EXPECT_EQ(1, run.status);
        std::size_t at = run.screen.rfind("Error 1: Cannot open file <");
        ASSERT_NE(std::string::npos, at) << run.screen.substr(run.screen.size() - 200);
        EXPECT_TRUE(ends_with(run.screen, "> for reading\n"));
        EXPECT_FALSE(exists_at(deep.fd, "out"));
    }
    {
        DeepDir deep;
        const std::string cut = deep_name(deep.fd, 'o', longest);
        write_file_at(deep.fd, "in", hello);
        ProgramRun run =
            run_kvt(deep.dir.path, answer_lines("in", cut + "o", "1", "0", "0", "abcd"));
        EXPECT_EQ(2, run.status);
        std::size_t at = run.screen.rfind("Error 2: Cannot create file <");
        ASSERT_NE(std::string::npos, at) << run.screen.substr(run.screen.size() - 200);
        EXPECT_TRUE(ends_with(run.screen, "> for writing\n"));
        EXPECT_FALSE(exists_at(deep.fd, cut));
        EXPECT_EQ(hello, read_file_at(deep.fd, "in"));
    }
}

// ---- on the terminal ----

TEST(SecondKey, AskedUnseenBeforeADeletionAndTheSameKeyRuns) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    terminal.answer_five({"in", "out", "1", "0", "0"});
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for("KEY (again):")) << terminal.screen_text();
    terminal.type("abcd");

    // The first key's line end scrolled the dialogue up one row; the second
    // prompt takes the bottom row.
    std::vector<std::string> rows = terminal.screen();
    EXPECT_EQ(banner_version, rows[0]);
    EXPECT_EQ("(6) Please enter your KEY below (greater than 3 bytes, and less than 127 bytes)",
              rows[10]);
    EXPECT_EQ("KEY:", rows[23]);
    EXPECT_EQ("KEY (again):", rows[24]);
    EXPECT_EQ(std::make_pair(24, 13), terminal.cursor());
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("abcd"));

    terminal.send_keys({"Enter"});
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    EXPECT_EQ("Input file *** in *** DELETED", terminal.screen()[17]);
    EXPECT_FALSE(file_exists(dir / "in"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    terminal.type("q");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
}

TEST(SecondKey, NotAskedWhenTheInputIsKept) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    terminal.answer_five({"in", "out", "1", "0", "1"});
    // One key line is the whole rest of the dialogue: the run follows at once.
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    EXPECT_EQ(hello, read_file(dir / "in"));
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
}

TEST(SecondKey, KeysThatDifferEndWithError11AfterTheOtherChecks) {
    struct DifferCase {
        const char* name;
        bool output_existed;
        std::string mode;
        std::string key;
        int status;
        std::string message;
    };
    const DifferCase cases[] = {
        {"existing output", true, "1", "abcd", 6, error_11},
        {"new output", false, "1", "abcd", 6, error_11},
        {"a wrong mode comes first", true, "7", "abcd", 3, "Error 3: Unrecognized cipher mode\n"},
        {"a short key comes first", false, "1", "abc", 6, "Error 6: selected key is too short\n"},
    };
    for (const DifferCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        if (c.output_existed) write_file(dir / "out", old_output);
        Terminal terminal(dir.path, kept_alive(kvt_binary()));
        terminal.answer_five({"in", "out", c.mode, "0", ""});
        terminal.answer(c.key);
        ASSERT_TRUE(terminal.wait_for("KEY (again):")) << c.name << terminal.screen_text();
        terminal.answer(c.key + "x");
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << c.name;
        EXPECT_EQ(std::to_string(c.status) + "\n", read_file(dir / "status")) << c.name;

        std::vector<std::string> rows = terminal.screen();
        EXPECT_EQ("KEY:", rows[21]) << c.name;
        EXPECT_EQ("KEY (again):", rows[22]) << c.name;
        EXPECT_EQ(c.message.substr(0, c.message.size() - 1), rows[23]) << c.name;
        EXPECT_EQ(std::string::npos, terminal.screen_text().find(c.key)) << c.name;
        EXPECT_EQ(hello, read_file(dir / "in")) << c.name;
        ASSERT_TRUE(file_exists(dir / "out")) << c.name;
        EXPECT_EQ(c.output_existed ? old_output : "", read_file(dir / "out")) << c.name;
    }
}

TEST(PipedAnswers, TheReportStaysOnTheTerminalAfterTheEnd) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "answers", answer_lines("in", "out", "1", "0", "1", "abcd"));
    Terminal terminal(dir.path, kept_alive(kvt_binary() + " < answers"));
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    // The line end after the prompt scrolled the report up one row, so that
    // the shell goes on below it.
    std::vector<std::string> rows = terminal.screen();
    EXPECT_EQ("Input bytes read from file < in >: 14", rows[8]);
    EXPECT_EQ("Input file *** in *** NOT DELETED", rows[16]);
    EXPECT_EQ("User key: << **** >>", rows[21]);
    EXPECT_EQ(final_prompt, rows[23]);
    EXPECT_EQ(std::make_pair(24, 0), terminal.cursor());
}

// ---- command-line options ----

// Runs the program in dir with arguments, standard input closed unless
// input_path is given, and standard output into dir/.screen (or to
// output_path).
ProgramRun run_with_arguments(const std::string& dir, const std::vector<std::string>& arguments,
                              const std::string& input_path = "",
                              const std::string& output_path = "") {
    return run_program(dir, {input_path, {}, arguments, output_path});
}

TEST(Options, VersionAndHelpWithoutTheScreenOrStandardInput) {
    ScratchDir dir;
    ProgramRun version = run_with_arguments(dir.path, {"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("kvt " + std::string(kvt_version) + "\nLicense: MIT\n", version.screen);

    ProgramRun help = run_with_arguments(dir.path, {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.screen.rfind("Usage: kvt", 0)) << help.screen;
    for (const char* part : {"six questions", "printf 'in\\nout\\n1\\n0\\n1\\nmy key\\n' | kvt",
                             "--help", "--version", "man kvt"})
        EXPECT_NE(std::string::npos, help.screen.find(part)) << part;
    EXPECT_TRUE(ends_with(help.screen, "\n"));
    // No placement, clearing or bell: the terminal is left as it was.
    for (const ProgramRun& run : {version, help}) {
        EXPECT_EQ(std::string::npos, run.screen.find('\x1b'));
        EXPECT_EQ(std::string::npos, run.screen.find('\a'));
        EXPECT_EQ(std::string::npos, run.screen.find("Kavettan"));
    }
}

TEST(Options, AnOutputThatTakesNothingGivesAFailure) {
    ScratchDir dir;
    EXPECT_EQ(1, run_with_arguments(dir.path, {"--version"}, "", "/dev/full").status);
    EXPECT_EQ(1, run_with_arguments(dir.path, {"--help"}, "", "/dev/full").status);
}

// Any argument at all leaves the dialogue: an unknown option is a usage
// error, a name alone is a file to encrypt (refused here before anything
// is read, since it does not exist); neither reads answers or creates
// anything.
TEST(Options, AnyArgumentLeavesTheDialogue) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"extra"}, 1}, {{"--HELP"}, 64}, {{"--help=all"}, 64},  {{"--versions"}, 64},
        {{""}, 1},      {{"-h"}, 0},      {{"in", "--help"}, 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        write_file(dir / "answers", answer_lines("in", "out", "1", "0", "1", "abcd"));
        ProgramRun run = run_with_arguments(dir.path, c.arguments, dir / "answers");
        EXPECT_EQ(c.status, run.status) << c.arguments[0];
        EXPECT_EQ(std::string::npos, run.screen.find("Kavettan")) << c.arguments[0];
        EXPECT_FALSE(file_exists(dir / "out")) << c.arguments[0];
        EXPECT_EQ(hello, read_file(dir / "in")) << c.arguments[0];
        if (c.status == 64) {
            EXPECT_EQ("", run.screen) << c.arguments[0];
        }
    }
}

}  // namespace

namespace {

// bytes written to the pane at once, as a paste is: one tmux command.
void paste(const Terminal& terminal, const std::string& bytes) {
    std::vector<std::string> words = {"tmux", "-L", terminal.socket, "send-keys", "-t", "0", "-H"};
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        words.push_back(hex);
    }
    run_command(words);
}

// The answers pasted right behind the command's Enter, while the shell still
// had the terminal without ICRNL: their carriage returns reach the program
// as they are, and end each line as the terminal itself would have made
// them do. The key is never shown.
TEST(PastedAnswers, RawCarriageReturnsEndTheLines) {
    ScratchDir dir;
    write_file(dir / "a", hello);
    // As a shell's line editor leaves it: no ICRNL, no echo, while the paste
    // comes; the terminal's own modes again once the program starts.
    Terminal terminal(dir.path,
                      kept_alive("stty -icrnl -echo && echo > ready; while [ ! -e go ]; do "
                                 "sleep 0.05; done; stty icrnl echo; " +
                                 kvt_binary()));
    ASSERT_TRUE(terminal.wait_for_file(dir / "ready"));
    paste(terminal, "a\rout\r1\r\r1\rPASTEDKEY9\r");
    write_file(dir / "go", "");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    const std::vector<std::string> rows = terminal.screen();
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("PASTED")) << terminal.screen_text();
    EXPECT_EQ("User key: << " + std::string(10, '*') + " >>", rows[22]);
    EXPECT_EQ(bytes_to_hex(run_through("PASTEDKEY9", hello, CipherMode::Encrypt, 55000).output),
              bytes_to_hex(read_file(dir / "out")));
    terminal.type("q");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
}

// A key with a Hebrew word erased by Ctrl-W gives the same bytes whether it
// was typed ahead (edited by the program) or at the KEY prompt (edited by
// the terminal), with IUTF8 and without.
TEST(TypedKey, WordEraseGivesTheTerminalsBytesTypedAheadOrAtThePrompt) {
    const std::string hebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
    const std::string key_typed = "key1 aa " + hebrew + "\x17zz\r";
    const std::string expected =
        bytes_to_hex(run_through("key1 zz", hello, CipherMode::Encrypt, 55000).output);
    for (const char* modes : {"", "stty -iutf8; "}) {
        for (bool ahead : {true, false}) {
            SCOPED_TRACE(std::string(modes) + (ahead ? "typed ahead" : "typed at the prompt"));
            ScratchDir dir;
            write_file(dir / "in", hello);
            Terminal terminal(dir.path, kept_alive(modes + kvt_binary()));
            if (ahead) {
                ASSERT_TRUE(terminal.wait_for("(1) Please")) << terminal.screen_text();
                paste(terminal, "in\rout\r1\r0\r1\r" + key_typed);
            } else {
                terminal.answer_five({"in", "out", "1", "0", "1"});
                paste(terminal, key_typed);
            }
            ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
            EXPECT_EQ(expected, bytes_to_hex(read_file(dir / "out")));
            terminal.type("q");
            ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
        }
    }
}

}  // namespace
