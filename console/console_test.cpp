// The console's safe form of a file name, the notice an ending signal leaves,
// and the clearing of registered secrets.

#include "console/answer_input.h"
#include "console/safe_name.h"
#include "console/screen.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/ending_cleanup.h"
#include "process/process_guard.h"
#include "process/secrets.h"

namespace {

// Standard output replaced by another descriptor for the life of the record.
struct StandardOutputAs {
    int saved;
    explicit StandardOutputAs(int fd) : saved(dup(STDOUT_FILENO)) {
        dup2(fd, STDOUT_FILENO);
    }
    ~StandardOutputAs() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

// The terminal side of a new pseudo-terminal, or -1.
int open_terminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const char* name = ptsname(master);
    int terminal = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    // The master stays open with the test: closing it would hang up the terminal.
    return terminal;
}

struct NameCase {
    std::string name;
    std::string on_terminal;
};

TEST(ShownName, ControlCharactersBecomeQuestionMarksOnATerminalOnly) {
    const NameCase cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"\x1b]2;owned\x07", "?]2;owned?"},
        {"a\x1b[2Jb", "a?[2Jb"},
        {std::string("\x01\x1f\x20\x7e\x7f", 5), "?? ~?"},
        {"tab\there\nline\rback", "tab?here?line?back"},
        {"", ""},
    };
    int terminal = open_terminal();
    ASSERT_GE(terminal, 0);
    int file = open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 0);
    for (const NameCase& c : cases) {
        {
            StandardOutputAs output(terminal);
            EXPECT_EQ(c.on_terminal, shown_name(c.name.c_str())) << c.name;
        }
        StandardOutputAs output(file);
        const char* shown = shown_name(c.name.c_str());
        EXPECT_EQ(c.name.c_str(), shown) << "not a terminal: the name itself";
    }
    close(file);
    close(terminal);
}

TEST(ShownName, TwoNamesAtOnceAndTheLongestName) {
    int terminal = open_terminal();
    ASSERT_GE(terminal, 0);
    StandardOutputAs output(terminal);
    const char* first = shown_name("one\x1b");
    const char* second = shown_name("two\x07");
    EXPECT_STREQ("one?", first);
    EXPECT_STREQ("two?", second);

    std::string longest(PATH_MAX - 1, '\x1b');
    EXPECT_EQ(std::string(PATH_MAX - 1, '?'), shown_name(longest.c_str()));
    std::string too_long(PATH_MAX + 10, 'n');
    EXPECT_EQ(std::string(PATH_MAX - 1, 'n'), shown_name(too_long.c_str()));
    close(terminal);
}

