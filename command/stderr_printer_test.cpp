// The amounts the progress line shows: bytes below 1 KiB, then one decimal
// in the largest unit that keeps the figure below 1024.0.
#include "command/stderr_printer.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressAmount, InTheUnitThatFits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {972800, "950.0 KiB"},
        // Just below 1 MiB would round to "1024.0 KiB": it shows as MiB.
        {1048575, "1.0 MiB"},
        {64ull << 20, "64.0 MiB"},
        {3ull << 29, "1.5 GiB"},
        {5ull << 40, "5.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, amount_text(c.bytes)) << c.bytes;
}

}  // namespace
