#pragma once
// Whether a decryption's output looks like what the right key gives back or
// like the evenly spread bytes a wrong key gives. The cipher's format
// holds no check value, so the output itself is judged: the byte-frequency
// chi-square of its first bytes, in all and per byte, which plain text,
// source code and executables raise far above what a wrong key's output
// reaches, or, for compressed
// and container formats, whose bytes are nearly uniform, a signature of at
// least 3 bytes at its start.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/faults.h"

// The output's first bytes judged: more tell little more, and the judgement
// costs the same for every length.
inline constexpr std::size_t plain_sample_size = std::size_t{64} * 1024;
// Below this length the statistic cannot tell the two apart (a few bytes of
// text are as varied as random bytes): without a signature the input is kept.
inline constexpr std::size_t shortest_judged_length = 64;
// Uniformly random bytes give a chi-square of 255 on average, with a
// standard deviation of about 22.6 whatever the length; 1000 is beyond any
// random key's output (at 64 bytes and more a random output reaches it with
// a probability far below 1e-15), and below plain data of a hundred bytes or
// more, which scores in the thousands.
inline constexpr double random_chi_square_bound = 1000.0;
// A key a typo away from the right one (two neighbouring characters
// swapped, above all) gives an output that is the plain text mixed with a
// slowly changing byte: far from uniform, yet flatter than the plain text.
// Per byte, plain text, source code and executables score 9 or more (256
// times the sum of the squared byte frequencies, less 1); such outputs of a
// kilobyte or more stay below 6.
inline constexpr double chi_square_per_byte_bound = 8.0;

// The first plain_sample_size bytes of an output, counted.
struct PlainSample {
    std::uint64_t counts[256] = {};
    std::size_t length = 0;
    std::uint8_t head[16] = {};  // the first bytes, for the signatures
};

// Adds the bytes that still fit in the sample.
void add_to_sample(PlainSample& sample, const std::uint8_t* bytes, std::size_t count);

// The byte-frequency chi-square against the uniform distribution; 0 of an
// empty sample.
double chi_square(const PlainSample& sample);

// The name of the compressed or container format whose signature head
// begins with, or nullptr.
const char* format_signature(const std::uint8_t* head, std::size_t length);

// Why the input of a decryption with this output must be kept:
// OutputLooksRandom or OutputTooShortToJudge; nothing when the output looks
// like what the right key gives.
std::optional<ErrorId> wrong_key_refusal(const PlainSample& sample);
