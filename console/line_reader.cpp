#include "console/line_reader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr unsigned char line_feed = '\n';
constexpr unsigned char carriage_return = '\r';

bool fill(LineReader& reader) {
    if (reader.ended) return false;
    // What the last read brought (a key, perhaps) is not left behind the
    // shorter read that may follow.
    explicit_bzero(reader.buffer, reader.end);
    reader.start = 0;
    reader.end = 0;
    for (;;) {
        ssize_t got = read(reader.fd, reader.buffer, sizeof reader.buffer);
        if (got > 0) {
            reader.end = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        // A descriptor without blocking (shared with a program that set
        // O_NONBLOCK) has not ended when it has nothing yet: wait for it.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waited = {reader.fd, POLLIN, 0};
            if (poll(&waited, 1, -1) >= 0 || errno == EINTR) continue;
        }
        reader.ended = true;
        return false;
    }
}

// The raw byte stream with 1Ah turned into a lasting end of input.
int next_raw(LineReader& reader) {
    if (reader.ended) return -1;
    if (reader.start == reader.end && !fill(reader)) return -1;
    unsigned char byte = reader.buffer[reader.start++];
    if (byte == end_of_input_mark) {
        reader.ended = true;
        return -1;
    }
    return byte;
}

int peek_raw(LineReader& reader) {
    if (reader.ended) return -1;
    if (reader.start == reader.end && !fill(reader)) return -1;
    unsigned char byte = reader.buffer[reader.start];
    if (byte == end_of_input_mark) return -1;
    return byte;
}

}  // namespace

int read_byte(LineReader& reader) {
    int byte = next_raw(reader);
    if (byte == carriage_return && peek_raw(reader) == line_feed) byte = next_raw(reader);
    return byte;
}

bool read_line(LineReader& reader, char* field, std::size_t capacity) {
    std::size_t kept = 0;
    bool whole = true;
    for (;;) {
        int byte = read_byte(reader);
        if (byte < 0 || byte == line_feed) break;
        if (byte == '\0') whole = false;  // the field's text would end there
        if (kept + 1 < capacity)
            field[kept++] = static_cast<char>(byte);
        else
            whole = false;
    }
    if (capacity > 0) field[kept] = '\0';
    return whole;
}

bool read_bounded_line(LineReader& reader, char* field, std::size_t capacity) {
    std::size_t kept = 0;
    bool whole = true;
    for (;;) {
        int byte = read_byte(reader);
        if (byte < 0 || byte == line_feed) break;
        if (byte == '\0') whole = false;
        if (kept + 1 >= capacity) {
            whole = false;
            break;
        }
        field[kept++] = static_cast<char>(byte);
    }
    if (capacity > 0) field[kept] = '\0';
    return whole;
}

void forget_consumed(LineReader& reader) {
    explicit_bzero(reader.buffer, reader.start);
}

std::size_t buffered_bytes(const LineReader& reader) {
    return reader.ended ? 0 : reader.end - reader.start;
}
