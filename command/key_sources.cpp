#include "command/key_sources.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#include "cipher/running_key.h"
#include "console/key_prompt.h"
#include "console/line_reader.h"
#include "process/secret_buffer.h"

namespace {

constexpr char key_prompt[] = "Key: ";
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

bool key_from_terminal(bool ask_twice, char* key, KeyProblem& problem);

// The first line read from fd; a terminal there is asked as a key is, never
// echoed.
bool key_from_descriptor(int fd, bool ask_twice, char* key, KeyProblem& problem) {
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
    if (isatty(fd) == 1) return key_from_terminal(ask_twice, key, problem);
    LineReader reader;
    reader.fd = fd;
    bool whole = read_line(reader, key, typed_key_field_size);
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
    bool fit = key_from_descriptor(fd, ask_twice, key, problem);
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
bool asked_key(const char* prompt, char* key, KeyProblem& problem) {
    char line[typed_line_size];
    PromptResult asked = ask_hidden_line(prompt, line, sizeof line);
    bool fit = false;
    if (asked.no_terminal)
        problem = {ErrorId::NoTerminalForKey, asked.system_error, {}};
    else
        fit = key_from_bytes(line, asked.size, key, problem);
    explicit_bzero(line, sizeof line);
    return fit;
}

bool key_from_terminal(bool ask_twice, char* key, KeyProblem& problem) {
    if (!asked_key(key_prompt, key, problem)) return false;
    if (!ask_twice) return true;
    char again[typed_key_field_size];
    KeyProblem second_problem;
    bool same = asked_key(key_again_prompt, again, second_problem) && std::strcmp(key, again) == 0;
    explicit_bzero(again, sizeof again);
    if (!same) problem.id = ErrorId::KeysDiffer;
    return same;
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
        fit = key_from_descriptor(line.key_fd, ask_twice, key, problem);
        break;
    case KeySource::Environment: fit = key_from_variable(line.key_variable, key, problem); break;
    case KeySource::Terminal: fit = key_from_terminal(ask_twice, key, problem); break;
    }
    if (!fit) {
        explicit_bzero(key, typed_key_field_size);
        if (!problem.id) problem.id = ErrorId::KeyUnreadable;
    }
    return problem;
}
