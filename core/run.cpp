#include "core/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/file_run.h"
#include "core/file_guards.h"
#include "core/output_policy.h"
#include "core/output_proof.h"
#include "core/plain_check.h"
#include "core/proving_stage.h"
#include "process/process_guard.h"
#include "process/secret_buffer.h"

namespace {

OpenRules open_rules(const RunRequest& request) {
    return {request.standard_input_taken, request.delete_input, request.terminal_allowed};
}

// Standard input as the run's input, through a descriptor of its own.
MaybeFault open_standard_input(RunFiles& files) {
    // Closed when the program started: what stands there is no input.
    if (standard_descriptor_was_closed(STDIN_FILENO)) return Fault{ErrorId::CannotOpenInput, EBADF};
    int fd = dup(STDIN_FILENO);
    if (fd < 0 || fstat(fd, &files.input_status) != 0 || !(files.input_stream = fdopen(fd, "rb"))) {
        int error = errno;
        if (fd >= 0) close(fd);
        return Fault{ErrorId::CannotOpenInput, error};
    }
    return {};
}

MaybeFault open_run_input(const RunRequest& request, RunFiles& files) {
    if (!request.input.text) return open_standard_input(files);
    return open_input(request.input, files, open_rules(request));
}

MaybeFault open_standard_output(RunState& state) {
    state.direct = true;
    // Closed when the program started: the data would go nowhere.
    if (standard_descriptor_was_closed(STDOUT_FILENO))
        return Fault{ErrorId::CannotCreateOutput, EBADF};
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) != 0) return Fault{ErrorId::CannotCreateOutput, errno};
    OutputRules rules;
    rules.input = &state.files.input_status;
    rules.standard_output = true;
    rules.terminal_allowed = true;
    if (std::optional<ErrorId> refused = output_refusal(status, rules)) return Fault{*refused};
    int fd = dup(STDOUT_FILENO);
    if (fd < 0 || !(state.files.output_stream = fdopen(fd, "wb"))) {
        int error = errno;
        if (fd >= 0) close(fd);
        return Fault{ErrorId::CannotCreateOutput, error};
    }
    std::setvbuf(state.files.output_stream, nullptr, _IONBF, 0);
    return {};
}

