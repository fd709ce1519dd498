#pragma once
// What one run asks for, what it holds while it goes, and what it gives
// back: plain records, the same for every face.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "cipher/run_types.h"
#include "cipher/running_key.h"
#include "core/faults.h"
#include "core/new_output.h"
#include "core/output_check.h"
#include "core/run_files.h"
#include "core/wipe.h"

// How the output is written.
enum class OutputWay {
    // Opened by its name (created if need be) and emptied once the run is
    // sure to go ahead: the dialogue's way.
    InPlace,
    // A regular file is written as a new file that takes the name only once
    // it is whole and on storage; a FIFO or a device is written directly.
    NewFile,
    // The data goes to standard output as it is.
    StandardOutput,
};

struct RunRequest {
    FileName input{nullptr};   // text nullptr: standard input
    FileName output{nullptr};  // text nullptr: standard output
    OutputWay output_way = OutputWay::InPlace;
    CipherMode mode = CipherMode::Encrypt;
    std::size_t buffer_size = max_buffer_size;  // 1 to max_buffer_size
    bool delete_input = false;
    bool replace = false;           // a new file may take an existing file's name
    bool terminal_allowed = false;  // a terminal may be the output
    // The face reads standard input for itself (answers, a key): its file
    // is no input.
    bool standard_input_taken = false;
    // A decryption's input may be wiped even when its output looks like
    // random bytes, as a wrong key's does (the plain text is itself random).
    bool random_output_wiped = false;
    mode_t new_file_mode = 0600;  // what a new file gets, at most (NewFileLook)
    // The output's name is made from the input's (a suffix added or
    // removed): it takes the input's mode, owner and times.
    bool output_named_from_input = false;
    // What is unfit in the request itself (the dialogue's answers), told
    // once the files are open, so that a file's fault is told first.
    std::optional<ErrorId> unfit;
};

// The key as typed, in memory the face holds as a secret; with
// clear_after_run it is cleared as soon as the run no longer needs it: after
// the proof of the output, when the input is to be wiped.
struct TypedKey {
    char* text = nullptr;
    std::size_t length = 0;
    bool clear_after_run = false;
};

// What is still known of the key once it is cleared: its length as typed
// and the updates it went through.
struct KeyFacts {
    std::size_t length = 0;
    std::uint64_t updates = 0;
};

// While the run goes: the two files and a new output's names.
struct RunState {
    RunFiles files;
    NewOutput new_output;
    bool direct = false;  // written to a stream or device as it is, not to a file of its own
};

// Where the run ended.
enum class RunStep { Opening, Running, Checking, Committing, InputFate };

// Why the input was kept, when it was.
enum class KeptBecause {
    NotKept,
    NotAsked,
    Doubt,          // the output cannot stand in for it (verdict.doubt)
    OutputNotFile,  // the output is no regular file of the run's own, and cannot be synced
    InputNotFile,   // a FIFO or a device is never wiped
};

struct RunResult {
    RunStep ended_at = RunStep::Opening;
    // The fault that ended the run, or (with ended_at InputFate) the doubt
    // that kept the input.
    MaybeFault fault;
    RunCounters counters;
    KeyFacts key;
    OutputVerdict verdict;
    bool direct = false;
    KeptBecause kept = KeptBecause::NotKept;
    WipeOutcome fate;  // the input's fate, once the run reached it
    // The input's names (hard links) when it was opened: a wipe overwrites
    // the file that all of them name.
    std::uint64_t input_links = 0;
    // The input's size or times moved while it was read: the output may
    // hold an old start and a new end. It is kept, and so is the input.
    bool input_changed = false;
};
