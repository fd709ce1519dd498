#include "command/key_sources.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/running_key.h"
#include "command/command_messages.h"
#include "console/key_prompt.h"
#include "console/line_reader.h"
#include "console/terminal_turn.h"
#include "process/register_traces.h"
#include "process/secret_buffer.h"

namespace {

constexpr char key_prompt[] = "Key: ";
constexpr char controlling_terminal[] = "/dev/tty";
constexpr char key_again_prompt[] = "Key (again): ";

// The length rules, on a key whose line was taken whole (or not).
bool fit_key(const char* key, bool whole, KeyProblem& problem) {
    std::size_t length = std::strlen(key);
    if (!whole)
        problem.id = ErrorId::KeyTooLong;
    else if (length == 0)
        problem.id = ErrorId::KeyEmpty;
    else if (length < min_typed_key_length)
        problem.id = ErrorId::KeyTooShort;
    return !problem.id;
}

bool key_from_terminal(const char* terminal, bool ask_twice, char* key, KeyProblem& problem);

// The terminal behind fd by a name that opens it again: its name under
// /dev, or else its descriptor's under /proc.
std::string terminal_name(int fd) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) == 0) return name;
    return "/proc/self/fd/" + std::to_string(fd);
}

// The key asked on the terminal that the key's file or descriptor is (not
// on the controlling terminal); one that cannot be asked there is a key
// source that cannot be read, never "no terminal".
bool key_from_named_terminal(int fd, const char* path, bool ask_twice, char* key,
                             KeyProblem& problem) {
    // A pseudo-terminal's master side has no name that opens it again (its
    // /dev/ptmx would make a new one): the controlling terminal is asked.
    unsigned int pty_number = 0;
    bool master = ioctl(fd, TIOCGPTN, &pty_number) == 0;
    std::string terminal = master ? controlling_terminal : terminal_name(fd);
    bool fit = key_from_terminal(terminal.c_str(), ask_twice, key, problem);
    if (problem.id == ErrorId::NoTerminalForKey) {
        if (path)
            problem = {ErrorId::KeyFileUnopenable, problem.system_error, path};
        else
            problem = {ErrorId::KeyUnreadable, problem.system_error, std::to_string(fd)};
    }
    return fit;
}

// The first line read from fd; a terminal there is asked as a key is, never
// echoed. path: the key file's name, for the messages (none for a
// descriptor given by number, or standard input).
bool key_from_descriptor(int fd, const char* path, bool ask_twice, char* key, KeyProblem& problem) {
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    int error = flags < 0 || fstat(fd, &status) != 0 ? errno
                : (flags & O_ACCMODE) == O_WRONLY    ? EBADF
                : S_ISDIR(status.st_mode)            ? EISDIR
                                                     : 0;
    if (error != 0) {
        problem = {ErrorId::KeyUnreadable, error, std::to_string(fd)};
        return false;
    }
    if (isatty(fd) == 1) return key_from_named_terminal(fd, path, ask_twice, key, problem);
    LineReader reader;
    reader.fd = fd;
    // At most the field's size is read: a source without a line end
    // (/dev/zero) gives a key too long, not an endless read.
    bool whole = read_bounded_line(reader, key, typed_key_field_size);
    explicit_bzero(reader.buffer, sizeof reader.buffer);
    return fit_key(key, whole, problem);
}

bool key_from_file(const char* path, bool ask_twice, char* key, KeyProblem& problem) {
    bool standard = std::strcmp(path, standard_stream_name) == 0;
    int fd = standard ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        problem = {ErrorId::KeyFileUnopenable, errno, path};
        return false;
    }
    bool fit = key_from_descriptor(fd, standard ? nullptr : path, ask_twice, key, problem);
    if (!standard) close(fd);
    return fit;
}

// The variable's value as take_key_variable found it: one byte more than
// the longest key line, so that a longer one is seen to be.
struct TakenVariable {
    bool set = false;
    std::size_t size = 0;
    char value[typed_key_field_size + 2];
};

TakenVariable& taken_variable() {
    static SecretBuffer<TakenVariable> taken;
    return taken.get();
}

bool key_from_variable(const char* name, char* key, KeyProblem& problem) {
    TakenVariable& taken = taken_variable();
    if (!taken.set) take_key_variable(name);
    if (!taken.set) {
        problem = {ErrorId::KeyVariableUnset, 0, name};
        return false;
    }
    bool fit = key_from_bytes(taken.value, taken.size, key, problem);
    explicit_bzero(&taken, sizeof taken);
    return fit;
}

// Room for a line one byte longer than the longest key, so that a longer
// one is seen to be.
constexpr std::size_t typed_line_size = typed_key_field_size + 1;

