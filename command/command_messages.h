/*
 * Gives each fault the command line reports a fixed text and an exit status, found by ErrorId
 * through command_message. run_command_line takes the status of each refused file from here, and
 * job_status does the same for a run that ended in a fault. Both results are merged through worse
 * with those of the other files, so a row's status is one contribution to the exit code and not
 * always the code itself. The table is constant and checked while compiling, so an edit that
 * breaks either check stops the build.
 */
#pragma once
// The command line's words for each reason a run can fail, keyed by ErrorId
// as the dialogue's table is, and the exit status each gives there. Written
// as "kvt: NAME: text", with the system's reason after it where a call
// failed (before the advice after a "; "); a key's message names no file,
// and its %s is the descriptor, file or variable it concerns.

#include "core/faults.h"

// The rows fill these fields by position, so reordering them means reordering every row.
struct CommandMessage {
    ErrorId id;
    // Some paths in command.cpp do not use this value. A fault at RunStep::InputFate gives NotDone
    // whatever the row says, and a problem reading the key ends in KeyFault, or NotDone with
    // --wipe. With --wipe, a refusal for OutputExists first counts as OutputFault and is then
    // merged with NotDone, because its input was not deleted either.
    ExitStatus status;
    // A string literal, so it lives as long as the program and is never freed. Where it holds a
    // %s, the detail reported with the fault belongs there: for InputRepeated that is the earlier
    // INPUT's name. A row that gains a %s therefore needs a detail from whoever reports that id.
    const char* text;
};