// The command line's output: a FIFO or a device is written directly; a file
// is written as a new temporary file.
MaybeFault open_new_output(const RunRequest& request, RunState& state) {
    state.direct = true;
    const char* name = request.output.text;
    struct stat existing;
    bool exists = stat(name, &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return Fault{ErrorId::CannotCreateOutput, EISDIR};
    if (exists && is_stream_device(existing)) {
        int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return Fault{ErrorId::CannotCreateOutput, errno};
        return take_output(fd, state.files, open_rules(request));
    }
    if (exists) {
        OutputRules rules;
        rules.input = &state.files.input_status;
        rules.name = name;
        rules.existing_replaced = request.replace;
        if (std::optional<ErrorId> refused = output_refusal(existing, rules))
            return Fault{*refused};
    }
    state.direct = false;
    int fd = -1;
    if (MaybeFault fault = create_new_output(name, state.new_output, fd)) return fault;
    return take_output(fd, state.files, open_rules(request));
}

MaybeFault open_run_output(const RunRequest& request, RunState& state) {
    switch (request.output_way) {
    case OutputWay::InPlace:
        return open_output_in_place(request.output, state.files, open_rules(request));
    case OutputWay::NewFile: return open_new_output(request, state);
    case OutputWay::StandardOutput: return open_standard_output(state);
    }
    return Fault{ErrorId::CannotCreateOutput};
}

// Made in a named record, so that its copy on the stack can be cleared.
void make_key(RunningKey& running_key, const TypedKey& key) {
    RunningKey made = make_running_key(std::string_view(key.text, key.length));
    running_key = made;
    explicit_bzero(&made, sizeof made);
}

// The report needs only the key's length and its count of updates: the
// running key goes as soon as the run is over.
KeyFacts clear_key(SecretBuffer<RunningKey>& running_key, const TypedKey& key) {
    KeyFacts facts{key.length, running_key.get().updates};
    running_key.clear();
    return facts;
}

// The typed key, once the output's proof no longer needs it, or whenever
// the run ends before.
class TypedKeyClearing {
  public:
    explicit TypedKeyClearing(const TypedKey& key) : key_(key) {}
    ~TypedKeyClearing() {
        clear_now();
    }
    TypedKeyClearing(const TypedKeyClearing&) = delete;
    TypedKeyClearing& operator=(const TypedKeyClearing&) = delete;
    void clear_now() {
        if (key_.clear_after_run && key_.text) explicit_bzero(key_.text, key_.length);
    }

  private:
    const TypedKey& key_;
};

// A run that ends before the input's fate: told, its files closed and a
// new output's temporary file removed.
RunResult& end_run(RunResult& result, RunState& state, RunStep step, const Fault& fault,
                   RunReporter& reporter) {
    result.ended_at = step;
    result.fault = fault;
    result.direct = state.direct;
    close_files(state.files);
    discard_new_output(state.new_output);
    reporter.run_fault(fault, result);
    return result;
}

// Whether name still denotes the output as it was written.
bool named_as_written(const char* name, const struct stat& written) {
    struct stat named;
    return stat(name, &named) == 0 && same_file(named, written);
}

// Whether the regular input's size, modification or change time moved
// since it was opened, as the open stream shows it now.
bool changed_while_read(const RunFiles& files) {
    struct stat now;
    if (!files.input_stream || !S_ISREG(files.input_status.st_mode) ||
        fstat(fileno(files.input_stream), &now) != 0)
        return false;
    return now.st_size != files.input_status.st_size || written_since(now, files.input_status);
}

// A new output grants no one more than its input did.
NewFileLook new_file_look(const RunRequest& request, const RunFiles& files) {
    NewFileLook look;
    look.mode = request.new_file_mode;
    if (request.input.text && S_ISREG(files.input_status.st_mode)) {
        look.input = &files.input_status;
        look.as_input = request.output_named_from_input;
    }
    return look;
}

KeptBecause kept_because(const RunRequest& request, const RunResult& result,
                         const RunFiles& files) {
    if (!request.delete_input) return KeptBecause::NotAsked;
    if (result.verdict.doubt || result.input_changed) return KeptBecause::Doubt;
    if (!result.verdict.regular) return KeptBecause::OutputNotFile;
    if (!S_ISREG(files.input_status.st_mode)) return KeptBecause::InputNotFile;
    return KeptBecause::NotKept;
}

// What made the output and the input differ, when it shows: a change to
// either file since the output's sync, told as the wipe's checks tell it,
// or another program's opening of one; otherwise the difference itself.
ErrorId difference_cause(const RunFiles& files, const struct stat& output_synced) {
    int input_fd = fileno(files.input_stream);
    struct stat input_now;
    if (fstat(input_fd, &input_now) == 0) {
        if (input_now.st_size != files.input_status.st_size) return ErrorId::InputSizeChanged;
        if (written_since(input_now, files.input_status)) return ErrorId::InputChanged;
    }
    if (std::optional<ErrorId> change = output_change(files.output_guard, output_synced))
        return *change;
    if (!lease_unbroken(input_fd, files.input_lease, F_RDLCK)) return ErrorId::InputOpenedElsewhere;
    if (!lease_unbroken(files.output_guard, files.output_lease, F_WRLCK))
        return ErrorId::OutputOpenedElsewhere;
    return ErrorId::OutputDiffersFromInput;
}

// Whether the run's input may be wiped once it is over: deletion asked of a
// regular input, and a regular output of its own. Only then is the output
// proven beside the run.
bool may_wipe_after_run(const RunRequest& request, const RunState& state) {
    struct stat output;
    return request.delete_input && S_ISREG(state.files.input_status.st_mode) && !state.direct &&
           fstat(fileno(state.files.output_stream), &output) == 0 && S_ISREG(output.st_mode);
}

ProvingSetup proving_setup(const RunRequest& request, const RunState& state,
                           const RunCounters& counters) {
    ProvingSetup setup;
    setup.files = {state.files.output_guard, fileno(state.files.input_stream)};
    setup.output = state.files.output_stream;
    setup.run_mode = request.mode;
    setup.input_length = counters.input_length;
    setup.take_sample = request.mode == CipherMode::Decrypt && !request.random_output_wiped;
    return setup;
}

// Before an input is wiped, its output is proven to give it back: read
// back from storage, transformed back with the same key and compared with
// the input (most of it beside the run, by proving); and a decryption's
// output must not look like a wrong key's. The fault that keeps the input,
// if any.
MaybeFault prove_output_before_wipe(const RunRequest& request, const RunState& state,
                                    const TypedKey& key, const RunResult& result,
                                    ProvingStage& proving, RunReporter& reporter) {
    ProofFiles files{state.files.output_guard, fileno(state.files.input_stream)};
    bool judge = request.mode == CipherMode::Decrypt && !request.random_output_wiped;
    PlainSample sample;
    reporter.proof_starting(result);
    MaybeFault fault = proving.started()
                           ? proving.finish(reporter.proof_progress(), judge ? &sample : nullptr)
                           : prove_output(files, result.counters.bytes_processed, request.mode,
                                          std::string_view(key.text, key.length),
                                          reporter.proof_progress(), judge ? &sample : nullptr);
    reporter.proof_ended();
    if (fault && fault->id == ErrorId::OutputDiffersFromInput)
        fault->id = difference_cause(state.files, result.verdict.synced_status);
    if (fault || !judge) return fault;
    if (std::optional<ErrorId> refusal = wrong_key_refusal(sample)) return Fault{*refusal};
    return std::nullopt;
}

}  // namespace

