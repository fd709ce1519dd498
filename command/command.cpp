#include "command/command.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "command/command_messages.h"
#include "command/help_text.h"
#include "command/key_sources.h"
#include "command/options.h"
#include "command/plan.h"
#include "command/stderr_printer.h"
#include "console/safe_name.h"
#include "core/run.h"
#include "process/register_traces.h"
#include "process/secret_buffer.h"

namespace {

// Both go to standard output, as the conventions of command-line tools have
// it; a text that could not be written gives status 1.
ExitStatus print_and_end(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? ExitStatus::Success
                                                            : ExitStatus::InputFault;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool key_from_standard_input(const CommandLine& line) {
    return (line.key_source == KeySource::File &&
            std::strcmp(line.key_file, standard_stream_name) == 0) ||
           (line.key_source == KeySource::Descriptor && line.key_fd == STDIN_FILENO) ||
           key_shares_standard_input(line);
}

RunRequest plan_run(const CommandLine& line, const Job& job) {
    RunRequest request;
    if (!is_standard(job.input)) request.input = {job.input.c_str()};
    if (is_standard(job.output)) {
        request.output_way = OutputWay::StandardOutput;
    } else {
        request.output = {job.output.c_str()};
        request.output_way = OutputWay::NewFile;
    }
    request.mode = *line.mode;
    request.buffer_size = line.buffer_size;
    request.delete_input = line.wipe;
    request.random_output_wiped = line.wipe_random;
    request.replace = line.force;
    request.terminal_allowed = line.force;
    request.standard_input_taken = key_from_standard_input(line);
    request.new_file_mode = new_file_mode();
    request.output_named_from_input = names_outputs(line);
    return request;
}

// One file's status, from what its run gave back.
ExitStatus job_status(const CommandLine& line, const RunResult& result) {
    ExitStatus status = ExitStatus::Success;
    if (result.fault) {
        // What went out directly with a doubt is out, and incomplete.
        status = result.ended_at == RunStep::InputFate ? ExitStatus::NotDone
                                                       : command_message(result.fault->id).status;
    } else if (line.wipe && result.fate.result != WipeResult::Deleted) {
        status = ExitStatus::NotDone;
    }
    if (result.input_changed) status = worse(status, ExitStatus::InputFault);
    // A deletion asked and not done, for whatever reason, is told by 8.
    if (line.wipe && result.fate.result != WipeResult::Deleted)
        status = worse(status, ExitStatus::NotDone);
    return status;
}

// With --wipe, the INPUT that an output's refusal keeps; a refused INPUT's
// own message says enough.
std::string kept_by_refusal(const CommandLine& line, const Refusal& refused) {
    // The same file under another name: the earlier INPUT's wipe overwrites
    // it, as it does every name of a wiped file; but an earlier name that is
    // a symbolic link is not wiped through.
    struct stat earlier;
    if (line.wipe && refused.id == ErrorId::InputRepeated &&
        !(lstat(refused.detail.c_str(), &earlier) == 0 && S_ISLNK(earlier.st_mode)))
        return "; the wipe of " + display_name(refused.detail, Concerns::Input) +
               " overwrites it too";
    if (!line.wipe || refused.input.empty() || is_standard(refused.input) ||
        facts_of(refused.id).concerns == Concerns::Input)
        return {};
    return "; " + display_name(refused.input, Concerns::Input) + " is kept";
}

std::string kept_without_key(const Plan& plan) {
    if (plan.jobs.size() == 1)
        return "; " + display_name(plan.jobs[0].input, Concerns::Input) + " is kept";
    return "; every INPUT is kept";
}

}  // namespace

int run_command_line(int argc, char** argv) {
    CommandLine line = parse_command_line(argc, argv);
    if (line.key_variable) take_key_variable(line.key_variable);
    switch (line.action) {
    case CommandAction::Help: return exit_code(print_and_end(help_text));
    case CommandAction::Version: return exit_code(print_and_end(version_text));
    case CommandAction::UsageError:
        std::fprintf(stderr, "kvt: %s. %s\n", line.usage_error.c_str(), try_help);
        return exit_code(ExitStatus::Usage);
    case CommandAction::Run: break;
    }
    if (line.buffer_size_bad) {
        say("", std::string("invalid buffer size '") + name_for_terminal(line.buffer_size_text) +
                    "' (1 to 55000, 0 for 55000)");
        return exit_code(ExitStatus::BadBufferSize);
    }
    if (reads_standard_input(line) && key_shares_standard_input(line)) {
        std::fprintf(stderr, "kvt: standard input cannot give both the key and the data. %s\n",
                     try_help);
        return exit_code(ExitStatus::Usage);
    }
    Plan plan = plan_jobs(line);
    ExitStatus status = ExitStatus::Success;
    for (const Refusal& refused : plan.refused) {
        say_fault(refused.name, refused.id, refused.system_error, refused.detail,
                  kept_by_refusal(line, refused));
        status = worse(status, command_message(refused.id).status);
    }
    // An input refused before its run is not deleted either.
    if (line.wipe && status != ExitStatus::Success) status = worse(status, ExitStatus::NotDone);
    if (plan.jobs.empty()) return exit_code(status);

    static SecretBuffer<char[typed_key_field_size]> key;
    KeyProblem problem =
        read_command_key(line, *line.mode == CipherMode::Encrypt || line.wipe, key.get());
    if (problem.id) {
        say_fault({}, *problem.id, problem.system_error, problem.detail,
                  line.wipe ? kept_without_key(plan) : std::string());
        return exit_code(worse(status, line.wipe ? ExitStatus::NotDone : ExitStatus::KeyFault));
    }
    bool progress_shown = !line.quiet && isatty(STDERR_FILENO) == 1;
    TypedKey typed{key.get(), std::strlen(key.get()), false};
    clear_register_traces();  // strlen read the key in vector registers
    RunsSummary summary;
    summary.started_ns = clock_ns();
    summary.files = plan.refused.size();
    summary.failures = plan.refused.size();
    for (const Job& job : plan.jobs) {
        ErrorStreamPrinter printer(job, line.wipe, progress_shown, line.verbose);
        RunResult result = run_one(plan_run(line, job), typed, printer);
        ExitStatus job_end = job_status(line, result);
        status = worse(status, job_end);
        ++summary.files;
        summary.bytes += result.counters.bytes_processed;
        if (job_end != ExitStatus::Success) ++summary.failures;
    }
    key.clear();
    // Of several files, what came of them all, where the progress was shown.
    if (progress_shown && summary.files > 1) say_summary(summary);
    return exit_code(status);
}
