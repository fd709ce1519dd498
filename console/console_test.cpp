// The console's safe form of a file name, and the clearing of registered
// secrets.

#include "console/console.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/secrets.h"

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
        // Bytes from 0x80 on are left for the terminal's character set.
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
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
}

}  // namespace
