#include "core/new_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_guards.h"
#include "core/output_policy.h"
#include "process/ending_cleanup.h"

namespace {

std::string folder_of(const std::string& name) {
    std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

// renameat2 with RENAME_NOREPLACE; where the file system has no such rename,
// a hard link, which refuses an existing name too, then the unlink of the
// temporary name (still_named when that failed: the output is in place, and
// the other name stays to be removed).
bool rename_without_replacing(const char* from, const char* to, bool& still_named) {
    still_named = false;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from, to) != 0) return false;
    still_named = unlink(from) != 0;
    return true;
}

}  // namespace

bool sync_folder_of(const std::string& name) {
    // The folder that holds the file's own name, past any symbolic link.
    char real[PATH_MAX];
    std::string folder = folder_of(realpath(name.c_str(), real) ? std::string(real) : name);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

MaybeFault create_new_output(const char* name, NewOutput& output, int& fd) {
    output.name = name;
    std::string pattern = folder_of(output.name) + "/.kvt-XXXXXX";
    // No signal between the file's creation and the handler's knowing its
    // name, which would leave the file behind.
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    // mkostemp opens with O_EXCL and mode 0600: no one else's file, and no
    // one else reads it while it is written.
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    int create_error = errno;
    bool registered = fd >= 0 && set_ending_unlink(pattern.c_str());
    if (fd >= 0 && !registered) {
        unlink(pattern.c_str());
        close(fd);
        fd = -1;
        create_error = ENAMETOOLONG;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return Fault{ErrorId::CannotCreateOutput, create_error};
    output.temporary_name = pattern;
    return {};
}

MaybeFault give_new_output_its_mode(int fd, mode_t mode) {
    if (fchmod(fd, mode) != 0) return Fault{ErrorId::CannotCreateOutput, errno};
    return {};
}

MaybeFault commit_new_output(NewOutput& output, int fd, bool replace, struct stat& synced) {
    // Nothing may have written to it since its sync: the change time, which
    // no one can set back, included. The rename moves the change time
    // itself, so the state after it is taken at once and becomes the one the
    // wipe compares with.
    struct stat before;
    if (fstat(fd, &before) != 0) return Fault{ErrorId::OutputRemoved, errno};
    if (before.st_size != synced.st_size || !same_time(before.st_mtim, synced.st_mtim) ||
        !same_time(before.st_ctim, synced.st_ctim))
        return Fault{ErrorId::OutputChanged};
    // Replaced, another run's output would take with it what that run wrote,
    // and perhaps the only copy of an input it is wiping.
    struct stat existing;
    if (replace && stat(output.name.c_str(), &existing) == 0) {
        OutputRules rules;
        rules.name = output.name.c_str();
        rules.existing_replaced = true;
        rules.terminal_allowed = true;
        if (output_refusal(existing, rules) == ErrorId::OutputInUse)
            return Fault{ErrorId::OutputInUse};
    }
    // No signal between the rename and forgetting the temporary name, so
    // that the handler never removes the output under its own name.
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    const char* from = output.temporary_name.c_str();
    bool still_named = false;
    bool renamed = replace ? std::rename(from, output.name.c_str()) == 0
                           : rename_without_replacing(from, output.name.c_str(), still_named);
    int rename_error = errno;
    if (renamed && !still_named) {
        clear_ending_unlink();
        output.temporary_name.clear();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!renamed && rename_error == EEXIST) return Fault{ErrorId::OutputExists};
    if (!renamed) return Fault{ErrorId::CannotCreateOutput, rename_error};
    struct stat after;
    if (fstat(fd, &after) != 0) return Fault{ErrorId::OutputRemoved, errno};
    if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim))
        return Fault{ErrorId::OutputChanged};
    synced = after;
    if (!sync_folder_of(output.name)) return Fault{ErrorId::OutputNotOnDisk, errno};
    return {};
}

void discard_new_output(NewOutput& output) {
    if (output.temporary_name.empty()) return;
    unlink(output.temporary_name.c_str());
    output.temporary_name.clear();
    clear_ending_unlink();
}
