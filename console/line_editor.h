#pragma once
// The editing of a line typed at a terminal whose own echo is off, as the
// terminal's line editing would do it: erase, kill and word erase, the
// literal next byte, the line end and the end of input. The caller echoes
// what each byte changes, so that a line typed ahead is shown or hidden by
// the question that reads it, not by the moment it was typed.

#include <cstddef>

// The terminal's editing keys (its c_cc entries); 0 for one that is turned
// off.
struct EditKeys {
    unsigned char erase = 0x7F;
    unsigned char kill = 0x15;
    unsigned char word_erase = 0x17;
    unsigned char literal_next = 0x16;
    unsigned char end_of_file = 0x04;
    bool utf8 = true;           // a character may take several bytes (IUTF8)
    bool echo_controls = true;  // a control byte is echoed as ^X (ECHOCTL)
    // What the terminal's input modes make of a carriage return that reaches
    // the program as it is (typed while another program had the terminal
    // without ICRNL: a paste behind the command's Enter): a line end
    // (ICRNL), or nothing (IGNCR).
    bool carriage_return_ends_line = true;
    bool carriage_return_dropped = false;
};

// The line so far, in the caller's buffer of capacity bytes: the line and
// its line feed.
struct LineEdit {
    unsigned char* text = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    bool literal = false;  // the next byte is taken as it is
};

enum class EditStep { going_on, line_ended, input_ended };

// What one byte did.
struct EditEffect {
    EditStep step = EditStep::going_on;
    std::size_t rubbed_out = 0;  // columns taken off the end of the echo, "\b \b" each
    char echo[2] = {};           // what the byte shows, echo_length bytes
    std::size_t echo_length = 0;
};

// Takes one typed byte into the line. A line feed ends the line (it is kept
// at its end), and so does a carriage return where the terminal would have
// made it one; end of file on an empty line ends the input and elsewhere is
// dropped. A byte from 0x20 on (0x7F aside) shows as itself, a control byte
// as ^X when echo_controls says so, and either joins the line. A byte that
// no longer fits before the line feed is dropped. A character taken off is
// overwritten in the buffer. The erasing keys take off what the terminal's
// own line editing would: word erase judges a character by its first byte
// with the terminal's Latin-1 rule (letters, digits and '_' are a word's),
// and no key takes off part of a character.
EditEffect edit_line(LineEdit& edit, unsigned char byte, const EditKeys& keys);
