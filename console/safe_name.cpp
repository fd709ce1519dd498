#include "console/safe_name.h"

#include <climits>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Two, so that one message can show two names.
char shown_names[2][PATH_MAX];
int next_shown_name = 0;
// The length of the well-formed UTF-8 character at text (1 to 4 bytes, no
// overlong form, surrogate or code point past U+10FFFF) and its code point;
// 0 for a malformed one. text ends with a zero byte, which is never part of
// a character's tail.
std::size_t utf8_character_length(const unsigned char* text, char32_t* code_point) {
    unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *code_point = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char tail = text[i];
        if (i == 1 ? tail < low || tail > high : tail < 0x80 || tail > 0xBF) return 0;
        *code_point = (*code_point << 6) | (tail & 0x3Fu);
    }
    return length;
}

// Whether the user's locale (LC_CTYPE from the environment) uses UTF-8,
// decided once. The program's own locale is put back as it was, so that no
// other text changes.
bool locale_is_utf8() {
    static const bool utf8 = [] {
        std::string saved;
        if (const char* current = std::setlocale(LC_CTYPE, nullptr)) saved = current;
        bool is_utf8 = false;
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            std::string_view codeset = nl_langinfo(CODESET);
            is_utf8 =
                codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
        }
        if (!saved.empty()) std::setlocale(LC_CTYPE, saved.c_str());
        return is_utf8;
    }();
    return utf8;
}

}  // namespace

std::string name_for_terminal(const char* name) {
    std::string shown(std::strlen(name) + 1, '\0');
    shown.resize(safe_name_copy(name, shown.data(), shown.size(), locale_is_utf8()));
    return shown;
}

std::size_t safe_name_copy(const char* name, char* out, std::size_t capacity, bool utf8) {
    if (capacity == 0) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
    std::size_t length = 0;
    std::size_t at = 0;
    while (bytes[at] != '\0' && length + 1 < capacity) {
        unsigned char byte = bytes[at];
        std::size_t taken = 1;
        bool control = byte < 0x20 || byte == 0x7F;
        if (byte >= 0x80 && !utf8) {
            control = byte <= 0x9F;
        } else if (byte >= 0x80) {
            char32_t code_point = 0;
            taken = utf8_character_length(bytes + at, &code_point);
            control = taken == 0 || (code_point >= 0x80 && code_point <= 0x9F);
            if (taken == 0) taken = 1;
        }
        if (control) {
            out[length++] = '?';
        } else {
            if (length + taken >= capacity) break;
            std::memcpy(out + length, bytes + at, taken);
            length += taken;
        }
        at += taken;
    }
    out[length] = '\0';
    return length;
}

const char* shown_name(const char* name) {
    if (isatty(STDOUT_FILENO) != 1) return name;
    char* shown = shown_names[next_shown_name];
    next_shown_name = (next_shown_name + 1) % 2;
    safe_name_copy(name, shown, PATH_MAX, locale_is_utf8());
    return shown;
}
