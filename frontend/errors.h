#pragma once
// Every numbered message of the program, in one table, and the ending of the
// process on a fatal one.

#include <cstddef>
#include <string_view>

#include "console/screen_map.h"

// Written where the cursor stands: after the key's line end, (24, 0) on the
// scrolled screen.
inline constexpr ScreenPlace at_cursor{-1, -1};

struct ErrorEntry {
    int number;          // the number in the message's text
    int exit_status;     // the process's status after it; 0 for none of its own
    ScreenPlace place;   // where it is written: a place on the screen, or at_cursor
    bool ends_process;   // false for a warning: the run goes on
    const char* format;  // at most one %s, for a file name
};

// Indices into error_table, one per message.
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
};

// clang-format off
inline constexpr ErrorEntry error_table[] = {
    {1, 1, at_cursor, true, "Error 1: Cannot open file <%s> for reading\n"},
    {2, 2, at_cursor, true, "Error 2: Cannot create file <%s> for writing\n"},
    {3, 3, at_cursor, true, "Error 3: Unrecognized cipher mode\n"},
    {4, 4, at_cursor, true, "Error 4: Invalid internal buffer size\n"},
    {5, 5, at_cursor, true, "Error 5: \aInvalid exist made on input file\n"},
    {6, 6, at_cursor, true, "Error 6: selected key is too short\n"},
    {7, 7, error_line_place, true, "\aError 7: write to file < %s >\n\t  KVT processing aborted."},
    // Every Error 8 retains the input; the run goes on and ends with status 8.
    {8, 8, error_line_place, false, "Error 8: \aInput and output file lengths different!\n"},
    // Error 9 ends the process with status 8.
    {9, 8, error_line_place, true, "Error 9: write failure to file <%s>\n"},
    {10, 0, outcome_place, false, "Error 10: File < %s > is READONLY; cannot delete!"},
    {8, 8, error_line_place, false, "Error 8: \aRead error on the input file; the output is incomplete!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe output file could not be written to the disk!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe input file was replaced since it was read!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe input file changed its size since it was read!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe output file was removed since it was written!\n"},
    // The key typed twice, the input to be deleted: status 6, as for a key unfit.
    {11, 6, at_cursor, true, "Error 11: The two keys differ\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe input file's length could not be measured!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe input file was changed since it was read!\n"},
    {8, 8, error_line_place, false, "Error 8: \aThe output file was changed since it was written!\n"},
};
// clang-format on

constexpr const ErrorEntry& error_entry(ErrorId id) {
    return error_table[static_cast<std::size_t>(id)];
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
// its %s, and ends the process with the entry's status; open streams are
// written out and closed by the exit.
[[noreturn]] void fatal_error(const ErrorEntry& entry, const char* name = nullptr);

// Writes a warning's message as fatal_error does; the run goes on, and ends
// with the highest status of the warnings shown.
void show_warning(const ErrorEntry& entry, const char* name = nullptr);

// The exit status of a run that reached its end: 0, or that of a warning.
int run_exit_status();
