/*
 * Drives the line reader with real pipes: a test writes its input, closes the write end so that
 * reading ends in a true end of file, and compares what comes out. One reader serves a pipe from
 * first to last, because a fill takes bytes beyond the line asked for, and a second reader would
 * miss them. Writing and reading share one thread, so an input must fit in the pipe's own buffer
 * or the write would block for good. Results, field contents, the reader's buffer and the lasting
 * end of input are checked.
 */
#include "console/line_reader.h"

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t key_test_capacity = 512;

// Reads `answers` lines of `capacity` from a pipe that carries input.
std::vector<std::string> read_lines(const std::string& input, std::size_t capacity,
                                    std::size_t answers) {
    int fds[2];
    // EXPECT rather than ASSERT, since the fatal form returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(0, pipe(fds));
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
    // Without this close, a read past the last line would wait for more input instead of seeing
    // the end.
    close(fds[1]);
    LineReader reader;
    reader.fd = fds[0];
    std::vector<std::string> lines;
    // Filled with 'x', so that an answer whose terminating zero was not written shows up as wrong
    // text.
    std::vector<char> field(capacity, 'x');
    for (std::size_t i = 0; i < answers; ++i) {
        read_line(reader, field.data(), capacity);
        lines.emplace_back(field.data());
    }
    close(fds[0]);
    return lines;
}

// The number of expected answers is also the number of lines read, so a trailing "" asks for one
// line past the end and checks that it comes back empty.
struct LineCase {
    const char* name;
    std::string input;
    std::size_t capacity;
    std::vector<std::string> expected;
};

TEST(ReadLine, TextModeAndBounds) {
    const std::string long_line(100, 'a');
    const std::string long_key(600, 'k');
    // The literal with 1Ah is split before "cd" because c and d are hexadecimal digits and would
    // be taken into the escape.
    const LineCase cases[] = {
        {"plain lines", "in\nout\n", 80, {"in", "out", ""}},
        {"carriage return before line feed dropped", "in\r\nout\r\n", 80, {"in", "out"}},
        {"lone carriage return kept", "a\rb\n", 80, {"a\rb"}},
        {"no input at all", "", 80, {"", "", ""}},
        {"last line without line feed", "in\nlast", 80, {"in", "last", ""}},
        {"over-long line cut, rest not the next answer",
         long_line + "\nnext\n",
         80,
         {std::string(79, 'a'), "next"}},
        {"exactly capacity - 1 kept whole",
         std::string(79, 'b') + "\nz\n",
         80,
         {std::string(79, 'b'), "z"}},
        {"key field keeps 511", long_key + "\nafter\n", 512, {std::string(511, 'k'), "after"}},
        {"1Ah ends this and every later answer",
         "ab\x1a"
         "cd\nef\n",
         80,
         {"ab", "", ""}},
        {"1Ah at a line start", "one\n\x1atwo\n", 80, {"one", "", ""}},
        {"empty lines are empty answers", "\n\nx\n", 80, {"", "", "x"}},
        {"blanks kept as typed", "  my key  \n", 80, {"  my key  "}},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(c.expected, read_lines(c.input, c.capacity, c.expected.size())) << c.name;
    }
}

