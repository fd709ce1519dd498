#include "core/new_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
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

std::string base_of(const std::string& name) {
    std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name no one can guess, for a temporary file or a private link.
std::string temporary_name() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(seed >>= 3);
    }
    std::string name = ".kvt-";
    for (unsigned char byte : random) name.push_back(letters[byte % (sizeof letters - 1)]);
    return name;
}

std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed file is given a name through /proc/self/fd (AT_EMPTY_PATH
// would need CAP_DAC_READ_SEARCH): without /proc it could never be named.
bool can_be_linked(int fd) {
    struct stat by_path, by_fd;
    return stat(descriptor_path(fd).c_str(), &by_path) == 0 && fstat(fd, &by_fd) == 0 &&
           same_file(by_path, by_fd);
}

bool link_unnamed(int fd, int folder, const std::string& name) {
    return linkat(AT_FDCWD, descriptor_path(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) ==
           0;
}

// A named temporary file, where the file system refuses unnamed ones: made
// with O_EXCL (no one else's file), mode 0600, and known to the ending
// handler before any signal can come between.
int create_named_temporary(NewOutput& output, int& create_error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name();
        sigset_t all, previous;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous);
        int fd = openat(output.folder, name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        create_error = errno;
        if (fd >= 0 && !set_ending_unlink(name.c_str(), output.folder)) {
            unlinkat(output.folder, name.c_str(), 0);
            close(fd);
            fd = -1;
            create_error = ENAMETOOLONG;
        }
        if (fd >= 0) output.temporary_name = name;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (fd >= 0 || create_error != EEXIST) return fd;
    }
    return -1;
}

// renameat2 with RENAME_NOREPLACE; where the file system has no such rename,
// a hard link, which refuses an existing name too, then the unlink of the
// temporary name (still_named when that failed: the output is in place, and
// the other name stays to be removed).
bool rename_without_replacing(int folder, const char* from, const char* to, bool& still_named) {
    still_named = false;
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (linkat(folder, from, folder, to, 0) != 0) return false;
    still_named = unlinkat(folder, from, 0) != 0;
    return true;
}

// An unnamed file over an existing name: linked to a private name first
// (known to the ending handler), then renamed over.
bool link_and_rename_over(NewOutput& output, int fd) {
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name();
        if (link_unnamed(fd, output.folder, name)) break;
        if (errno != EEXIST) return false;
        name.clear();
    }
    if (name.empty()) return false;
    if (!set_ending_unlink(name.c_str(), output.folder)) {
        unlinkat(output.folder, name.c_str(), 0);
        errno = ENAMETOOLONG;
        return false;
    }
    output.temporary_name = name;
    return renameat(output.folder, name.c_str(), output.folder, output.base.c_str()) == 0;
}

// Gives the new file its name (signals blocked by the caller).
bool give_name(NewOutput& output, int fd, bool replace, bool& still_named) {
    still_named = false;
    if (output.unnamed) {
        if (replace) return link_and_rename_over(output, fd);
        return link_unnamed(fd, output.folder, output.base);
    }
    const char* from = output.temporary_name.c_str();
    if (replace) return renameat(output.folder, from, output.folder, output.base.c_str()) == 0;
    return rename_without_replacing(output.folder, from, output.base.c_str(), still_named);
}

// Owner and group as wanted, where the process may set them; the group's
// bits go when the group could not be given (they would grant them to the
// process's own group instead).
mode_t give_owner(int fd, uid_t owner, gid_t group, mode_t mode) {
    struct stat now;
    if (fstat(fd, &now) != 0) return mode & ~static_cast<mode_t>(0077);
    if (now.st_uid != owner || now.st_gid != group) {
        // Only the group, where the owner cannot be given (not root): what
        // the checks below find is what counts.
        if (fchown(fd, owner, group) != 0 && fchown(fd, static_cast<uid_t>(-1), group) != 0)
            errno = 0;
        if (fstat(fd, &now) != 0) return mode & ~static_cast<mode_t>(0077);
    }
    if (now.st_gid != group) mode &= ~static_cast<mode_t>(0070);
    return mode;
}

