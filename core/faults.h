#pragma once
// What can go wrong in a run, as values: the pieces of a run give a Fault
// back, the run gives its result back, and the face that drove it decides
// how to tell it and which exit status it makes. What each reason means for
// the run itself (which file it concerns, whether the input must be kept,
// whether the run ends there) is said once, in error_facts; each face's
// table holds only its own words, places and statuses.

#include <cstddef>
#include <optional>

enum class ErrorId : std::size_t {
    CannotOpenInput,
    CannotCreateOutput,
    BadMode,
    BadBufferSize,
    BadKeepAnswer,
    KeyTooShort,
    OutputWriteFailed,
    LengthsDiffer,
    WipeWriteFailed,
    CannotDelete,
    InputReadFailed,
    OutputNotOnDisk,
    InputReplaced,
    InputSizeChanged,
    OutputRemoved,
    KeysDiffer,
    InputNotMeasured,
    InputChanged,
    OutputChanged,
    OutputIsInput,
    OutputIsStandardFile,
    OutputInUse,  // another run of this program is writing it
    WipeOpenFailed,
    InputOpenedElsewhere,  // by another program, since the run opened it
    OutputOpenedElsewhere,
    OutputIsTerminal,
    OutputExists,
    OutputIsAnotherInput,  // of the same call, which would be gone before its own run
    InputLacksSuffix,      // a name to decrypt that does not end in the suffix
    InputHasSuffix,        // a name to encrypt that ends in it already
    InputIsFolder,         // named without -r
    InputNotRegular,       // found in a folder walked: a link, FIFO, device or socket
    // The key's own faults, where it is read rather than typed at a question.
    KeyEmpty,
    KeyTooLong,  // longer than 511 bytes, or holding a zero byte
    KeyUnreadable,
    KeyFileUnopenable,
    KeyVariableUnset,
    NoTerminalForKey,
    // The output read back before the wipe: transformed back with the same
    // key it does not give the input, or it could not be read; and, of a
    // decryption, an output that looks as a wrong key's does.
    OutputDiffersFromInput,
    ReadBackFailed,
    OutputLooksRandom,
    OutputTooShortToJudge,
    InputIsKeyFile,         // to be wiped: the key every output needs would be gone
    OutputIsKeyFile,        // replaced, the key every output needs would be gone
    InputRepeated,          // the same file as an earlier INPUT of the call
    InputChangedWhileRead,  // its size or times moved during the run: the output may be torn
    OutputLockedElsewhere,  // another program (not a run) holds its write lock
    InputGivesTheKey,       // the file behind standard input, which the key (or answers) come from
    InputIsStandardStream,  // to be wiped, but open on one of this program's standard streams
    InputOnLowerLayer,      // of an overlay file system: a wipe would overwrite a copy only
    InputIsLink,  // to be wiped, but named by a symbolic link: the file it names keeps its name
    Count
};
inline constexpr std::size_t error_id_count = static_cast<std::size_t>(ErrorId::Count);

constexpr std::size_t index_of(ErrorId id) {
    return static_cast<std::size_t>(id);
}

// Whose name a message about it carries.
enum class Concerns { Input, Output, Key };

struct ErrorFacts {
    ErrorId id;
    Concerns concerns;
    // Found once the output was written: it cannot stand in for the input,
    // which stays.
    bool keeps_input;
    // The run stops there; otherwise it goes on to its report and the
    // input's fate.
    bool ends_run;
};