// clang-format off
inline constexpr CommandMessage command_messages[] = {
    {ErrorId::CannotOpenInput, ExitStatus::InputFault, "cannot open for reading"},
    {ErrorId::CannotCreateOutput, ExitStatus::OutputFault, "cannot create for writing"},
    {ErrorId::BadBufferSize, ExitStatus::BadBufferSize, "invalid buffer size"},
    {ErrorId::KeyTooShort, ExitStatus::KeyFault, "the key is shorter than 4 bytes"},
    {ErrorId::OutputWriteFailed, ExitStatus::WriteFault, "write failed"},
    {ErrorId::LengthsDiffer, ExitStatus::NotDone, "its length changed while it was read"},
    {ErrorId::WipeWriteFailed, ExitStatus::NotDone, "the wipe failed; the input is partly overwritten and not deleted"},
    {ErrorId::CannotDelete, ExitStatus::NotDone, "wiped, but the name cannot be removed"},
    {ErrorId::InputReadFailed, ExitStatus::InputFault, "read failed"},
    {ErrorId::OutputNotOnDisk, ExitStatus::WriteFault, "could not be written to the disk"},
    {ErrorId::InputReplaced, ExitStatus::NotDone, "replaced since it was read"},
    {ErrorId::InputSizeChanged, ExitStatus::NotDone, "changed its size since it was read"},
    {ErrorId::OutputRemoved, ExitStatus::NotDone, "removed since it was written"},
    {ErrorId::KeysDiffer, ExitStatus::KeyFault, "the two keys differ"},
    {ErrorId::InputNotMeasured, ExitStatus::NotDone, "its length could not be measured"},
    {ErrorId::InputChanged, ExitStatus::NotDone, "changed since it was read"},
    {ErrorId::OutputChanged, ExitStatus::NotDone, "changed since it was written"},
    {ErrorId::OutputIsInput, ExitStatus::OutputFault, "is the input file"},
    {ErrorId::OutputIsStandardFile, ExitStatus::OutputFault, "is the file of a standard stream"},
    {ErrorId::OutputInUse, ExitStatus::OutputFault, "is being written by another run"},
    {ErrorId::WipeOpenFailed, ExitStatus::NotDone, "cannot be opened for the wipe"},
    {ErrorId::InputOpenedElsewhere, ExitStatus::NotDone, "another program has had it open since it was read"},
    {ErrorId::OutputOpenedElsewhere, ExitStatus::NotDone, "another program has had it open during the run"},
    {ErrorId::OutputIsTerminal, ExitStatus::OutputFault, "is a terminal (use -f to write the data there)"},
    {ErrorId::OutputExists, ExitStatus::OutputFault, "already exists (use -f to replace it)"},
    {ErrorId::OutputIsAnotherInput, ExitStatus::OutputFault, "is another INPUT of this run"},
    {ErrorId::InputLacksSuffix, ExitStatus::InputFault, "does not end in the suffix '%s'"},
    {ErrorId::InputHasSuffix, ExitStatus::InputFault, "already has the %s suffix; skipped"},
    {ErrorId::InputIsFolder, ExitStatus::InputFault, "is a folder (use -r)"},
    {ErrorId::InputNotRegular, ExitStatus::InputFault, "is not a regular file; skipped"},
    {ErrorId::KeyEmpty, ExitStatus::KeyFault, "the key is empty"},
    {ErrorId::KeyTooLong, ExitStatus::KeyFault, "the key is longer than 511 bytes or holds a zero byte"},
    {ErrorId::KeyUnreadable, ExitStatus::KeyFault, "cannot read the key from descriptor %s"},
    {ErrorId::KeyFileUnopenable, ExitStatus::KeyFault, "cannot open the key file %s"},
    {ErrorId::KeyVariableUnset, ExitStatus::KeyFault, "the variable %s is not set"},
    {ErrorId::NoTerminalForKey, ExitStatus::KeyFault, "no terminal to ask the key on; give it with --key-file, --key-fd or --key-env"},
    {ErrorId::OutputDiffersFromInput, ExitStatus::NotDone, "the output read back does not give it back"},
    {ErrorId::ReadBackFailed, ExitStatus::NotDone, "the files cannot be read back to check the output"},
    {ErrorId::OutputLooksRandom, ExitStatus::NotDone, "the output looks like random bytes, as a wrong key gives (--wipe-random wipes anyway)"},
    {ErrorId::OutputTooShortToJudge, ExitStatus::NotDone, "the output is too short to tell a wrong key from the right one (--wipe-random wipes anyway)"},
    {ErrorId::InputIsKeyFile, ExitStatus::InputFault, "is the key file; it is never wiped"},
    {ErrorId::OutputIsKeyFile, ExitStatus::OutputFault, "is the key file; it is never replaced"},
    {ErrorId::InputRepeated, ExitStatus::InputFault, "is the same file as INPUT %s; skipped"},
    {ErrorId::InputChangedWhileRead, ExitStatus::InputFault, "changed while it was read"},
    {ErrorId::OutputLockedElsewhere, ExitStatus::OutputFault, "another program holds a write lock on it"},
    {ErrorId::InputGivesTheKey, ExitStatus::InputFault, "is standard input, which gives the key"},
    {ErrorId::InputIsStandardStream, ExitStatus::NotDone, "is open on a standard stream of this run"},
    {ErrorId::InputOnLowerLayer, ExitStatus::NotDone, "is in an overlay file system's lower layer, which a wipe cannot reach"},
    {ErrorId::InputIsLink, ExitStatus::NotDone, "is a symbolic link: name the file itself to wipe it"},
};
// clang-format on

// The dialogue's answers have no twin on the command line: its options are
// refused as usage errors instead.
inline constexpr ErrorId not_on_the_command_line[] = {ErrorId::BadMode, ErrorId::BadKeepAnswer};

// A new row has to go where this order still holds, not simply at the end.
static_assert(keyed_in_order(command_messages));
// A new ErrorId needs a row above or a place in not_on_the_command_line, where BadMode and
// BadKeepAnswer stand.
static_assert(has_rows_for_all_but(command_messages, not_on_the_command_line));

// The row of id; every reason the command line meets has one.
constexpr const CommandMessage& command_message(ErrorId id) {
    // Null when no row carries the id, as for BadMode.
    const CommandMessage* message = row_of(command_messages, id);
    // The fallback keeps the returned reference valid for any id, and it refers to the static
    // table, so callers may keep it. It is whatever row stands first: an id without a row would be
    // told as "cannot open for reading" with InputFault, which is why the checks above matter.
    return message ? *message : command_messages[0];
}
