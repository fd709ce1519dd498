#include "console/line_editor.h"

#include <cstring>

namespace {

constexpr unsigned char line_feed = '\n';
constexpr unsigned char delete_byte = 0x7F;
constexpr unsigned char backspace_byte = 0x08;

bool shown_byte(unsigned char byte) {
    return byte >= 0x20 && byte != delete_byte;
}

bool blank(unsigned char byte) {
    return byte == ' ' || byte == '\t';
}

// Takes the last character off the line: in UTF-8 its lead byte and tails
// together. True when it was shown.
bool rub_out(LineEdit& edit, bool utf8) {
    std::size_t start = edit.length - 1;
    while (utf8 && start > 0 && (edit.text[start] & 0xC0) == 0x80) --start;
    bool shown = shown_byte(edit.text[start]);
    explicit_bzero(edit.text + start, edit.length - start);
    edit.length = start;
    return shown;
}

bool is_key(unsigned char byte, unsigned char key) {
    return key != 0 && byte == key;
}

}  // namespace

EditEffect edit_line(LineEdit& edit, unsigned char byte, const EditKeys& keys) {
    EditEffect effect;
    if (byte == line_feed) {
        if (edit.length < edit.capacity) edit.text[edit.length++] = line_feed;
        effect.step = EditStep::line_ended;
    } else if (is_key(byte, keys.end_of_file)) {
        if (edit.length == 0) effect.step = EditStep::input_ended;
    } else if (byte == delete_byte || byte == backspace_byte || is_key(byte, keys.erase)) {
        if (edit.length > 0 && rub_out(edit, keys.utf8)) effect.rubbed_out = 1;
    } else if (is_key(byte, keys.kill)) {
        while (edit.length > 0)
            if (rub_out(edit, keys.utf8)) ++effect.rubbed_out;
    } else if (is_key(byte, keys.word_erase)) {
        while (edit.length > 0 && blank(edit.text[edit.length - 1]))
            if (rub_out(edit, keys.utf8)) ++effect.rubbed_out;
        while (edit.length > 0 && !blank(edit.text[edit.length - 1]))
            if (rub_out(edit, keys.utf8)) ++effect.rubbed_out;
    } else if (edit.length + 1 < edit.capacity) {
        edit.text[edit.length++] = byte;
        effect.shown = shown_byte(byte);
    }
    return effect;
}