MaybeFault give_look(int fd, const NewFileLook& look, const struct stat* replaced) {
    mode_t mode = look.mode & 0777;
    const struct stat* owner = nullptr;
    if (look.input) {
        mode_t input_bits = look.input->st_mode & 0777;
        mode = look.as_input ? input_bits : (mode & input_bits);
        if (look.as_input) owner = look.input;
    }
    if (replaced) {
        mode &= replaced->st_mode & 0777;
        owner = replaced;
    }
    if (owner) mode = give_owner(fd, owner->st_uid, owner->st_gid, mode);
    if (fchmod(fd, mode) != 0) return Fault{ErrorId::CannotCreateOutput, errno};
    if (look.input && look.as_input) {
        const struct timespec times[2] = {look.input->st_atim, look.input->st_mtim};
        futimens(fd, times);  // the times are a courtesy: a failure loses nothing
    }
    return {};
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
    fd = -1;
    output.name = name;
    output.base = base_of(output.name);
    if (output.base.empty() || output.base == "." || output.base == "..")
        return Fault{ErrorId::CannotCreateOutput, EISDIR};
    output.folder = open(folder_of(output.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output.folder < 0) return Fault{ErrorId::CannotCreateOutput, errno};
    // Mode 0600 while it is written: no one else reads it. Open for reading
    // too, so that the output can be read back before a wipe.
    fd = openat(output.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    int create_error = errno;
    if (fd >= 0 && can_be_linked(fd)) {
        output.unnamed = true;
        return {};
    }
    if (fd >= 0) close(fd);
    // Only where unnamed files are refused (the file system, or an older
    // kernel) or cannot be named: any other reason is the folder's own.
    if (fd >= 0 || create_error == EOPNOTSUPP || create_error == EISDIR || create_error == EINVAL ||
        create_error == ENOENT)
        fd = create_named_temporary(output, create_error);
    if (fd < 0) {
        discard_new_output(output);
        return Fault{ErrorId::CannotCreateOutput, create_error};
    }
    return {};
}

MaybeFault commit_new_output(NewOutput& output, int fd, bool replace, struct stat& synced,
                             const NewFileLook& look) {
    // Nothing may have written to it since its sync: the change time, which
    // no one can set back, included. The link or rename moves the change
    // time itself, so the state after it is taken at once.
    struct stat before;
    if (fstat(fd, &before) != 0) return Fault{ErrorId::OutputRemoved, errno};
    if (before.st_size != synced.st_size || !same_time(before.st_mtim, synced.st_mtim) ||
        !same_time(before.st_ctim, synced.st_ctim))
        return Fault{ErrorId::OutputChanged};
    // Replaced, another run's output would take with it what that run wrote,
    // and perhaps the only copy of an input it is wiping.
    struct stat existing;
    bool replacing = replace && fstatat(output.folder, output.base.c_str(), &existing, 0) == 0;
    if (replacing) {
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
    bool still_named = false;
    bool named = give_name(output, fd, replace, still_named);
    int name_error = errno;
    if (named) output.unnamed = false;
    if (named && !still_named) {
        if (!output.temporary_name.empty()) clear_ending_unlink();
        output.temporary_name.clear();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!named && name_error == EEXIST) return Fault{ErrorId::OutputExists};
    if (!named) return Fault{ErrorId::CannotCreateOutput, name_error};
    struct stat after;
    if (fstat(fd, &after) != 0) return Fault{ErrorId::OutputRemoved, errno};
    if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim))
        return Fault{ErrorId::OutputChanged};
    // The final mode only once the name is given: until then no one else
    // could read the file.
    bool replaced_regular = replacing && S_ISREG(existing.st_mode);
    if (MaybeFault fault = give_look(fd, look, replaced_regular ? &existing : nullptr))
        return fault;
    if (fstat(fd, &synced) != 0) return Fault{ErrorId::OutputRemoved, errno};
    // Renamed away (another file perhaps put in its place) since the name was
    // given: the change time taken just now includes that rename, so only
    // the name itself shows it. Any rename from here on moves the change
    // time that the checks before the wipe compare.
    struct stat under_name;
    if (fstatat(output.folder, output.base.c_str(), &under_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(under_name, synced))
        return Fault{ErrorId::OutputRemoved};
    if (fsync(output.folder) != 0) return Fault{ErrorId::OutputNotOnDisk, errno};
    return {};
}

void discard_new_output(NewOutput& output) {
    if (!output.temporary_name.empty()) {
        unlinkat(output.folder, output.temporary_name.c_str(), 0);
        output.temporary_name.clear();
        clear_ending_unlink();
    }
    if (output.folder >= 0) close(output.folder);
    output.folder = -1;
}
