/*
 * Builds the README line a report should show, cuts the part after the contact block out of a
 * captured screen, and records what a callback prints by pointing descriptor 1 at a temporary
 * file.
 */
#include "tests/screen_texts.h"

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

std::string expected_contact_readme_line() {
    std::string line = std::string("see ") + KVT_SOURCE_DIR + "/README.md,";
    // The fixed words take 15 of the 35 characters, so a source path of up to 20 is named.
    return line.size() <= 35 ? line : "see the README.md kvt came with,";
}

std::string closing_part(const std::string& screen) {
    const std::string contact_end = "\"Reporting problems\"";
    std::size_t start = screen.find(contact_end);
    if (start == std::string::npos) return "<no report>";
    start += contact_end.size();
    std::size_t end = screen.rfind(final_prompt);
    if (end == std::string::npos || end < start) return screen.substr(start);
    return screen.substr(start, end - start);
}

std::string captured_stdout(const std::function<void()>& action) {
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    if (!capture || saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "standard output cannot be captured";
        return "";
    }
    action();
    // Text still in stdio's buffer must go to the file before descriptor 1 is restored.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0) text.append(chunk, got);
    std::fclose(capture);
    return text;
}
