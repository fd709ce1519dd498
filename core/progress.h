#pragma once
// A run's progress as both faces show it: the whole percentage done of a
// total, and the count at which it next rises, so that a printer costs one
// comparison a byte between two redraws.

#include <cstdint>

#include "cipher/wide_math.h"  // done * 100 needs more than 64 bits

// floor(done * 100 / total); total is not 0.
inline std::int64_t whole_percent(std::uint64_t done, std::uint64_t total) {
    return static_cast<std::int64_t>(static_cast<u128>(done) * 100 / total);
}

// The smallest count of total whose whole percentage exceeds percent:
// ceil((percent + 1) * total / 100), at most UINT64_MAX. For total = 200 and
// percent = 3: ceil(4 * 200 / 100) = 8, and 8 * 100 / 200 = 4 > 3 while
// 7 * 100 / 200 = 3.
inline std::uint64_t next_percent_count(std::int64_t percent, std::uint64_t total) {
    u128 next = (static_cast<u128>(percent + 1) * total + 99) / 100;
    return next > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(next);
}
