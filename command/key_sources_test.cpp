// The command line's key sources in this process: the key line's rule on
// bytes, and each source's faults as the values the face tells.
#include "command/key_sources.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// Checks the return value and the problem id separately, so a key taken with a problem still set
// would fail. The key is compared only when fit: key_from_bytes leaves what it had copied in the
// buffer on a refusal, and clearing it is read_command_key's work.
TEST(KeyFromBytes, TakesTheFirstLineAsTheDialogueDoes) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string key;  // when fit
        std::optional<ErrorId> problem;
    };
    // The zero-byte case passes its length, 5, because a plain literal would end at the zero and
    // give two bytes, too short instead of too long. The literal after 1Ah is split since the f
    // would otherwise be read as one more hex digit of the escape.
    const Case cases[] = {
        {"a line feed ends it", "abcd\nrest", "abcd", std::nullopt},
        {"a carriage return before it is dropped", "abcd\r\n", "abcd", std::nullopt},
        {"a lone carriage return is kept", "ab\rcd", "ab\rcd", std::nullopt},
        {"1Ah ends the input",
         std::string("abcde\x1A"
                     "fg"),
         "abcde", std::nullopt},
        {"no line end", "abcdefgh", "abcdefgh", std::nullopt},
        {"the longest", std::string(511, 'k'), std::string(511, 'k'), std::nullopt},
        {"one byte too long", std::string(512, 'k'), "", ErrorId::KeyTooLong},
        {"a zero byte", std::string("ab\0cd", 5), "", ErrorId::KeyTooLong},
        {"empty", "\n", "", ErrorId::KeyEmpty},
        {"three bytes", "abc\n", "", ErrorId::KeyTooShort},
    };
    for (const Case& c : cases) {
        // Both are new for each case: fit_key sets an id but never clears one, so an id left from
        // an earlier case would make the next good key unfit.
        char key[typed_key_field_size];
        KeyProblem problem;
        bool fit = key_from_bytes(c.bytes.data(), c.bytes.size(), key, problem);
        EXPECT_EQ(!c.problem, fit) << c.label;
        EXPECT_EQ(c.problem, problem.id) << c.label;
        if (fit) {
            EXPECT_EQ(c.key, std::string(key)) << c.label;
        }
    }
}

// Sets the source only; the caller fills in the matching name or descriptor, and must keep a named
// string alive, since CommandLine holds a bare pointer to it.
CommandLine line_with(KeySource source) {
    CommandLine line;
    line.key_source = source;
    return line;
}

TEST(ReadCommandKey, EachSourceGivesItsKeyOrItsFault) {
    ScratchDir dir;
    write_file(dir / "key", "from a file\r\n");
    std::string key_path = dir / "key", missing = dir / "missing";
    int pipe_ends[2];
    ASSERT_EQ(0, pipe(pipe_ends));
    // 18 counts the line feed, which has to be there: the write end stays open during the test, so
    // no end of file would end the key.
    ASSERT_EQ(18, write(pipe_ends[1], "from a descriptor\n", 18));
    int write_only = open(key_path.c_str(), O_WRONLY);
    ASSERT_GE(write_only, 0);
    setenv("KVT_TEST_KEY", "from a variable", 1);

    struct Case {
        const char* label;
        CommandLine line;
        std::string key;
        std::optional<ErrorId> problem;
        int system_error;
        std::string detail;
    };
    CommandLine file = line_with(KeySource::File);
    file.key_file = key_path.c_str();
    CommandLine no_file = line_with(KeySource::File);
    no_file.key_file = missing.c_str();
    // A folder opens for reading without error, so the fault comes from the S_ISDIR check after
    // it. Its detail is the number of a descriptor opened inside the call, which the test cannot
    // know, hence the empty detail in its case.
    CommandLine folder = line_with(KeySource::File);
    folder.key_file = dir.path.c_str();
    CommandLine descriptor = line_with(KeySource::Descriptor);
    descriptor.key_fd = pipe_ends[0];
    CommandLine unreadable = line_with(KeySource::Descriptor);
    unreadable.key_fd = write_only;
    CommandLine variable = line_with(KeySource::Environment);
    variable.key_variable = "KVT_TEST_KEY";
    CommandLine unset = line_with(KeySource::Environment);
    unset.key_variable = "KVT_TEST_KEY_NOT_SET";
    const Case cases[] = {
        {"a file", file, "from a file", std::nullopt, 0, ""},
        {"a missing file", no_file, "", ErrorId::KeyFileUnopenable, ENOENT, missing},
        {"a folder", folder, "", ErrorId::KeyUnreadable, EISDIR, ""},
        {"a descriptor", descriptor, "from a descriptor", std::nullopt, 0, ""},
        {"a descriptor open for writing", unreadable, "", ErrorId::KeyUnreadable, EBADF,
         std::to_string(write_only)},
        {"a variable", variable, "from a variable", std::nullopt, 0, ""},
        {"a variable not set", unset, "", ErrorId::KeyVariableUnset, 0, "KVT_TEST_KEY_NOT_SET"},
    };
    for (const Case& c : cases) {
        // The old content proves the clearing: with a missing file no source writes to the buffer,
        // so only read_command_key can have emptied it.
        char key[typed_key_field_size] = "left over";
        KeyProblem problem = read_command_key(c.line, false, key);
        EXPECT_EQ(c.problem, problem.id) << c.label;
        EXPECT_EQ(c.system_error, problem.system_error) << c.label;
        if (!c.detail.empty()) {
            EXPECT_EQ(c.detail, problem.detail) << c.label;
        }
        // An unfit key leaves nothing behind in the buffer.
        EXPECT_EQ(c.key, std::string(key)) << c.label;
    }
    // Read once, the variable is gone from the environment.
    EXPECT_EQ(nullptr, std::getenv("KVT_TEST_KEY"));
    // The key reader does not close a descriptor given by number, so both pipe ends and the
    // write-only file are still the test's to close.
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(write_only);
}

}  // namespace