RunResult run_one(const RunRequest& request, TypedKey key, RunReporter& reporter) {
    RunResult result;
    RunState state;
    if (MaybeFault fault = open_run_input(request, state.files))
        return end_run(result, state, RunStep::Opening, *fault, reporter);
    result.input_links = state.files.input_status.st_nlink;
    if (MaybeFault fault = open_run_output(request, state))
        return end_run(result, state, RunStep::Opening, *fault, reporter);
    if (request.unfit) return end_run(result, state, RunStep::Opening, {*request.unfit}, reporter);
    if (request.output_way == OutputWay::InPlace) {
        if (MaybeFault fault = empty_output(state.files))
            return end_run(result, state, RunStep::Opening, *fault, reporter);
    }

    TypedKeyClearing key_clearing(key);
    SecretBuffer<RunningKey> running_key;
    make_key(running_key.get(), key);
    result.counters = prepare_run(running_key.get(), state.files.input_stream);
    result.direct = state.direct;
    // Stopped before any end_run closes the files it reads.
    ProvingStage proving;
    if (may_wipe_after_run(request, state))
        proving.start(proving_setup(request, state, result.counters), running_key.get());
    reporter.run_starting(request);
    RunEnd run_end =
        run_file(running_key.get(), result.counters, request.mode, request.buffer_size,
                 state.files.input_stream,
                 proving.started() ? proving.sink() : file_sink(state.files.output_stream),
                 reporter.run_progress());
    reporter.run_ended();
    result.key = clear_key(running_key, key);
    result.input_changed = changed_while_read(state.files);
    if (run_end.outcome != RunOutcome::Completed) proving.stop();
    if (run_end.outcome == RunOutcome::WriteFailed)
        return end_run(result, state, RunStep::Running,
                       {ErrorId::OutputWriteFailed, run_end.system_error}, reporter);

    bool own_file = !state.direct;
    int output_fd = fileno(state.files.output_stream);
    bool read_failed = run_end.outcome == RunOutcome::ReadFailed;
    result.verdict = check_output(state.files, result.counters, read_failed, own_file);
    OutputVerdict& verdict = result.verdict;
    // Synced: the output's last segment may be proven while it is put in
    // place. A write-back error that the earlier segments' syncs took is
    // the output's sync failing.
    if (!verdict.doubt) {
        proving.run_ended(result.counters.bytes_processed);
        if (proving.write_back_fault()) {
            verdict.synced = false;
            verdict.doubt = ErrorId::OutputNotOnDisk;
        }
    }
    if (verdict.doubt) {
        proving.stop();
        Fault doubt{*verdict.doubt,
                    *verdict.doubt == ErrorId::InputReadFailed ? run_end.system_error : 0};
        // A new file is not put in place; what went out directly is out.
        if (request.output_way == OutputWay::NewFile && own_file)
            return end_run(result, state, RunStep::Checking, doubt, reporter);
        result.fault = doubt;
    } else if (request.output_way == OutputWay::NewFile && own_file) {
        if (MaybeFault fault =
                commit_new_output(state.new_output, output_fd, request.replace,
                                  verdict.synced_status, new_file_look(request, state.files))) {
            proving.stop();
            return end_run(result, state, RunStep::Committing, *fault, reporter);
        }
        discard_new_output(state.new_output);  // a second name a failed unlink left
    } else if (verdict.regular && request.delete_input &&
               !named_as_written(request.output.text, verdict.synced_status)) {
        // Renamed away during the run (another file perhaps in its place),
        // before the state the later checks compare with was taken.
        verdict.doubt = ErrorId::OutputRemoved;
        result.fault = Fault{ErrorId::OutputRemoved};
    } else if (verdict.regular && request.delete_input && !sync_folder_of(request.output.text)) {
        // The output's name must be on storage too before the input's may
        // go: a new file's entry is in its folder.
        verdict.doubt = ErrorId::OutputNotOnDisk;
        result.fault = Fault{ErrorId::OutputNotOnDisk};
    }
    result.kept = kept_because(request, result, state.files);
    // Kept anyway: what the proof found is not asked.
    if (result.kept != KeptBecause::NotKept) proving.stop();
    // A change to either file that the proof came upon is told as the
    // wipe's checks would tell it, and refuses the wipe as they would.
    std::optional<WipeOutcome> refused;
    if (result.kept == KeptBecause::NotKept) {
        if (MaybeFault fault =
                prove_output_before_wipe(request, state, key, result, proving, reporter)) {
            if (found_by_proof(fault->id)) {
                verdict.doubt = fault->id;
                result.fault = fault;
                result.kept = KeptBecause::Doubt;
            } else {
                refused = WipeOutcome{WipeResult::Refused, fault->id, 0};
            }
        }
    }
    key_clearing.clear_now();
    reporter.output_checked(result);

    result.ended_at = RunStep::InputFate;
    reporter.fate_starting(result);
    // The input's own name: a deletion is only asked of a named input.
    const char* input_name = request.input.text ? request.input.text : "";
    bool keep = result.kept == KeptBecause::NotAsked || result.kept == KeptBecause::Doubt ||
                result.kept == KeptBecause::OutputNotFile;
    if (refused) {
        close_files(state.files);
        result.fate = *refused;
    } else {
        result.fate = wipe_input(input_name, keep, result.counters, state.files,
                                 verdict.synced_status, reporter.wipe_watch());
    }
    reporter.fate_settled(result);
    return result;
}
