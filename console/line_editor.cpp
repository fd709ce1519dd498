#include "console/line_editor.h"

#include <cstring>

namespace {

constexpr unsigned char line_feed = '\n';
constexpr unsigned char delete_byte = 0x7F;

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == delete_byte;
}

// Columns the byte takes in the echo: a UTF-8 continuation byte none, as
// its character's first byte took the column.
std::size_t columns_of(unsigned char byte, const EditKeys& keys) {
    if (is_control(byte)) return keys.echo_controls ? 2 : 0;
    if (keys.utf8 && (byte & 0xC0) == 0x80) return 0;
    return 1;
}

// The terminal's word, judged by a character's first byte as the kernel's
// Latin-1 table has it: letters, digits and '_'; of the bytes from 0x80,
// the letters 0xC0 to 0xFF but for the signs 0xD7 and 0xF7. So a UTF-8
// character whose lead byte is 0xD7 (Hebrew) is no word's, as at the
// terminal.
bool word_byte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_' ||
           (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
}

bool is_continuation(unsigned char byte, const EditKeys& keys) {
    return keys.utf8 && (byte & 0xC0) == 0x80;
}

// Where the last character of the line starts; the line's length when it is
// only continuation bytes, which the terminal does not take off in part.
std::size_t last_character_start(const LineEdit& edit, const EditKeys& keys) {
    std::size_t start = edit.length - 1;
    while (start > 0 && is_continuation(edit.text[start], keys)) --start;
    return is_continuation(edit.text[start], keys) ? edit.length : start;
}

// Whether a character is there to be taken off (the line is not empty, nor
// only the tail of a character).
bool can_rub_out(const LineEdit& edit, const EditKeys& keys) {
    return edit.length > 0 && last_character_start(edit, keys) < edit.length;
}

// Takes the last character off the line: in UTF-8 its lead byte and tails
// together. Gives the columns its echo took.
std::size_t rub_out(LineEdit& edit, const EditKeys& keys) {
    std::size_t start = last_character_start(edit, keys);
    std::size_t columns = 0;
    for (std::size_t at = start; at < edit.length; ++at) columns += columns_of(edit.text[at], keys);
    explicit_bzero(edit.text + start, edit.length - start);
    edit.length = start;
    return columns;
}

bool is_key(unsigned char byte, unsigned char key) {
    return key != 0 && byte == key;
}

void take(LineEdit& edit, unsigned char byte, const EditKeys& keys, EditEffect& effect) {
    if (edit.length + 1 >= edit.capacity) return;
    edit.text[edit.length++] = byte;
    if (!is_control(byte)) {
        effect.echo[0] = static_cast<char>(byte);
        effect.echo_length = 1;
    } else if (keys.echo_controls) {
        effect.echo[0] = '^';
        effect.echo[1] = static_cast<char>(byte ^ 0x40);
        effect.echo_length = 2;
    }
}

}  // namespace

EditEffect edit_line(LineEdit& edit, unsigned char byte, const EditKeys& keys) {
    EditEffect effect;
    if (edit.literal) {
        edit.literal = false;
        take(edit, byte, keys, effect);
    } else if (byte == '\r' && keys.carriage_return_dropped) {
        // Gone, as the terminal drops it.
    } else if (byte == line_feed || (byte == '\r' && keys.carriage_return_ends_line)) {
        if (edit.length < edit.capacity) edit.text[edit.length++] = line_feed;
        effect.step = EditStep::line_ended;
    } else if (is_key(byte, keys.end_of_file)) {
        if (edit.length == 0) effect.step = EditStep::input_ended;
    } else if (is_key(byte, keys.erase)) {
        if (can_rub_out(edit, keys)) effect.rubbed_out = rub_out(edit, keys);
    } else if (is_key(byte, keys.kill)) {
        while (can_rub_out(edit, keys)) effect.rubbed_out += rub_out(edit, keys);
    } else if (is_key(byte, keys.word_erase)) {
        // As the terminal does it: what is not a word's up to the word
        // before it, then that word.
        bool seen_word = false;
        while (can_rub_out(edit, keys)) {
            bool in_word = word_byte(edit.text[last_character_start(edit, keys)]);
            if (seen_word && !in_word) break;
            seen_word = seen_word || in_word;
            effect.rubbed_out += rub_out(edit, keys);
        }
    } else if (is_key(byte, keys.literal_next)) {
        edit.literal = true;
    } else {
        take(edit, byte, keys, effect);
    }
    return effect;
}
