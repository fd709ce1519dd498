#pragma once
// What can go wrong in a run, as values: the pieces of a run give a Fault
// back, and the face that drives them decides how to tell it and whether
// the process ends.

#include <cstddef>
#include <optional>

// One per reason; the dialogue's error table has a row for each, in this
// order.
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
    OutputExists,  // the last one
};
inline constexpr std::size_t error_id_count = static_cast<std::size_t>(ErrorId::OutputExists) + 1;

// For a table with a row per reason: row i is the row of ErrorId i, and
// every reason has its row. A row put in the wrong place would give one
// reason another's text and status.
template <typename Row, std::size_t rows>
constexpr bool keyed_in_order(const Row (&table)[rows]) {
    for (std::size_t row = 0; row < rows; ++row)
        if (static_cast<std::size_t>(table[row].id) != row) return false;
    return rows == error_id_count;
}

struct Fault {
    ErrorId id;
    int system_error = 0;  // errno of the call that failed; 0 when no call did
};

// A piece's result: nothing when it went well.
using MaybeFault = std::optional<Fault>;
