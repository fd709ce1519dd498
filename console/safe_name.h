#pragma once
// File names as they may be shown: every control character as '?', so that
// a name cannot move the cursor, clear the screen or set the window title,
// and a message stays one line. One API for both faces.

#include <cstddef>
#include <string>

// name as it may be written to standard output: when that is a terminal, a
// copy made by safe_name_copy in the character set of the user's locale
// (LC_CTYPE, decided at the first call), so that a name cannot move the
// cursor, clear the screen or set the window title; otherwise name itself.
// The copy holds at most PATH_MAX - 1 bytes and stays valid until the next
// call but one.
const char* shown_name(const char* name);

// Copies name into out (at most capacity - 1 bytes and a terminating zero)
// with every control character shown as '?': bytes below 0x20 and 0x7F, and
// the C1 controls, which some terminals obey as well (0x9B starts a control
// sequence). In UTF-8 (utf8) those are U+0080 to U+009F, and every byte of
// a malformed sequence is a '?' too, while other characters pass whole or,
// when they no longer fit, not at all; in an 8-bit character set they are
// the bytes 0x80 to 0x9F. Gives the length of the copy.
std::size_t safe_name_copy(const char* name, char* out, std::size_t capacity, bool utf8);

// name with its control characters as '?' (safe_name_copy in the user's
// character set), for a terminal other than standard output.
std::string name_for_terminal(const char* name);
