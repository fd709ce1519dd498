#pragma once
// What the program's screen is expected to show: the banner's texts, the
// final prompt, the report's contact line and the part after it, and what a
// piece of this process writes to standard output.

#include <functional>
#include <string>

#include "kvt_version.h"

// The program's own texts that tests of several screens look for.
inline const std::string final_prompt = "Press any key to clear screen and exit to DOS";
inline const std::string banner_title = "                         Kavettan -KVT-";
inline const std::string banner_version = std::string(30, ' ') + "Version " + kvt_version;
inline const std::string banner_notice =
    "        Encrypts or decrypts a file; only the same key decrypts it again";
// The report's contact line naming the README of a binary run from its build
// folder: the source tree's README where its path fits on the row.
std::string expected_contact_readme_line();
// The banner as written to standard output, row 3 left empty.
inline const std::string banner_text =
    banner_title + "\n" + banner_version + "\n" + banner_notice + "\n\n";

// What the input's fate writes: after the report's contact block, before
// the final prompt.
std::string closing_part(const std::string& screen);

// What action writes to standard output (through stdio or the descriptor).
std::string captured_stdout(const std::function<void()>& action);