// One key line asked on the terminal, into key; "no terminal" as a problem.
bool asked_key(const char* terminal, const char* prompt, char* key, KeyProblem& problem) {
    char line[typed_line_size];
    PromptResult asked = ask_hidden_line_on(terminal, prompt, line, sizeof line);
    bool fit = false;
    if (asked.no_terminal)
        problem = {ErrorId::NoTerminalForKey, asked.system_error, {}};
    else
        fit = key_from_bytes(line, asked.size, key, problem);
    explicit_bzero(line, sizeof line);
    return fit;
}

// One asking of the key on terminal (and of its repetition), into key.
bool key_asked_once(const char* terminal, bool ask_twice, char* key, KeyProblem& problem) {
    if (!asked_key(terminal, key_prompt, key, problem)) return false;
    if (!ask_twice) return true;
    char again[typed_key_field_size];
    KeyProblem second_problem;
    bool same = asked_key(terminal, key_again_prompt, again, second_problem) &&
                std::strcmp(key, again) == 0;
    explicit_bzero(again, sizeof again);
    if (!same) problem.id = ErrorId::KeysDiffer;
    return same;
}

// A key unfit or mistyped is asked again, as passwd and gpg do, this many
// times in all.
constexpr int key_tries = 3;

// The key asked on terminal. At the controlling terminal, where other kvt
// processes may ask at the same time, in this process's turn: from the
// first prompt to the echo given back after the last, no other kvt there
// asks; and a slip is asked again. A terminal named as the key's file is
// asked once.
bool key_from_terminal(const char* terminal, bool ask_twice, char* key, KeyProblem& problem) {
    if (std::strcmp(terminal, controlling_terminal) != 0)
        return key_asked_once(terminal, ask_twice, key, problem);
    TerminalTurn turn = take_terminal_turn();
    bool fit = false;
    for (int tried = 1; tried <= key_tries; ++tried) {
        problem = {};
        fit = key_asked_once(terminal, ask_twice, key, problem);
        if (fit || problem.id == ErrorId::NoTerminalForKey || tried == key_tries) break;
        explicit_bzero(key, typed_key_field_size);
        std::string notice =
            std::string("kvt: ") + command_message(*problem.id).text + "; try again\n";
        tell_terminal(notice.c_str());
    }
    end_terminal_turn(turn);
    return fit;
}

}  // namespace

void take_key_variable(const char* name) {
    TakenVariable& taken = taken_variable();
    std::size_t name_length = std::strlen(name);
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, name, name_length) != 0 || (*entry)[name_length] != '=') continue;
        char* value = *entry + name_length + 1;
        std::size_t size = std::strlen(value);
        if (!taken.set) {
            taken.set = true;
            taken.size = size < sizeof taken.value ? size : sizeof taken.value;
            std::memcpy(taken.value, value, taken.size);
        }
        explicit_bzero(value, size);
    }
    unsetenv(name);  // every entry of the name
}

bool key_from_bytes(const char* bytes, std::size_t size, char* key, KeyProblem& problem) {
    std::size_t kept = 0;
    bool whole = true;
    for (std::size_t at = 0; at < size; ++at) {
        unsigned char byte = static_cast<unsigned char>(bytes[at]);
        if (byte == end_of_input_mark || byte == '\n') break;
        if (byte == '\r' && at + 1 < size && bytes[at + 1] == '\n') break;
        if (byte == '\0') whole = false;
        if (kept + 1 < typed_key_field_size)
            key[kept++] = static_cast<char>(byte);
        else
            whole = false;
    }
    key[kept] = '\0';
    return fit_key(key, whole, problem);
}

bool key_shares_standard_input(const CommandLine& line) {
    struct stat standard, source;
    if (isatty(STDIN_FILENO) == 1 || fstat(STDIN_FILENO, &standard) != 0) return false;
    switch (line.key_source) {
    case KeySource::File:
        if (std::strcmp(line.key_file, standard_stream_name) == 0) return true;
        return stat(line.key_file, &source) == 0 && standard.st_dev == source.st_dev &&
               standard.st_ino == source.st_ino;
    case KeySource::Descriptor:
        return fstat(line.key_fd, &source) == 0 && standard.st_dev == source.st_dev &&
               standard.st_ino == source.st_ino;
    default: return false;
    }
}

KeyProblem read_command_key(const CommandLine& line, bool ask_twice, char* key) {
    KeyProblem problem;
    bool fit = false;
    switch (line.key_source) {
    case KeySource::File: fit = key_from_file(line.key_file, ask_twice, key, problem); break;
    case KeySource::Descriptor:
        fit = key_from_descriptor(line.key_fd, nullptr, ask_twice, key, problem);
        break;
    case KeySource::Environment: fit = key_from_variable(line.key_variable, key, problem); break;
    case KeySource::Terminal:
        fit = key_from_terminal(controlling_terminal, ask_twice, key, problem);
        break;
    }
    if (!fit) {
        explicit_bzero(key, typed_key_field_size);
        if (!problem.id) problem.id = ErrorId::KeyUnreadable;
    }
    // The key's reading, its checks and the two keys' comparison went
    // through the C library's string functions, in vector registers.
    clear_register_traces();
    return problem;
}