// Everything a descriptor holds for reading now, without waiting.
// What can be read from fd now, once at least `expected` bytes have come
// (or a minute has passed): a pseudo-terminal hands what was written to it
// over to its other side a little later, on a worker of the kernel's.
std::string drained(int fd, std::size_t expected = 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char chunk[256];
    struct pollfd readable = {fd, POLLIN, 0};
    for (int waited = 0; text.size() < expected && waited < 600; ++waited) {
        if (poll(&readable, 1, 100) <= 0) continue;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// The master side of a new pseudo-terminal and its terminal side.
struct PseudoTerminal {
    int master = -1;
    int terminal = -1;
};

PseudoTerminal open_pseudo_terminal() {
    PseudoTerminal pair;
    pair.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pair.master < 0 || grantpt(pair.master) != 0 || unlockpt(pair.master) != 0) return pair;
    const char* name = ptsname(pair.master);
    pair.terminal = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    return pair;
}

struct NoticeCase {
    const char* what;
    bool on_terminal;
    bool cleared;
    std::string expected;
};

// A child process sets a notice with standard output on a pipe or a
// terminal, and is ended by SIGTERM; what reached the other end is the
// notice, placed on a terminal only, or nothing once it was cleared.
TEST(EndingNotice, WrittenByTheEndingSignalsHandler) {
    const char text[] = "Deleting input file stopped";
    const NoticeCase cases[] = {
        {"pipe", false, false, text},
        {"terminal", true, false, std::string("\x1b[13;11H") + text},
        {"cleared", false, true, ""},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.what);
        int read_end = -1;
        int write_end = -1;
        PseudoTerminal pair;
        if (c.on_terminal) {
            pair = open_pseudo_terminal();
            ASSERT_GE(pair.terminal, 0);
            read_end = pair.master;
            write_end = pair.terminal;
        } else {
            int ends[2];
            ASSERT_EQ(0, pipe(ends));
            read_end = ends[0];
            write_end = ends[1];
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(write_end, STDOUT_FILENO);
            guard_process();
            set_ending_notice({12, 10}, text);
            if (c.cleared) clear_ending_notice();
            raise(SIGTERM);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(c.expected, drained(read_end, c.expected.size()));
        close(read_end);
        close(write_end);
    }
}

struct CopyCase {
    std::string name;
    std::string in_utf8;
    std::string in_8_bits;
};

TEST(SafeNameCopy, ControlsOfBothCharacterSets) {
    const CopyCase cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"a\x1b[2Jb\x7f", "a?[2Jb?", "a?[2Jb?"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        // CSI on an 8-bit terminal; in UTF-8 a tail byte without its lead.
        {"c1\x9b"
         "31mred",
         "c1?31mred", "c1?31mred"},
        // U+009B and U+0085 (NEL) are C1 controls in UTF-8; U+00A0 is not.
        {"\xc2\x9b"
         "31m\xc2\x85\xc2\xa0",
         "?31m?\xc2\xa0", "\xc2?31m\xc2?\xc2\xa0"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2?\xac \xf0???"},
        // Malformed: overlong, surrogate, past U+10FFFF, cut short, never a lead.
        {"\xc0\xaf", "??", "\xc0\xaf"},
        {"\xed\xa0\x80", "???", "\xed\xa0?"},
        {"\xf4\x90\x80\x80", "????", "\xf4???"},
        {"\xe2\x82", "??", "\xe2?"},
        {"\xe2\x82z", "??z", "\xe2?z"},
        {"\xff\xfe", "??", "\xff\xfe"},
        {"", "", ""},
    };
    for (const CopyCase& c : cases) {
        char out[64];
        std::size_t length = safe_name_copy(c.name.c_str(), out, sizeof out, true);
        EXPECT_EQ(c.in_utf8, std::string(out, length)) << c.name;
        EXPECT_EQ(std::strlen(out), length);
        length = safe_name_copy(c.name.c_str(), out, sizeof out, false);
        EXPECT_EQ(c.in_8_bits, std::string(out, length)) << c.name;
        EXPECT_EQ(std::strlen(out), length);
    }
}

// A character that no longer fits is left out whole in UTF-8, so that the
// copy never ends in the middle of one.
TEST(SafeNameCopy, TheCopyEndsBeforeACharacterThatDoesNotFit) {
    char out[4];
    EXPECT_EQ(2u, safe_name_copy("ab\xc3\xa9", out, sizeof out, true));
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(3u, safe_name_copy("ab\xc3\xa9", out, sizeof out, false));
    EXPECT_STREQ("ab\xc3", out);
    EXPECT_EQ(3u, safe_name_copy("ab\x9b\x9b", out, sizeof out, true));
    EXPECT_STREQ("ab?", out);
}

unsigned char memory[64];

TEST(Secrets, ClearedRegionsAndNothingBeside) {
    std::memset(memory, 'k', sizeof memory);
    register_secret(memory + 8, 16);
    register_secret(memory + 40, 1);
    clear_secrets();
    std::string expected(sizeof memory, 'k');
    expected.replace(8, 16, 16, '\0');
    expected[40] = '\0';
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(memory), sizeof memory));
    forget_secret(memory + 8);
    forget_secret(memory + 40);
}

std::string bytes_of(const unsigned char* start, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(start), size);
}

// Many runs in one process each register their record and forget it again:
// the table never fills, a forgotten region is cleared at once, and the
// regions still registered are cleared by clear_secrets, the forgotten ones
// no longer.
TEST(Secrets, ForgottenRegionsAreClearedAndFreeTheirPlace) {
    static unsigned char kept[16];
    static unsigned char run_record[32];
    std::memset(kept, 'k', sizeof kept);
    register_secret(kept, sizeof kept);
    for (std::size_t run = 0; run < 4 * max_secret_regions; ++run) {
        std::memset(run_record, 'r', sizeof run_record);
        register_secret(run_record, sizeof run_record);
        forget_secret(run_record);
        ASSERT_EQ(std::string(sizeof run_record, '\0'), bytes_of(run_record, sizeof run_record))
            << "run " << run;
    }

    static unsigned char first[8];
    static unsigned char second[8];
    register_secret(first, sizeof first);
    register_secret(second, sizeof second);
    forget_secret(first);
    std::memset(first, 'f', sizeof first);
    std::memset(second, 's', sizeof second);
    std::memset(run_record, 'r', sizeof run_record);
    forget_secret(run_record);  // not registered: left as it is
    clear_secrets();
    EXPECT_EQ(std::string(sizeof kept, '\0'), bytes_of(kept, sizeof kept));
    EXPECT_EQ(std::string(sizeof second, '\0'), bytes_of(second, sizeof second));
    EXPECT_EQ(std::string(sizeof first, 'f'), bytes_of(first, sizeof first));
    EXPECT_EQ(std::string(sizeof run_record, 'r'), bytes_of(run_record, sizeof run_record));
    forget_secret(kept);
    forget_secret(second);
}

}  // namespace
