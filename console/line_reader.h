#pragma once
// Text-mode reading of answer lines from a file descriptor: a carriage return
// just before a line feed is dropped, byte 1Ah ends the input for good, and a
// line longer than the field keeps what fits and drops the rest of the line.
// A descriptor that would block (O_NONBLOCK) is waited for, not taken as
// ended.

#include <cstddef>

inline constexpr std::size_t line_reader_buffer_size = 4096;
inline constexpr unsigned char end_of_input_mark = 0x1A;

struct LineReader {
    int fd = 0;
    unsigned char buffer[line_reader_buffer_size] = {};
    std::size_t start = 0;
    std::size_t end = 0;
    bool ended = false;  // end of input seen (real end, read error or 1Ah)
};

// Reads one line into field, terminated by a zero byte. An input that has
// ended gives an empty field. False when the field's text is not the whole
// line: the line was longer than the field could hold (the field keeps its
// first capacity - 1 characters), or it holds a zero byte, where the text
// ends.
bool read_line(LineReader& reader, char* field, std::size_t capacity);

// As read_line, but a line that does not end within capacity bytes is not
// read further: the field keeps its first capacity - 1 bytes and the result
// is false. For a source that may never give a line end (/dev/zero).
bool read_bounded_line(LineReader& reader, char* field, std::size_t capacity);

// Overwrites the bytes already taken from the buffer, so that a line read
// without echo (a key) leaves no copy in it.
void forget_consumed(LineReader& reader);

// Next byte of the input, or -1 once it has ended.
int read_byte(LineReader& reader);

// Bytes already read from the descriptor but not yet consumed.
std::size_t buffered_bytes(const LineReader& reader);
