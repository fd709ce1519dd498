#pragma once
// Where every placed text of the program stands on the 80 x 25 screen, as
// (row, column) from the top left, rows 0 to 24 and columns 0 to 79. Texts
// that are not listed follow the one before them at the cursor.

inline constexpr int screen_rows = 25;
inline constexpr int screen_columns = 80;

struct ScreenPlace {
    int row = 0;
    int column = 0;
};

// The dialogue. The banner and the questions follow each other from the top;
// only the key prompts are placed. After each key's line end the screen has
// scrolled up one row, and Errors 1 to 6 and 11 follow at the cursor.
inline constexpr ScreenPlace banner_place{0, 0};
inline constexpr ScreenPlace key_prompt_place{screen_rows - 1, 0};
// "KEY (again): ", when the key is asked twice: the first key's line end has
// scrolled the screen, and the prompt takes the bottom row again.
inline constexpr ScreenPlace key_again_place{screen_rows - 1, 0};

// The run screen: the banner again, the mode line at (4, 0) after it, and
// the run's percentage line.
inline constexpr ScreenPlace run_progress_place{5, 10};

// The report.
inline constexpr ScreenPlace keys_generated_place{8, 0};
inline constexpr ScreenPlace bytes_read_place{9, 0};
inline constexpr ScreenPlace bytes_written_place{10, 0};  // the rule of hyphens follows it
inline constexpr ScreenPlace contact_heading_place{13, 40};
inline constexpr ScreenPlace first_contact_line_place{14, 45};  // one line a row, to row 16
inline constexpr ScreenPlace output_file_place{21, 0};
inline constexpr ScreenPlace masked_key_place{22, 0};

// The proof of the output before a wipe, between the run's percentage and
// the report: its line, and its percentage below it, as the wipe's are.
inline constexpr ScreenPlace proving_place{6, 0};
inline constexpr ScreenPlace proof_progress_place{7, 10};

// Row 19 carries at most one of Errors 7, 8 and 9 in a run, or a notice on
// why the input is kept.
inline constexpr ScreenPlace error_line_place{19, 0};

// The input file's fate. The wipe's percentage shares row 13 with the
// contact heading: it never reaches column 40.
inline constexpr ScreenPlace deleting_place{12, 0};
inline constexpr ScreenPlace wipe_progress_place{13, 10};
inline constexpr ScreenPlace outcome_place{17, 0};  // DELETED, NOT DELETED or Error 10

inline constexpr ScreenPlace final_prompt_place{screen_rows - 1, 0};
