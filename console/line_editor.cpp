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

// The terminal's word: letters, digits and '_'.
bool word_byte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_' || byte >= 0x80;
}

// Takes the last character off the line: in UTF-8 its lead byte and tails
// together. Gives the columns its echo took.
std::size_t rub_out(LineEdit& edit, const EditKeys& keys) {
    std::size_t start = edit.length - 1;
    while (keys.utf8 && start > 0 && (edit.text[start] & 0xC0) == 0x80) --start;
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
    } else if (byte == line_feed) {
        if (edit.length < edit.capacity) edit.text[edit.length++] = line_feed;
        effect.step = EditStep::line_ended;
    } else if (is_key(byte, keys.end_of_file)) {
        if (edit.length == 0) effect.step = EditStep::input_ended;
    } else if (is_key(byte, keys.erase)) {
        if (edit.length > 0) effect.rubbed_out = rub_out(edit, keys);
    } else if (is_key(byte, keys.kill)) {
        while (edit.length > 0) effect.rubbed_out += rub_out(edit, keys);
    } else if (is_key(byte, keys.word_erase)) {
        // As the terminal does it: what is not a word's up to the word
        // before it, then that word.
        bool seen_word = false;
        while (edit.length > 0) {
            bool in_word = word_byte(edit.text[edit.length - 1]);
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