// A line fits when its length is at most capacity - 1: 79 bytes fit in 80, while 80 bytes keep 79
// and give false. The strings with a zero byte are built with an explicit length, as a plain
// literal would be cut at that byte.
TEST(ReadLine, SaysWhetherTheLineFitted) {
    struct FitCase {
        std::string line;
        std::size_t capacity;
        bool whole;
        std::size_t kept;
    };
    const FitCase cases[] = {
        {"", 80, true, 0},
        {std::string(79, 'a'), 80, true, 79},
        {std::string(80, 'a'), 80, false, 79},
        {std::string(79, 'a') + "\r", 80, true, 79},  // the dropped carriage return
        {std::string(4095, 'a'), 4096, true, 4095},
        {std::string(4096, 'a'), 4096, false, 4095},
        {std::string(9000, 'a'), 4096, false, 4095},  // across buffer fills
        {std::string("out\0evil", 8), 80, false, 3},  // the field's text ends at the zero
        {std::string("\0", 1) + "1", 80, false, 0},
    };
    for (const FitCase& c : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        std::string input = c.line + "\nnext\n";
        ASSERT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
        close(fds[1]);
        LineReader reader;
        reader.fd = fds[0];
        std::vector<char> field(c.capacity, 'x');
        EXPECT_EQ(c.whole, read_line(reader, field.data(), c.capacity)) << c.line.size();
        // Measures up to the first zero byte: "out\0evil" is stored in full, but its text counts
        // 3.
        EXPECT_EQ(c.kept, std::string(field.data()).size()) << c.line.size();
        // Shows that the rest of an over-long line was consumed, not left as the next answer.
        EXPECT_TRUE(read_line(reader, field.data(), c.capacity));
        EXPECT_EQ("next", std::string(field.data()));
        close(fds[0]);
    }
}

// A key read without echo must leave no copy in the reader's buffer, also
// when its line came in two reads and the second was the shorter.
TEST(ForgetConsumed, LeavesNoCopyOfTheLinesRead) {
    const std::string cases[] = {"secretkey\nnext\n",
                                 std::string(line_reader_buffer_size + 10, 'k') + "\nnext\n"};
    for (const std::string& input : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        // Written in two parts, so that a long line is read in two fills.
        std::size_t first = std::min(input.size(), line_reader_buffer_size);
        ASSERT_EQ(static_cast<ssize_t>(first), write(fds[1], input.data(), first));
        LineReader reader;
        reader.fd = fds[0];
        // Taking one byte forces the first fill before the second part is written. For the long
        // case that fill holds 4096 bytes, and the next brings the last 10 of the key with
        // "\nnext\n", 16 bytes in all.
        ASSERT_EQ(static_cast<int>(input[0]), read_byte(reader));
        ASSERT_EQ(static_cast<ssize_t>(input.size() - first),
                  write(fds[1], input.data() + first, input.size() - first));
        close(fds[1]);
        char field[key_test_capacity];
        read_line(reader, field, sizeof field);
        forget_consumed(reader);
        // Built with its size, so that the zeros left by the clearing do not end the search early.
        std::string buffer(reinterpret_cast<const char*>(reader.buffer), sizeof reader.buffer);
        // The first byte was already taken by read_byte, so the short key is looked for from its
        // second letter on.
        EXPECT_EQ(std::string::npos, buffer.find(input[0] == 's' ? "ecretkey" : "kk"))
            << input.size();
        // The clearing must stop at the consumed bytes: the line after the key is still waiting in
        // the buffer.
        read_line(reader, field, sizeof field);
        EXPECT_EQ("next", std::string(field));
        close(fds[0]);
    }
}

// The input is 10890 bytes, so it needs at least three fills of 4096. With full reads the first
// ends after the 8 of 841 and the second after the 15 of 1550, so numbers must survive being split
// between fills.
TEST(ReadLine, LongInputAcrossManyBufferFills) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += std::to_string(i) + "\r\n";
    std::vector<std::string> lines = read_lines(input, 80, 2001);
    EXPECT_EQ("0", lines[0]);
    EXPECT_EQ("1999", lines[1999]);
    EXPECT_EQ("", lines[2000]);
}

// The carriage return and line feed come back as one '\n'. The second -1 is asked for separately,
// to show that the end seen at 1Ah lasts.
TEST(ReadByte, EndsAtMarkAndStaysEnded) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(4, write(fds[1], "k\r\n\x1a", 4));
    close(fds[1]);
    LineReader reader;
    reader.fd = fds[0];
    EXPECT_EQ('k', read_byte(reader));
    EXPECT_EQ('\n', read_byte(reader));
    EXPECT_EQ(-1, read_byte(reader));
    EXPECT_EQ(-1, read_byte(reader));
    close(fds[0]);
}

}  // namespace