// clang-format off
inline constexpr ErrorFacts error_facts[] = {
    {ErrorId::CannotOpenInput, Concerns::Input, false, true},
    {ErrorId::CannotCreateOutput, Concerns::Output, false, true},
    {ErrorId::BadMode, Concerns::Input, false, true},
    {ErrorId::BadBufferSize, Concerns::Input, false, true},
    {ErrorId::BadKeepAnswer, Concerns::Input, false, true},
    {ErrorId::KeyTooShort, Concerns::Key, false, true},
    {ErrorId::OutputWriteFailed, Concerns::Output, false, true},
    {ErrorId::LengthsDiffer, Concerns::Input, true, false},
    {ErrorId::WipeWriteFailed, Concerns::Input, true, true},
    {ErrorId::CannotDelete, Concerns::Input, true, false},
    {ErrorId::InputReadFailed, Concerns::Input, true, false},
    {ErrorId::OutputNotOnDisk, Concerns::Output, true, false},
    {ErrorId::InputReplaced, Concerns::Input, true, false},
    {ErrorId::InputSizeChanged, Concerns::Input, true, false},
    {ErrorId::OutputRemoved, Concerns::Output, true, false},
    {ErrorId::KeysDiffer, Concerns::Key, false, true},
    {ErrorId::InputNotMeasured, Concerns::Input, true, false},
    {ErrorId::InputChanged, Concerns::Input, true, false},
    {ErrorId::OutputChanged, Concerns::Output, true, false},
    {ErrorId::OutputIsInput, Concerns::Output, false, true},
    {ErrorId::OutputIsStandardFile, Concerns::Output, false, true},
    {ErrorId::OutputInUse, Concerns::Output, false, true},
    {ErrorId::WipeOpenFailed, Concerns::Input, true, false},
    {ErrorId::InputOpenedElsewhere, Concerns::Input, true, false},
    {ErrorId::OutputOpenedElsewhere, Concerns::Output, true, false},
    {ErrorId::OutputIsTerminal, Concerns::Output, false, true},
    {ErrorId::OutputExists, Concerns::Output, false, true},
    {ErrorId::OutputIsAnotherInput, Concerns::Output, false, true},
    {ErrorId::InputLacksSuffix, Concerns::Input, false, true},
    {ErrorId::InputHasSuffix, Concerns::Input, false, true},
    {ErrorId::InputIsFolder, Concerns::Input, false, true},
    {ErrorId::InputNotRegular, Concerns::Input, false, true},
    {ErrorId::KeyEmpty, Concerns::Key, false, true},
    {ErrorId::KeyTooLong, Concerns::Key, false, true},
    {ErrorId::KeyUnreadable, Concerns::Key, false, true},
    {ErrorId::KeyFileUnopenable, Concerns::Key, false, true},
    {ErrorId::KeyVariableUnset, Concerns::Key, false, true},
    {ErrorId::NoTerminalForKey, Concerns::Key, false, true},
    {ErrorId::OutputDiffersFromInput, Concerns::Input, true, false},
    {ErrorId::ReadBackFailed, Concerns::Input, true, false},
    {ErrorId::OutputLooksRandom, Concerns::Input, true, false},
    {ErrorId::OutputTooShortToJudge, Concerns::Input, true, false},
    {ErrorId::InputIsKeyFile, Concerns::Input, false, true},
    {ErrorId::OutputIsKeyFile, Concerns::Output, false, true},
    {ErrorId::InputRepeated, Concerns::Input, false, true},
    {ErrorId::InputChangedWhileRead, Concerns::Input, true, false},
    {ErrorId::OutputLockedElsewhere, Concerns::Output, false, true},
    {ErrorId::InputGivesTheKey, Concerns::Input, false, true},
    {ErrorId::InputIsStandardStream, Concerns::Input, true, false},
    {ErrorId::InputOnLowerLayer, Concerns::Input, true, false},
    {ErrorId::InputIsLink, Concerns::Input, true, false},
};
// clang-format on

// A face's table of rows keyed by ErrorId: its rows in ascending order of
// their ids, each id at most once, so that a row put in the wrong place is
// found at compile time. A face need not have a row for a reason it never
// shows; has_rows_for says which it must have.
template <typename Row, std::size_t rows>
constexpr bool keyed_in_order(const Row (&table)[rows]) {
    for (std::size_t row = 1; row < rows; ++row)
        if (index_of(table[row - 1].id) >= index_of(table[row].id)) return false;
    return true;
}

// The row of id in a table keyed_in_order, or nullptr.
template <typename Row, std::size_t rows>
constexpr const Row* row_of(const Row (&table)[rows], ErrorId id) {
    for (const Row& row : table)
        if (row.id == id) return &row;
    return nullptr;
}

// Whether table has a row for id (a plain test, which a sanitizer's build
// can still evaluate at compile time, unlike the comparison of an address
// with nullptr).
template <typename Row, std::size_t rows>
constexpr bool has_row(const Row (&table)[rows], ErrorId id) {
    for (const Row& row : table)
        if (row.id == id) return true;
    return false;
}

// Whether table has a row for every reason but those in left_out.
template <typename Row, std::size_t rows, std::size_t left>
constexpr bool has_rows_for_all_but(const Row (&table)[rows], const ErrorId (&left_out)[left]) {
    for (std::size_t id = 0; id < error_id_count; ++id) {
        bool skipped = false;
        for (ErrorId out : left_out) skipped = skipped || index_of(out) == id;
        if (!skipped && !has_row(table, static_cast<ErrorId>(id))) return false;
    }
    return true;
}

static_assert(keyed_in_order(error_facts) &&
              sizeof error_facts / sizeof *error_facts == error_id_count);

constexpr const ErrorFacts& facts_of(ErrorId id) {
    return error_facts[index_of(id)];
}

struct Fault {
    ErrorId id;
    int system_error = 0;  // errno of the call that failed; 0 when no call did
};

// A piece's result: nothing when it went well.
using MaybeFault = std::optional<Fault>;

// The process's exit statuses, by what they tell. The dialogue's statuses
// are the numbers of its errors; the command line folds the largest of its
// files' statuses.
enum class ExitStatus : int {
    Success = 0,
    InputFault = 1,
    OutputFault = 2,
    BadMode = 3,
    BadBufferSize = 4,
    BadKeepAnswer = 5,
    KeyFault = 6,
    WriteFault = 7,
    NotDone = 8,  // an output incomplete, or a deletion asked and not done
    Usage = 64,
};

// Of two statuses, the one that tells more: the larger.
constexpr ExitStatus worse(ExitStatus a, ExitStatus b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

constexpr int exit_code(ExitStatus status) {
    return static_cast<int>(status);
}
