/*
 * Sorts a file's status by type and holds it against a run's rules in a fixed order, returning the
 * first reason met. Identity with the run's other files comes before locks, and locks before plain
 * existence, so a busy file is not reported as merely existing. A null input or key file, or a
 * count of 0, skips its check.
 */
#include "core/output_policy.h"

#include <unistd.h>

#include "core/file_guards.h"

bool is_stream_device(const struct stat& file) {
    return S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode) ||
           S_ISSOCK(file.st_mode);
}

namespace {

bool is_terminal(const struct stat& file, int fd) {
    if (!S_ISCHR(file.st_mode)) return false;
    // isatty needs an open descriptor, so with fd -1 a character device does not count as a
    // terminal.
    return fd >= 0 && isatty(fd) == 1;
}

}  // namespace

std::optional<ErrorId> output_refusal(const struct stat& output, const OutputRules& rules) {
    // Replaced or written into, the input would lose its name or its bytes.
    if (rules.input && same_file(output, *rules.input) &&
        (S_ISREG(output.st_mode) || rules.fd >= 0))
        return ErrorId::OutputIsInput;
    if (rules.key_file && same_file(output, *rules.key_file)) return ErrorId::OutputIsKeyFile;
    for (std::size_t i = 0; i < rules.other_input_count; ++i)
        if (same_file(output, rules.other_inputs[i])) return ErrorId::OutputIsAnotherInput;
    if (!rules.standard_output && is_standard_stream_file(output))
        return ErrorId::OutputIsStandardFile;
    if (S_ISREG(output.st_mode) && !rules.standard_output) {
        if (write_locked_by_another_program(rules.name, rules.fd))
            return ErrorId::OutputLockedElsewhere;
        // Asked through the descriptor when one is open, else by name; with neither, this check is
        // skipped.
        if (rules.fd >= 0 ? lock_held_by_another_run(rules.fd, output)
                          : rules.name && locked_by_another_run(rules.name))
            return ErrorId::OutputInUse;
        if (!rules.existing_replaced) return ErrorId::OutputExists;
    }
    if (!rules.terminal_allowed && is_terminal(output, rules.fd)) return ErrorId::OutputIsTerminal;
    return std::nullopt;
}
