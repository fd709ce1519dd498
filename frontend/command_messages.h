/*
 * Maps each ErrorId to the words, the file concerned and the exit status that the command line
 * gives for it. The rows form an array indexed by the id itself, so their order is part of the
 * contract, and a compile-time check guards it. command_message is the way in: callers take the
 * row, choose the input's or output's name by concerns, and add the system's reason themselves.
 */
#pragma once
// The command line's words for each reason a run can fail, keyed by ErrorId
// as the dialogue's error table is, and the exit status each gives there.
// Written as "kvt: NAME: text", with the system's reason after it where a
// call failed.

#include <cstddef>

#include "frontend/faults.h"

// Whose name a message carries.
enum class Concerns { Input, Output };

// One row of the table. The text follows a name and a colon, so it must read on from them, as in
// "notes.txt: read failed", and it carries no final stop because a reason or a consequence may be
// added.
struct CommandMessage {
    ErrorId id;
    Concerns concerns;
    // The status of one failure. A command with several files ends with the largest: 2 for one and
    // 8 for another give 8.
    int exit_status;
    const char* text;
};

// clang-format off
inline constexpr CommandMessage command_messages[] = {
    {ErrorId::CannotOpenInput, Concerns::Input, 1, "cannot open for reading"},
    {ErrorId::CannotCreateOutput, Concerns::Output, 2, "cannot create for writing"},
    {ErrorId::BadMode, Concerns::Input, 64, "unrecognized cipher mode"},
    {ErrorId::BadBufferSize, Concerns::Input, 4, "invalid buffer size"},
    {ErrorId::BadKeepAnswer, Concerns::Input, 64, "invalid answer on deletion"},
    {ErrorId::KeyTooShort, Concerns::Input, 6, "the key is too short"},
    {ErrorId::OutputWriteFailed, Concerns::Output, 7, "write failed"},
    {ErrorId::LengthsDiffer, Concerns::Input, 8, "its length changed while it was read"},
    {ErrorId::WipeWriteFailed, Concerns::Input, 8, "the wipe failed; the input is partly overwritten and not deleted"},
    {ErrorId::CannotDelete, Concerns::Input, 8, "wiped, but the name cannot be removed"},
    {ErrorId::InputReadFailed, Concerns::Input, 1, "read failed"},
    {ErrorId::OutputNotOnDisk, Concerns::Output, 7, "could not be written to the disk"},
    {ErrorId::InputReplaced, Concerns::Input, 8, "replaced since it was read"},
    {ErrorId::InputSizeChanged, Concerns::Input, 8, "changed its size since it was read"},
    {ErrorId::OutputRemoved, Concerns::Output, 8, "removed since it was written"},
    {ErrorId::KeysDiffer, Concerns::Input, 6, "the two keys differ"},
    {ErrorId::InputNotMeasured, Concerns::Input, 8, "its length could not be measured"},
    {ErrorId::InputChanged, Concerns::Input, 8, "changed since it was read"},
    {ErrorId::OutputChanged, Concerns::Output, 8, "changed since it was written"},
    {ErrorId::OutputIsInput, Concerns::Output, 2, "is the input file"},
    {ErrorId::OutputIsStandardFile, Concerns::Output, 2, "is the file of a standard stream"},
    {ErrorId::OutputInUse, Concerns::Output, 2, "is being written by another run"},
    {ErrorId::WipeOpenFailed, Concerns::Input, 8, "cannot be opened for the wipe"},
    {ErrorId::InputOpenedElsewhere, Concerns::Input, 8, "another program has had it open since it was read"},
    {ErrorId::OutputOpenedElsewhere, Concerns::Output, 8, "another program has had it open during the run"},
    {ErrorId::OutputIsTerminal, Concerns::Output, 2, "is a terminal (use -f to write the data there)"},
    {ErrorId::OutputExists, Concerns::Output, 2, "already exists (use -f to replace it)"},
};
// clang-format on

static_assert(keyed_in_order(command_messages));

// Indexes without a search or a bounds check, so a new ErrorId needs its row at the matching
// position.
constexpr const CommandMessage& command_message(ErrorId id) {
    return command_messages[static_cast<std::size_t>(id)];
}
