#pragma once
// The command line's options and operands, read with getopt_long into one
// record; nothing is opened or read while they are.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cipher/run_types.h"

enum class KeySource { Terminal, File, Descriptor, Environment };

enum class CommandAction { Run, Help, Version, UsageError };

struct CommandLine {
    CommandAction action = CommandAction::Run;
    std::string usage_error;  // for UsageError: what is wrong, one line
    std::optional<CipherMode> mode;
    const char* output = nullptr;  // -o; "-" is standard output
    bool to_stdout = false;        // -c
    const char* suffix = nullptr;  // -S; suffix_in_effect() without it
    bool recursive = false;        // -r
    KeySource key_source = KeySource::Terminal;
    const char* key_file = nullptr;  // "-" is standard input
    int key_fd = -1;
    const char* key_variable = nullptr;
    std::size_t buffer_size = max_buffer_size;
    bool buffer_size_bad = false;  // outside 0 to 55000: status 4, not a usage error
    const char* buffer_size_text = nullptr;
    bool wipe = false;
    // --wipe-random: a decryption's input is wiped even when its output
    // looks like random bytes, as a wrong key's does.
    bool wipe_random = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    std::vector<const char*> inputs;  // "-" is standard input; none means "-"
};

inline constexpr char standard_stream_name[] = "-";

inline constexpr char default_suffix[] = ".kvt";

// Reads argv with getopt_long; every rule that needs no file (one mode, -o
// or -c with one input, -S with inputs, standard input used once, --wipe
// with files only) is checked here. Without -e and -d the mode is Encrypt.

CommandLine parse_command_line(int argc, char** argv);

// Whether the data comes from standard input / goes to standard output.
bool reads_standard_input(const CommandLine& line);
bool writes_standard_output(const CommandLine& line);

// Whether each INPUT's output is named from it, beside it (INPUT+suffix
// when encrypting, INPUT less the suffix when decrypting).
bool names_outputs(const CommandLine& line);

// The suffix -S gave, or the default one.
const char* suffix_in_effect(const CommandLine& line);
