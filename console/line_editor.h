#pragma once
// The editing of a line typed at a terminal whose own echo is off, as the
// terminal's line editing would do it: erase, kill and word erase, the line
// end and the end of input. The caller echoes what each byte changes, so
// that a line typed ahead is shown or hidden by the question that reads it,
// not by the moment it was typed.

#include <cstddef>

// The terminal's editing keys (its c_cc entries); 0 for one that is turned
// off. 0x7F and 0x08 erase as well as erase does.
struct EditKeys {
    unsigned char erase = 0x7F;
    unsigned char kill = 0x15;
    unsigned char word_erase = 0x17;
    unsigned char end_of_file = 0x04;
    bool utf8 = true;  // a character may take several bytes
};

// The line so far, in the caller's buffer of capacity bytes: the line and
// its line feed.
struct LineEdit {
    unsigned char* text = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
};

enum class EditStep { going_on, line_ended, input_ended };

// What one byte did.
struct EditEffect {
    EditStep step = EditStep::going_on;
    std::size_t rubbed_out = 0;  // shown characters taken off the end, "\b \b" each
    bool shown = false;          // the byte joined the line and is echoed as it is
};

// Takes one typed byte into the line. A line feed ends the line (it is kept
// at its end); end of file on an empty line ends the input and elsewhere is
// dropped. Bytes from 0x20 on, 0x7F aside, are shown; the other bytes join
// the line unseen. A byte that no longer fits before the line feed is
// dropped. A character taken off is overwritten in the buffer.
EditEffect edit_line(LineEdit& edit, unsigned char byte, const EditKeys& keys);
