#pragma once
// The command line's key: from a file, a descriptor or a variable, or asked
// on the terminal. It follows the dialogue's rule for the key line (a line
// feed ends it, a carriage return before the line feed is dropped, byte 1Ah
// ends the input), so that the same key gives the same bytes by either face,
// and a key unfit for the run is refused, never cut.

#include <cstddef>
#include <optional>
#include <string>

#include "command/options.h"
#include "core/faults.h"

// Why there is no key; no id when key holds one.
struct KeyProblem {
    std::optional<ErrorId> id;
    int system_error = 0;
    std::string detail;  // the descriptor, file or variable the message names
};

// Whether the key would be read from the file behind standard input (by
// -k -, -k /dev/stdin, --key-fd=0 or another name for it), which a terminal
// can give both, but a file or pipe of data cannot: the key's reader would
// take data, and the data's reader the key.
bool key_shares_standard_input(const CommandLine& line);

// Takes the value of the variable name (the first of its entries) for
// --key-env, and clears and removes every entry of that name from the
// environment at once, before any check can end the run: neither a child
// nor /proc/PID/environ shows it from then on.
void take_key_variable(const char* name);

// Reads the key into key (typed_key_field_size bytes, a registered secret).
// ask_twice: a key asked on the terminal is asked again and compared.
KeyProblem read_command_key(const CommandLine& line, bool ask_twice, char* key);

// The key line's rule applied to bytes: what the dialogue would take as the
// key from them, into key; false when it is unfit (empty, shorter than 4 or
// longer than 511 bytes, or holding a zero byte), with why in problem.
bool key_from_bytes(const char* bytes, std::size_t size, char* key, KeyProblem& problem);
