/*
 * Checks the percentage line through the text that show_progress writes to standard output. Each
 * test carries one ProgressLine through rising counts, since the line's last percentage and next
 * count decide whether a call prints. The cases cover tiny totals, the silent 0%, totals up to the
 * 64-bit limit and a long run that skips counts as a real caller does.
 */
#include "dialogue/run_screen.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cipher/wide_math.h"
#include "tests/support.h"

namespace {

std::string progress_text(ProgressLine& line, std::uint64_t done, std::uint64_t total) {
    return captured_stdout([&] { show_progress(line, done, total); });
}

TEST(ShowProgress, SmallTotalsEveryByte) {
    struct Case {
        std::uint64_t total;
        std::string expected;
    };
    // The expected strings are separate draws run together: for a total of 3 they are "33%    1",
    // "66%    2" and "100%    3".
    const Case cases[] = {
        {1, "100%    1"},
        {3, "33%    166%    2100%    3"},
    };
    for (const Case& c : cases) {
        ProgressLine line{{5, 10}, 0, 0};
        std::string all;
        for (std::uint64_t done = 1; done <= c.total; ++done)
            all += progress_text(line, done, c.total);
        EXPECT_EQ(c.expected, all) << c.total;
    }
}

TEST(ShowProgress, ZeroPercentNeverShown) {
    // Of 150 bytes, 1 is 0%, 2 are 1%, 3 are 2%, and 4 are still 2%, so the first and last calls
    // print nothing.
    ProgressLine line{{5, 10}, 0, 0};
    EXPECT_EQ("", progress_text(line, 1, 150));
    EXPECT_EQ("1%    2", progress_text(line, 2, 150));
    EXPECT_EQ("2%    3", progress_text(line, 3, 150));
    EXPECT_EQ("", progress_text(line, 4, 150));
    EXPECT_EQ(2, line.last_percent);
}

// Walks every rise of the percentage and checks that it comes exactly at the
// first count whose whole percentage is higher, for totals up to 2^64 - 1.
TEST(ShowProgress, RisesExactlyAtEachWholePercent) {
    const std::uint64_t totals[] = {
        7, 150, 100000000, (std::uint64_t{1} << 40) + 7, UINT64_MAX / 3, UINT64_MAX};
    for (std::uint64_t total : totals) {
        ProgressLine line{{13, 10}, 0, 0};
        // The first call sets next_count, from which the loop then jumps from rise to rise instead
        // of visiting each count.
        progress_text(line, 1, total);
        while (line.last_percent < 100) {
            std::uint64_t at = line.next_count;
            // Worked out apart from the tested code, in 128 bits because at * 100 overflows 64
            // bits for the largest totals.
            auto percent = static_cast<std::int64_t>(static_cast<u128>(at) * 100 / total);
            ASSERT_GT(percent, line.last_percent) << total;
            ASSERT_EQ(static_cast<u128>(at - 1) * 100 / total, static_cast<u128>(line.last_percent))
                << total;
            EXPECT_EQ("", progress_text(line, at - 1, total));
            EXPECT_EQ(std::to_string(percent) + "%    " + std::to_string(at),
                      progress_text(line, at, total));
        }
        EXPECT_EQ(100, line.last_percent);
    }
}

TEST(ShowProgress, HalfOfAHundredMillion) {
    ProgressLine line{{5, 10}, 0, 0};
    std::string at_half;
    for (std::uint64_t done = 1; done <= 100000000; ++done) {
        if (done < line.next_count) continue;  // the caller's side of the comparison
        std::string text = progress_text(line, done, 100000000);
        // Keeps the first text drawn at 50%; later draws must not replace it.
        if (line.last_percent == 50 && at_half.empty()) at_half = text;
    }
    EXPECT_EQ("50%    50000000", at_half);
    EXPECT_EQ(100, line.last_percent);
}

}  // namespace
