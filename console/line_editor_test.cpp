// The program's own editing of a typed line: what the line holds and what
// the screen is told for each byte.

#include "console/line_editor.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The line and the echo after typing bytes, the echo as a terminal would
// get it: shown bytes as typed, "\b \b" for each column rubbed out, and
// "<end>" or "<eof>" where the line or the input ended.
struct Typed {
    std::string line;
    std::string echo;
};

Typed type_into(const std::string& bytes, std::size_t capacity, const EditKeys& keys) {
    std::string buffer(capacity, '\0');
    LineEdit edit;
    edit.text = reinterpret_cast<unsigned char*>(buffer.data());
    edit.capacity = capacity;
    Typed typed;
    for (char c : bytes) {
        EditEffect effect = edit_line(edit, static_cast<unsigned char>(c), keys);
        for (std::size_t i = 0; i < effect.rubbed_out; ++i) typed.echo += "\b \b";
        typed.echo.append(effect.echo, effect.echo_length);
        if (effect.step == EditStep::line_ended) typed.echo += "<end>";
        if (effect.step == EditStep::input_ended) typed.echo += "<eof>";
        if (effect.step != EditStep::going_on) break;
    }
    typed.line = buffer.substr(0, edit.length);
    // What was taken off is overwritten, not left behind the line.
    EXPECT_EQ(std::string(capacity - edit.length, '\0'), buffer.substr(edit.length)) << bytes;
    return typed;
}

struct EditCase {
    const char* what;
    std::string typed;
    std::string line;
    std::string echo;
};

TEST(LineEditor, EditingKeysAndWhatIsEchoed) {
    const EditCase cases[] = {
        {"plain", "in\n", "in\n", "in<end>"},
        {"delete", "inx\x7f\n", "in\n", "inx\b \b<end>"},
        // As the terminal has it: only its erase key erases.
        {"backspace is a byte unless it is the erase key", "inx\b\n", "inx\b\n", "inx^H<end>"},
        {"erase on an empty line", "\x7fin\n", "in\n", "in<end>"},
        {"kill", "wrong\x15right\n", "right\n", "wrong\b \b\b \b\b \b\b \b\b \bright<end>"},
        {"word erase", "a bc  \x17x\n", "a x\n", "a bc  \b \b\b \b\b \b\b \bx<end>"},
        {"word erase stops where the word does",
         "dir/foo.txt\x17"
         "bar\n",
         "dir/foo.bar\n", "dir/foo.txt\b \b\b \b\b \bbar<end>"},
        {"literal next", "a\x16\x7f\x16\x15\n", "a\x7f\x15\n", "a^?^U<end>"},
        {"end of input on an empty line", "\x04rest", "", "<eof>"},
        {"end of file within a line is dropped",
         "ab\x04"
         "c\n",
         "abc\n", "abc<end>"},
        {"controls join the line, shown as ^X", "a\tb\x01\n", "a\tb\x01\n", "a^Ib^A<end>"},
        {"a control rubbed out takes its two columns", "a\x01\x7f\n", "a\n", "a^A\b \b\b \b<end>"},
        {"a UTF-8 character goes whole", "caf\xc3\xa9\x7f\n", "caf\n", "caf\xc3\xa9\b \b<end>"},
        {"the line end ends the line, the rest waits", "a\nb", "a\n", "a<end>"},
        {"a carriage return ends the line as ICRNL makes it", "a\rb", "a\n", "a<end>"},
        // The terminal's Latin-1 rule on a character's first byte: the lead
        // byte 0xD7 of Hebrew is a sign's, so the word erase takes the
        // Hebrew word, the blank and the word before it.
        {"Hebrew is no word's for the word erase",
         "key1 aa \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\x17zz\n", "key1 zz\n",
         "key1 aa \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\b \b\b \b\b \b\b \b\b \b\b \b\b \bzz<end>"},
        {"Latin-1 letters are a word's", "ab \xc3\xa9t\xc3\xa9\x17x\n", "ab x\n",
         "ab \xc3\xa9t\xc3\xa9\b \b\b \b\b \bx<end>"},
        {"no key takes off part of a character", "\xa9\x7f\x17\x15\n", "\xa9\n", "\xa9<end>"},
        {"zero byte and 1Ah are the line reader's", std::string("a\0\x1a\n", 4),
         std::string("a\0\x1a\n", 4), "a^@^Z<end>"},
    };
    for (const EditCase& c : cases) {
        Typed typed = type_into(c.typed, 64, EditKeys{});
        EXPECT_EQ(c.line, typed.line) << c.what;
        EXPECT_EQ(c.echo, typed.echo) << c.what;
    }
}

TEST(LineEditor, TheTerminalsOwnKeysAndAnEightBitCharacterSet) {
    EditKeys keys;
    keys.erase = '#';
    keys.kill = '@';
    keys.word_erase = 0;  // turned off: Ctrl-W is a byte of the line
    keys.end_of_file = 0;
    keys.utf8 = false;
    keys.echo_controls = false;
    EXPECT_EQ("ab\n", type_into("abc#\n", 64, keys).line);
    EXPECT_EQ("a<end>", type_into("a\x01\n", 64, keys).echo);
    EXPECT_EQ("x\n", type_into("abc@x\n", 64, keys).line);
    EXPECT_EQ("a\x17\n", type_into("a\x17\n", 64, keys).line);
    EXPECT_EQ(std::string("\x04\x00\n", 3), type_into(std::string("\x04\x00\n", 3), 64, keys).line);
    // One byte a character: the erase takes the last byte only.
    EXPECT_EQ("caf\xc3\n", type_into("caf\xc3\xa9#\n", 64, keys).line);
}

TEST(LineEditor, WordEraseOneByteACharacter) {
    EditKeys keys;
    keys.utf8 = false;
    // Each byte judged alone: none of Hebrew's is a letter in Latin-1.
    EXPECT_EQ("key1 zz\n", type_into("key1 aa \xd7\xa9\xd7\x9c\x17zz\n", 64, keys).line);
    // 0xC3 is a letter (Ã) and 0xA9 a sign (©): the erase stops before the sign.
    EXPECT_EQ("ab \xc3\xa9x\n", type_into("ab \xc3\xa9t\x17x\n", 64, keys).line);
}

TEST(LineEditor, CarriageReturnAsTheInputModesSay) {
    EditKeys keys;
    keys.carriage_return_ends_line = false;
    EXPECT_EQ("a\rb\n", type_into("a\rb\n", 64, keys).line);
    keys.carriage_return_dropped = true;
    EXPECT_EQ("ab\n", type_into("a\rb\n", 64, keys).line);
    keys.carriage_return_ends_line = true;  // IGNCR comes first, as at the terminal
    EXPECT_EQ("ab\n", type_into("a\rb\n", 64, keys).line);
    // Taken literally, it is a byte of the line.
    EXPECT_EQ("a\rb\n", type_into("a\x16\rb\n", 64, EditKeys{}).line);
}

TEST(LineEditor, BytesPastTheBufferAreDroppedButTheLineEndFits) {
    Typed typed = type_into("abcdef\n", 4, EditKeys{});
    EXPECT_EQ("abc\n", typed.line);
    EXPECT_EQ("abc<end>", typed.echo);
}

}  // namespace
