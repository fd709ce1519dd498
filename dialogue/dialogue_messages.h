#pragma once
// Every numbered message of the dialogue, in one table keyed by ErrorId:
// its words, its place on the screen and the exit status it gives; and the
// writing of one on the screen, which only prints.

#include <cstddef>
#include <string_view>

#include "console/screen_map.h"
#include "core/faults.h"

// Written where the cursor stands: after the key's line end, (24, 0) on the
// scrolled screen.
inline constexpr ScreenPlace at_cursor{-1, -1};

struct ErrorEntry {
    ErrorId id;          // the row's own reason: row i holds ErrorId i
    int number;          // the number in the message's text
    ExitStatus status;   // the process's status after it
    ScreenPlace place;   // where it is written: a place on the screen, or at_cursor
    const char* format;  // at most one %s, for a file name or the system's reason
};

// clang-format off
inline constexpr ErrorEntry error_table[] = {
    {ErrorId::CannotOpenInput, 1, ExitStatus::InputFault, at_cursor, "Error 1: Cannot open file <%s> for reading\n"},
    {ErrorId::CannotCreateOutput, 2, ExitStatus::OutputFault, at_cursor, "Error 2: Cannot create file <%s> for writing\n"},
    {ErrorId::BadMode, 3, ExitStatus::BadMode, at_cursor, "Error 3: Unrecognized cipher mode\n"},
    {ErrorId::BadBufferSize, 4, ExitStatus::BadBufferSize, at_cursor, "Error 4: Invalid internal buffer size\n"},
    {ErrorId::BadKeepAnswer, 5, ExitStatus::BadKeepAnswer, at_cursor, "Error 5: \aInvalid exist made on input file\n"},
    {ErrorId::KeyTooShort, 6, ExitStatus::KeyFault, at_cursor, "Error 6: selected key is too short\n"},
    {ErrorId::OutputWriteFailed, 7, ExitStatus::WriteFault, error_line_place, "\aError 7: write to file < %s >\n\t  KVT processing aborted."},
    // Every Error 8 retains the input; the run goes on and ends with status 8.
    {ErrorId::LengthsDiffer, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aInput and output file lengths different!\n"},
    // Error 9 ends the process with status 8.
    {ErrorId::WipeWriteFailed, 9, ExitStatus::NotDone, error_line_place, "Error 9: write failure to file <%s>\n"},
    // The input's name stays, so the deletion asked was not done: status 8.
    {ErrorId::CannotDelete, 10, ExitStatus::NotDone, outcome_place, "Error 10: File < %s > is READONLY; cannot delete!"},
    {ErrorId::InputReadFailed, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aRead error on the input file; the output is incomplete!\n"},
    {ErrorId::OutputNotOnDisk, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output file could not be written to the disk!\n"},
    {ErrorId::InputReplaced, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file was replaced since it was read!\n"},
    {ErrorId::InputSizeChanged, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file changed its size since it was read!\n"},
    {ErrorId::OutputRemoved, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output file was removed since it was written!\n"},
    // The key typed twice, the input to be deleted: status 6, as for a key unfit.
    {ErrorId::KeysDiffer, 11, ExitStatus::KeyFault, at_cursor, "Error 11: The two keys differ\n"},
    {ErrorId::InputNotMeasured, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file's length could not be measured!\n"},
    {ErrorId::InputChanged, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file was changed since it was read!\n"},
    {ErrorId::OutputChanged, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output file was changed since it was written!\n"},
    // An output refused for what it is: Error 2, as for one that cannot be created.
    {ErrorId::OutputIsInput, 2, ExitStatus::OutputFault, at_cursor, "Error 2: Cannot create file <%s> for writing\n"},
    {ErrorId::OutputIsStandardFile, 2, ExitStatus::OutputFault, at_cursor, "Error 2: Cannot create file <%s> for writing\n"},
    {ErrorId::OutputInUse, 2, ExitStatus::OutputFault, at_cursor, "Error 2: Cannot create file <%s> for writing\n"},
    // Its %s is the system's reason.
    {ErrorId::WipeOpenFailed, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file cannot be opened to be wiped: %s!\n"},
    {ErrorId::InputOpenedElsewhere, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aAnother program has had the input file open since it was read!\n"},
    {ErrorId::OutputOpenedElsewhere, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aAnother program has had the output file open during the run!\n"},
    // The output read back before the wipe, and a decryption's output judged.
    {ErrorId::OutputDiffersFromInput, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output file read back does not give the input file back!\n"},
    {ErrorId::ReadBackFailed, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe files cannot be read back to check the output!\n"},
    {ErrorId::OutputLooksRandom, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output looks like random bytes, as a wrong key gives!\n"},
    {ErrorId::OutputTooShortToJudge, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe output is too short to tell a wrong key from the right one!\n"},
    {ErrorId::InputChangedWhileRead, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file changed while it was read!\n"},
    {ErrorId::OutputLockedElsewhere, 2, ExitStatus::OutputFault, at_cursor, "Error 2: Cannot create file <%s> for writing\n"},
    {ErrorId::InputGivesTheKey, 1, ExitStatus::InputFault, at_cursor, "Error 1: Cannot open file <%s> for reading\n"},
    {ErrorId::InputIsStandardStream, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file is open on a standard stream of this run!\n"},
    {ErrorId::InputOnLowerLayer, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file is in a lower layer, which a wipe cannot reach!\n"},
    {ErrorId::InputIsLink, 8, ExitStatus::NotDone, error_line_place, "Error 8: \aThe input file's name is a symbolic link; name the file itself!\n"},
};
// clang-format on

// The reasons the dialogue never meets: it writes to a terminal it is named,
// empties an existing output, runs one input, and reads its key at a
// question.
inline constexpr ErrorId not_in_the_dialogue[] = {
    ErrorId::OutputIsTerminal, ErrorId::OutputExists,      ErrorId::OutputIsAnotherInput,
    ErrorId::InputLacksSuffix, ErrorId::InputHasSuffix,    ErrorId::InputIsFolder,
    ErrorId::InputNotRegular,  ErrorId::KeyEmpty,          ErrorId::KeyTooLong,
    ErrorId::KeyUnreadable,    ErrorId::KeyFileUnopenable, ErrorId::KeyVariableUnset,
    ErrorId::NoTerminalForKey, ErrorId::InputIsKeyFile,    ErrorId::OutputIsKeyFile,
    ErrorId::InputRepeated,
};

static_assert(keyed_in_order(error_table));
static_assert(has_rows_for_all_but(error_table, not_in_the_dialogue));

// The row of id; every reason the dialogue meets has one.
constexpr const ErrorEntry& error_entry(ErrorId id) {
    const ErrorEntry* entry = row_of(error_table, id);
    return entry ? *entry : error_table[0];
}

// Each entry's text carries its own number, right after the word Error.
constexpr bool names_its_number(const ErrorEntry& entry) {
    std::string_view text = entry.format;
    std::size_t at = text.find("Error ");
    if (at == std::string_view::npos) return false;
    int number = 0;
    for (at += 6; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        number = number * 10 + (text[at] - '0');
    return number == entry.number;
}

constexpr bool every_entry_names_its_number() {
    for (const ErrorEntry& entry : error_table)
        if (!names_its_number(entry)) return false;
    return true;
}
static_assert(every_entry_names_its_number());

// Writes the entry's message, at its place or at the cursor, with name for
// its %s.
void show_error(const ErrorEntry& entry, const char* name = nullptr);
