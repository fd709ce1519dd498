#pragma once
// The numbered error messages and the ending of the process on a fatal one.

// Fatal: each ends the process with the status beside it.
inline constexpr char cannot_open_input_format[] = "Error 1: Cannot open file <%s> for reading\n";
inline constexpr char cannot_create_output_format[] =
    "Error 2: Cannot create file <%s> for writing\n";
inline constexpr char bad_mode_text[] = "Error 3: Unrecognized cipher mode\n";
inline constexpr char bad_buffer_size_text[] = "Error 4: Invalid internal buffer size\n";
inline constexpr char bad_keep_answer_text[] = "Error 5: \aInvalid exist made on input file\n";
inline constexpr char key_too_short_text[] = "Error 6: selected key is too short\n";
inline constexpr char output_write_failed_format[] =
    "\aError 7: write to file < %s >\n\t  KVT processing aborted.";
inline constexpr char wipe_write_failed_format[] = "Error 9: write failure to file <%s>\n";

// Warnings: the run goes on.
inline constexpr char lengths_differ_text[] =
    "Error 8: \aInput and output file lengths different!\n";
inline constexpr char cannot_delete_format[] = "Error 10: File < %s > is READONLY; cannot delete!";

inline constexpr int cannot_open_input_status = 1;
inline constexpr int cannot_create_output_status = 2;
inline constexpr int bad_mode_status = 3;
inline constexpr int bad_buffer_size_status = 4;
inline constexpr int bad_keep_answer_status = 5;
inline constexpr int key_too_short_status = 6;
inline constexpr int output_write_failed_status = 7;
inline constexpr int wipe_write_failed_status = 8;

// Writes the message at the cursor and ends the process with status; open
// streams are written out and closed by the exit.
[[noreturn]] void fatal_error(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
