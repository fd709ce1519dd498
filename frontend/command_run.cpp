/*
 * Runs kvt from its options: parses them, plans one job per input, reads the key once and then
 * encrypts or decrypts the files in turn. A job opens its input and output, runs the cipher,
 * checks the result, puts a new output under its name and, if asked, wipes the input. This order
 * matters: the input is not touched before its output is checked and in place. A failure ends its
 * own job, not those after it, and the largest status becomes the exit status.
 */
#include "frontend/command_run.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cipher/file_run.h"
#include "cipher/wide_math.h"  // done * 100 needs more than 64 bits
#include "console/console.h"
#include "console/secrets.h"
#include "frontend/command_key.h"
#include "frontend/command_line.h"
#include "frontend/command_messages.h"
#include "frontend/new_output.h"
#include "frontend/output_check.h"
#include "frontend/run.h"
#include "frontend/run_display.h"
#include "frontend/wipe.h"
#include "kvt_version.h"

namespace {

// The limits and exit statuses told here are also written into run_command_line and the message
// table, so a change to either must be made in both.
constexpr char help_text[] =
    "Usage: kvt\n"
    "  or:  kvt (-e | -d) [OPTION]... [-o OUTPUT] [--] [INPUT]\n"
    "  or:  kvt (-e | -d) [OPTION]... -S SUFFIX [--] INPUT...\n"
    "  or:  kvt -h | --help          kvt -V | --version\n"
    "Encrypts one file into another, or decrypts it back, with a byte-wise stream\n"
    "cipher keyed by a key you type, and can then overwrite and delete the input.\n"
    "\n"
    "With no argument, kvt asks six questions on an 80 x 25 text screen: the input\n"
    "file name, the output file name, the mode (1 encrypt, 2 decrypt), the buffer\n"
    "size (0 for 55000), whether to delete the input (0 or empty: delete, 1: keep)\n"
    "and the key. The answers can also come from a file or a pipe, one per line:\n"
    "\n"
    "  printf 'in\\nout\\n1\\n0\\n1\\nmy key\\n' | kvt\n"
    "\n"
    "With options, kvt reads INPUT (standard input when there is none, or for -)\n"
    "and writes OUTPUT (standard output for -, and when the data comes from\n"
    "standard input without -o). A new OUTPUT file appears only once it is whole.\n"
    "\n"
    "  -e, --encrypt          encrypt\n"
    "  -d, --decrypt          decrypt; one of -e and -d is required\n"
    "  -o, --output=FILE      the output of the one INPUT\n"
    "  -S, --suffix=SUFFIX    for one or more INPUT files: encryption writes\n"
    "                         INPUT+SUFFIX, decryption takes INPUTs that end in\n"
    "                         SUFFIX and writes the name without it\n"
    "  -k, --key-file=FILE    the key is FILE's first line (-: standard input)\n"
    "      --key-fd=N         the key is the first line read from descriptor N\n"
    "      --key-env=VAR      the key is VAR's value; VAR is removed once read\n"
    "                         (without these, the key is asked on the terminal,\n"
    "                         twice when encrypting or with --wipe)\n"
    "  -b, --buffer-size=N    bytes read at a time, 1 to 55000 (0: 55000)\n"
    "      --wipe             once the output is whole and on storage, overwrite\n"
    "                         the INPUT file with 0xFF and delete it\n"
    "  -f, --force            replace an existing OUTPUT; allow a terminal as output\n"
    "  -q, --quiet            no progress and no notices\n"
    "  -v, --verbose          a line for each file on standard error\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and the licence and exit\n"
    "\n"
    "Exit status: 0 when everything asked was done; otherwise the largest of\n"
    "1 (an input), 2 (an output), 4 (the buffer size), 6 (the key), 7 (a write),\n"
    "8 (an incomplete output, or an input --wipe did not delete), 64 (usage).\n"
    "The manual page kvt(1) describes it in full: man kvt, or man -l man/kvt.1\n"
    "in the source tree.\n";

// KVT_VERSION is a string literal, so the text is made whole at compile time.
constexpr char version_text[] = "kvt " KVT_VERSION "\nLicense: MIT\n";

constexpr char try_help[] = "Try 'kvt --help'.";

// Both go to standard output, as the conventions of command-line tools have
// it; a text that could not be written gives status 1.
int print_and_end(const char* text) {
    std::fputs(text, stdout);
    // The flush brings out a failed write, such as one to a full disk, while the status can still
    // report it.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The names as used for opening. They may hold control characters, so messages pass them through
// display_name or shown first.
struct Job {
    std::string input;   // standard_stream_name for standard input
    std::string output;  // standard_stream_name for standard output
};

bool is_standard(const std::string& name) {
    return name == standard_stream_name;
}

// A name as a message shows it: its control characters as '?', so that a
// message is one line and cannot move a terminal's cursor.
std::string shown(const std::string& name) {
    return name_for_terminal(name.c_str());
}

std::string display_name(const std::string& name, Concerns concerns) {
    // The same name stands for both standard streams, so concerns has to tell which one is meant.
    if (is_standard(name))
        return concerns == Concerns::Input ? "standard input" : "standard output";
    return shown(name);
}

// "kvt: NAME: text[: reason]", one line on standard error.
void say(const std::string& name, std::string_view text, int system_error = 0) {
    // Expects a name already fit for a terminal. An empty one drops the "NAME: " part, for
    // messages about the command as a whole, and a system_error of 0 adds no reason.
    std::string message = "kvt: ";
    if (!name.empty()) message += name + ": ";
    message += text;
    if (system_error != 0) message += std::string(": ") + std::strerror(system_error);
    message += '\n';
    std::fputs(message.c_str(), stderr);
}

// The percentage line on standard error, rewritten in place.
struct StderrProgress {
    std::string label;  // "kvt: NAME: "
    std::int64_t last_percent = 0;
    // The run gets a pointer to this count through OnByte, so it can be compared without a call.
    std::uint64_t next_count = 0;
    // Whether a line may stand unfinished on the terminal.
    bool shown = false;
};

// Of a length that cannot be measured, the count alone, every MiB.
constexpr std::uint64_t unmeasured_step = 1 << 20;

void show_stderr_progress(void* context, std::uint64_t done, std::uint64_t total) {
    auto& progress = *static_cast<StderrProgress*>(context);
    if (done < progress.next_count) return;
    if (total == unmeasured_length) {
        std::fprintf(stderr, "\r%s%" PRIu64 " bytes", progress.label.c_str(), done);
        // With no total there is no percentage: a draw at byte 1 is followed by the next at byte
        // 1048577.
        progress.next_count = done + unmeasured_step;
    } else {
        // In 64 bits, done * 100 would overflow from 184467440737095517 bytes on.
        std::int64_t percent = static_cast<std::int64_t>(static_cast<u128>(done) * 100 / total);
        if (percent > progress.last_percent) {
            std::fprintf(stderr, "\r%s%" PRId64 "%%  %" PRIu64 " bytes", progress.label.c_str(),
                         percent, done);
            progress.last_percent = percent;
        }
        // Moved on even if nothing was printed, so the counts up to the next whole percent return
        // at the top.
        progress.next_count = next_percent_count(progress.last_percent, total);
    }
    std::fflush(stderr);
    progress.shown = true;
}

void end_stderr_progress(StderrProgress& progress) {
    // Ends the rewritten line, so that the next message starts on a row of its own.
    if (progress.shown) std::fputs("\n", stderr);
    progress.shown = false;
}

// What the jobs of one command share. It refers to the command line and the key without owning
// them, so both must outlive it.
struct Face {
    const CommandLine& line;
    char* key;             // a registered secret, read once for every file
    mode_t new_file_mode;  // 0666 less the umask
    bool progress_shown;   // standard error is a terminal, and not -q
};

OnByte progress_callback(const Face& face, StderrProgress& progress, const std::string& what,
                         const std::string& name) {
    // An empty OnByte means no progress is shown.
    if (!face.progress_shown) return {};
    // Gives, for instance, "kvt: notes.txt: encrypting ", after which the percentage is printed.
    // The OnByte returned points into progress, which must therefore outlive the run.
    progress.label = "kvt: " + name + ": " + what + " ";
    return {show_stderr_progress, &progress, &progress.next_count};
}

// A failure of one file: told, the file's streams closed, a temporary
// output removed, and its status given.
int fail(const Job& job, RunFiles& files, NewOutput& new_output, const Fault& fault, int status = 0,
         const std::string& consequence = {}) {
    const CommandMessage& message = command_message(fault.id);
    const std::string& name = message.concerns == Concerns::Input ? job.input : job.output;
    std::string text = message.text;
    // The reason is added here rather than by say, so that the consequence comes after it: first
    // what failed, then why, then what that means for the file.
    if (fault.system_error != 0) text += std::string(": ") + std::strerror(fault.system_error);
    say(display_name(name, message.concerns), text + consequence);
    close_files(files);
    discard_new_output(new_output);
    // A status given by the caller replaces the table's; 0 means that none was given.
    return status != 0 ? status : message.exit_status;
}

OpenRules open_rules(const Face& face) {
    const CommandLine& line = face.line;
    // The key can come from standard input in three ways: as key file "-", as descriptor 0, or by
    // a source that key_shares_standard_input recognizes.
    bool key_from_standard_input =
        (line.key_source == KeySource::File &&
         std::strcmp(line.key_file, standard_stream_name) == 0) ||
        (line.key_source == KeySource::Descriptor && line.key_fd == STDIN_FILENO) ||
        key_shares_standard_input(line);
    return {key_from_standard_input, face.line.wipe};
}

// Opens the job's input, from standard input or by name.
MaybeFault open_job_input(const Face& face, const Job& job, RunFiles& files) {
    if (!is_standard(job.input)) return open_input({job.input.c_str()}, files, open_rules(face));
    // Works on a duplicate, so closing the stream later leaves descriptor 0 itself open. The fstat
    // fills input_status, which open_job_output compares with the output.
    int fd = dup(STDIN_FILENO);
    if (fd < 0 || fstat(fd, &files.input_status) != 0 || !(files.input_stream = fdopen(fd, "rb"))) {
        // Saved before close, which may change errno.
        int error = errno;
        if (fd >= 0) close(fd);
        return Fault{ErrorId::CannotOpenInput, error};
    }
    return {};
}

bool is_stream_device(const struct stat& status) {
    return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ||
           S_ISSOCK(status.st_mode);
}

// Opens the job's output: standard output and FIFOs and devices are written
// directly (direct is set); a file is written as a new temporary file.
MaybeFault open_job_output(const Face& face, const Job& job, RunFiles& files, NewOutput& new_output,
                           bool& direct) {
    // Holds for standard output, FIFOs and devices; it turns false further down, just before a
    // temporary file is made.
    direct = true;
    if (is_standard(job.output)) {
        struct stat status;
        if (fstat(STDOUT_FILENO, &status) != 0) return Fault{ErrorId::CannotCreateOutput, errno};
        // Refused for a regular file alone: one terminal may well be both standard input and
        // standard output.
        if (same_file(status, files.input_status) && S_ISREG(status.st_mode))
            return Fault{ErrorId::OutputIsInput};
        int fd = dup(STDOUT_FILENO);
        if (fd < 0 || !(files.output_stream = fdopen(fd, "wb"))) {
            int error = errno;
            if (fd >= 0) close(fd);
            return Fault{ErrorId::CannotCreateOutput, error};
        }
        // Without a buffer a failed write shows at the write itself, not at a later flush. The
        // call must come before the first output on the stream.
        std::setvbuf(files.output_stream, nullptr, _IONBF, 0);
        return {};
    }
    struct stat existing;
    bool exists = stat(job.output.c_str(), &existing) == 0;
    // The stat succeeded and left no error to report, so the reason is supplied here.
    if (exists && S_ISDIR(existing.st_mode)) return Fault{ErrorId::CannotCreateOutput, EISDIR};
    if (exists && is_stream_device(existing)) {
        // Neither creates nor truncates anything. O_NOCTTY keeps a terminal opened here from
        // becoming the controlling terminal of the process.
        int fd = open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return Fault{ErrorId::CannotCreateOutput, errno};
        if (!face.line.force && isatty(fd) == 1) {
            close(fd);
            return Fault{ErrorId::OutputIsTerminal};
        }
        return take_output(fd, files, open_rules(face));
    }
    // Replaced by the rename, the input would lose its name; a standard
    // stream's file (through /dev/stdout, say) would lose the name the system
    // gives it; another run's output would lose what that run wrote.
    if (exists && same_file(existing, files.input_status)) return Fault{ErrorId::OutputIsInput};
    if (exists && is_standard_stream_file(existing)) return Fault{ErrorId::OutputIsStandardFile};
    if (exists && locked_by_another_run(job.output.c_str())) return Fault{ErrorId::OutputInUse};
    // Comes last because -f lifts this refusal and none of those above it.
    if (exists && !face.line.force) return Fault{ErrorId::OutputExists};
    direct = false;
    int fd = -1;
    // new_output records the temporary file, which fail removes if a later step goes wrong and
    // commit_new_output puts in place if none does.
    if (MaybeFault fault = create_new_output(job.output.c_str(), new_output, fd)) return fault;
    return take_output(fd, files, open_rules(face));
}

// Kept means that the wipe did not take place; the results under default are wipes that were begun
// or tried and did not delete the file.
const char* fate_word(WipeResult result) {
    switch (result) {
    case WipeResult::Deleted: return "wiped and deleted";
    case WipeResult::Kept: return "kept";
    default: return "not deleted";
    }
}

// The wipe of a job's input, once its output is whole and in place.
int wipe_job_input(const Face& face, const Job& job, Run& run, const OutputVerdict& verdict,
                   bool direct, WipeResult& result) {
    // Set first, so the early return below reports the input as kept.
    result = WipeResult::Kept;
    // After a direct write there is no finished file under a name to rely on, and an input that is
    // no regular file cannot be overwritten in place, so the wipe is declined and status 8 tells
    // it.
    if (direct || !verdict.regular || !S_ISREG(run.files.input_status.st_mode)) {
        say(shown(job.input), "kept: only a regular file written to a regular output is wiped");
        close_files(run.files);
        return 8;
    }
    StderrProgress progress;
    // Prepared before the wipe, for a signal that cuts it short.
    static std::string cut_short;
    // The leading newline ends a progress line that may still be open. The string is static, so
    // its text is still there whenever the notice is written; assigning it anew can move that
    // text, so a notice from an earlier job must have been cleared by now.
    cut_short = "\nkvt: " + shown(job.input) +
                ": the wipe was cut short; the input is partly overwritten and not deleted\n";
    WipeWatch watch;
    watch.on_byte = progress_callback(face, progress, "wiping", shown(job.input));
    watch.starting = [](void*) { set_ending_notice_on_error_stream(cut_short.c_str()); };
    watch.finishing = [](void*) { clear_ending_notice(); };
    WipeOutcome fate = wipe_input(job.input.c_str(), false, run.counters, run.files, watch);
    // Repeated for a wipe that ended without reaching the finishing callback; otherwise a later
    // signal would print a false notice.
    clear_ending_notice();
    end_stderr_progress(progress);
    result = fate.result;
    if (fate.result == WipeResult::Deleted) return 0;
    if (fate.result == WipeResult::Kept) return 8;
    // A file that could not be opened has its own message. For the other results the cause
    // decides, and an empty one is told as a failed write.
    ErrorId cause = fate.result == WipeResult::NotOpened
                        ? ErrorId::WipeOpenFailed
                        : fate.cause.value_or(ErrorId::WipeWriteFailed);
    const CommandMessage& message = command_message(cause);
    // The cause may lie with the output, and the line then opens with the output's name. The words
    // added below therefore name the input: "kvt: out: removed since it was written; in is not
    // deleted".
    const std::string& name = message.concerns == Concerns::Input ? job.input : job.output;
    // CannotDelete and WipeWriteFailed already tell the input's state in their own text, so no
    // further words are added for them.
    std::string text = message.text;
    if (fate.system_error != 0) text += std::string(": ") + std::strerror(fate.system_error);
    // Past the first byte, the input's content is gone from it: only the
    // output holds it, if the output is what it was.
    if (fate.result == WipeResult::NameStayed && cause != ErrorId::CannotDelete)
        text += "; " + shown(job.input) + " is overwritten, but its name is kept";
    else if (fate.result != WipeResult::WriteFailed && cause != ErrorId::CannotDelete)
        text += "; " + shown(job.input) + " is not deleted";
    say(shown(name), text);
    return 8;
}

// Carries one job from opening to wipe and returns its status. Each early return goes through
// fail, which closes the streams and removes the temporary output. deleted is written near the
// end, so the caller must set it to false beforehand.
int run_job_in(const Face& face, const Job& job, Run& run, bool& deleted) {
    NewOutput new_output;
    bool direct = true;
    // The input comes first: the output's checks need its status, and an input that cannot be
    // opened leaves the output untouched.
    if (MaybeFault fault = open_job_input(face, job, run.files))
        return fail(job, run.files, new_output, *fault);
    if (MaybeFault fault = open_job_output(face, job, run.files, new_output, direct))
        return fail(job, run.files, new_output, *fault);

    // The key is taken as text up to its first null byte. made is a second copy of the working key
    // outside the registered record, so it is erased at once, with a call that the compiler may
    // not drop as it may a plain memset.
    RunningKey made = make_running_key(std::string_view(face.key, std::strlen(face.key)));
    run.running_key = made;
    explicit_bzero(&made, sizeof made);
    run.counters = prepare_run(run.running_key, run.files.input_stream);
    StderrProgress progress;
    CipherMode mode = *face.line.mode;
    OnByte on_byte =
        progress_callback(face, progress, mode == CipherMode::Encrypt ? "encrypting" : "decrypting",
                          display_name(job.input, Concerns::Input));
    RunOutcome outcome = run_file(run.running_key, run.counters, mode, face.line.buffer_size,
                                  run.files.input_stream, run.files.output_stream, on_byte);
    // Saved right after the run, before ending the progress line can change errno.
    int run_error = errno;
    end_stderr_progress(progress);
    // The number of updates is taken out before the working key is erased, since the verbose
    // report still needs it.
    run.key_facts = {0, run.running_key.updates};
    explicit_bzero(&run.running_key, sizeof run.running_key);
    if (outcome == RunOutcome::WriteFailed)
        return fail(job, run.files, new_output, {ErrorId::OutputWriteFailed, run_error});

    // The mode is set while the file is still temporary, so the output already has it when it gets
    // its name.
    if (!direct) {
        if (MaybeFault fault =
                give_new_output_its_mode(fileno(run.files.output_stream), face.new_file_mode))
            return fail(job, run.files, new_output, *fault);
    }
    OutputVerdict verdict =
        check_output(run.files, run.counters, outcome == RunOutcome::ReadFailed, !direct);
    if (verdict.doubt) {
        // What went out directly is out, and incomplete; a new file is not
        // put in place.
        int status = direct ? 8 : 0;
        // run_error belongs to the run's own read, so it is passed on for InputReadFailed alone. A
        // status of 0 leaves the choice to the table: a failed read gives 1 for a new file, but 8
        // when part of the output has already gone out.
        return fail(job, run.files, new_output,
                    {*verdict.doubt, *verdict.doubt == ErrorId::InputReadFailed ? run_error : 0},
                    status,
                    direct ? "; " + display_name(job.output, Concerns::Output) + " is incomplete"
                           : "; " + display_name(job.output, Concerns::Output) + " not written");
    }
    if (!direct) {
        // The name may have been taken since open_job_output looked, so the commit is told again
        // whether replacing is allowed. The streams stay open past it, for the wipe.
        MaybeFault fault = commit_new_output(new_output, fileno(run.files.output_stream),
                                             face.line.force, run.files.output_status);
        if (fault) return fail(job, run.files, new_output, *fault);
        discard_new_output(new_output);  // a second name a failed unlink left
    }
    int status = 0;
    WipeResult fate = WipeResult::Kept;
    if (face.line.wipe)
        status = wipe_job_input(face, job, run, verdict, direct, fate);
    else
        close_files(run.files);
    // True for a completed deletion alone; run_job turns anything else into status 8 when a wipe
    // was asked.
    deleted = fate == WipeResult::Deleted;
    if (face.line.verbose) {
        // Large enough: two counts of at most 20 digits and the longest fate word come to 88
        // characters.
        char report[160];
        std::snprintf(report, sizeof report,
                      "%" PRIu64 " bytes, %" PRIu64 " keys generated, input %s",
                      run.counters.bytes_processed, run.key_facts.updates, fate_word(fate));
        // The pair stands where a single name usually does, which gives "kvt: in -> out: 5 bytes,
        // ...".
        say(display_name(job.input, Concerns::Input) + " -> " +
                display_name(job.output, Concerns::Output),
            report);
    }
    return status;
}

// Each file is a run of its own, from a fresh record whose working key is a
// secret for as long as the run lasts.
int run_job(const Face& face, const Job& job) {
    // Static, so the registered address stays valid for as long as the process runs. The
    // assignment below clears what the previous job left in it.
    static Run run;
    run = Run{};
    // Registered before run_job_in puts the working key there, and forgotten after it has
    // returned, so the key is covered for its whole life.
    register_secret(&run.running_key, sizeof run.running_key);
    bool deleted = false;
    int status = run_job_in(face, job, run, deleted);
    forget_secret(&run.running_key);
    // A deletion asked and not done, for whatever reason, is told by 8.
    return face.line.wipe && !deleted ? std::max(status, 8) : status;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size is compared first, since the subtraction would wrap round for a text shorter than
    // the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_another_input(const struct stat& output, const std::vector<Job>& jobs, const Job& job) {
    // Compares files by identity, not by name, so another path or a link to the same file is found
    // too. A job is told from the others by its address, so job must be an element of jobs and not
    // a copy.
    for (const Job& other : jobs) {
        struct stat input;
        if (&other != &job && !is_standard(other.input) && stat(other.input.c_str(), &input) == 0 &&
            same_file(input, output))
            return true;
    }
    return false;
}

// The jobs the operands ask for; those refused before the key is asked are
// told and left out, their status in status.
std::vector<Job> plan_jobs(const CommandLine& line, int& status) {
    std::vector<Job> jobs;
    if (line.suffix) {
        for (const char* input : line.inputs) {
            std::string name = input;
            if (*line.mode == CipherMode::Encrypt) {
                jobs.push_back({name, name + line.suffix});
            } else if (ends_with(name, line.suffix) && name.size() > std::strlen(line.suffix) &&
                       name[name.size() - std::strlen(line.suffix) - 1] != '/') {
                // With suffix ".kvt", "notes.txt.kvt" becomes "notes.txt". The conditions above
                // refuse ".kvt" and "dir/.kvt", which would leave no file name.
                jobs.push_back({name, name.substr(0, name.size() - std::strlen(line.suffix))});
            } else {
                say(shown(name), std::string("does not end in the suffix '") + line.suffix + "'");
                // The other operands still get their jobs; the status remembers that one was
                // refused.
                status = std::max(status, 1);
            }
        }
    } else {
        std::string input = line.inputs.empty() ? standard_stream_name : line.inputs[0];
        std::string output = line.output ? line.output : standard_stream_name;
        jobs.push_back({input, output});
    }
    // A second list, because each output is compared with the inputs of the full plan, including
    // jobs that are themselves refused.
    std::vector<Job> kept;
    for (const Job& job : jobs) {
        struct stat existing;
        bool exists = !is_standard(job.output) && stat(job.output.c_str(), &existing) == 0;
        if (is_standard(job.output) && !line.force && isatty(STDOUT_FILENO) == 1) {
            say("standard output", "is a terminal (use -f to write the data there)");
            status = std::max(status, 2);
            continue;
        }
        // Replaced by this output, another input would be gone before its own
        // run, even with -f.
        if (exists && is_another_input(existing, jobs, job)) {
            say(shown(job.output), "is another INPUT of this run");
            status = std::max(status, 2);
            continue;
        }
        // These refusals spare the user from typing a key for nothing. open_job_output checks them
        // again, since files can change in the meantime, and it is also the one to judge
        // directories and devices.
        std::optional<ErrorId> refused;
        if (exists && !S_ISDIR(existing.st_mode) && !is_stream_device(existing)) {
            if (is_standard_stream_file(existing))
                refused = ErrorId::OutputIsStandardFile;
            else if (locked_by_another_run(job.output.c_str()))
                refused = ErrorId::OutputInUse;
            else if (!line.force)
                refused = ErrorId::OutputExists;
        }
        if (refused) {
            say(shown(job.output), command_message(*refused).text);
            status = std::max(status, command_message(*refused).exit_status);
            continue;
        }
        kept.push_back(job);
    }
    return kept;
}

mode_t new_file_mode() {
    // The mask can be read only by setting it, so it is put back at once. A umask of 022 gives
    // 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// Works from the cheapest refusal to the costliest step: options, then the plan, then the key,
// then the files. The code after the switch dereferences line.mode, so the parser must return Run
// only with a mode set.
int run_command_line(int argc, char** argv) {
    CommandLine line = parse_command_line(argc, argv);
    switch (line.action) {
    case CommandAction::Help: return print_and_end(help_text);
    case CommandAction::Version: return print_and_end(version_text);
    case CommandAction::UsageError:
        std::fprintf(stderr, "kvt: %s. %s\n", line.usage_error.c_str(), try_help);
        return 64;
    case CommandAction::Run: break;
    }
    if (line.buffer_size_bad) {
        say("", std::string("invalid buffer size '") + line.buffer_size_text +
                    "' (1 to 55000, 0 for 55000)");
        // The same status that the table gives for BadBufferSize.
        return 4;
    }
    // One stream cannot serve both: the line read as the key would be missing from the data.
    if (reads_standard_input(line) && key_shares_standard_input(line)) {
        std::fprintf(stderr, "kvt: standard input cannot give both the key and the data. %s\n",
                     try_help);
        return 64;
    }
    int status = 0;
    std::vector<Job> jobs = plan_jobs(line, status);
    // An input refused before its run is not deleted either.
    if (line.wipe && status != 0) status = std::max(status, 8);
    if (jobs.empty()) return status;

    static char key[typed_key_field_size];
    // Registered before the key is read, so that it is already covered while it is being typed.
    register_secret(key, sizeof key);
    KeyProblem problem =
        read_command_key(line, *line.mode == CipherMode::Encrypt || line.wipe, key);
    if (!problem.text.empty()) {
        say("", problem.text, problem.system_error);
        // With --wipe a key that cannot be had also means that no input is deleted, hence 8 in
        // place of 6.
        return std::max(status, line.wipe ? 8 : 6);
    }
    Face face{line, key, new_file_mode(), !line.quiet && isatty(STDERR_FILENO) == 1};
    // A failed file does not stop the rest: statuses 0, 2 and 1 end in 2.
    for (const Job& job : jobs) status = std::max(status, run_job(face, job));
    // Erased only after the last job, since each run_job builds its working key from it through
    // face.
    explicit_bzero(key, sizeof key);
    return status;
}
