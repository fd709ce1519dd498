// The version is defined once, in CMakeLists.txt; the program's texts are
// made from it, but the manual, the README and the Debian changelog carry it
// as text of their own, and must say the same.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvt_version.h"
#include "tests/support.h"

namespace {

struct VersionPlace {
    const char* file;  // under the source folder
    std::string line_start;
    std::string text;  // on the first line that begins with line_start
};

// The first line of text that begins with start, or "" when none does.
std::string line_beginning(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

TEST(Version, EveryDocumentSaysTheProgramsVersion) {
    const std::string version = kvt_version;
    const VersionPlace places[] = {
        {"man/kvt.1", ".TH KVT 1 ", "\"kvt " + version + "\" \"User Commands\""},
        // The first entry is the latest; "-1" is the Debian revision that
        // CMakeLists.txt gives cpack.
        {"packaging/debian/changelog", "kvt (", "kvt (" + version + "-1) "},
        {"README.md", "sudo dpkg -i ", "build/kvt_" + version + "-1_amd64.deb"},
    };
    for (const VersionPlace& place : places) {
        const std::string text = read_file(std::string(KVT_SOURCE_DIR) + "/" + place.file);
        ASSERT_FALSE(text.empty()) << place.file;
        const std::string line = line_beginning(text, place.line_start);
        EXPECT_NE(std::string::npos, line.find(place.text)) << place.file << ": " << line;
    }
}

}  // namespace
