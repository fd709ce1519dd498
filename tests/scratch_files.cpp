/*
 * Ties a temporary folder's life to an object, and passes whole files, hex and random data around
 * as byte strings, so zero bytes and line ends survive unchanged.
 */
#include "tests/scratch_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

ScratchDir::ScratchDir() {
    // A writable array, since mkdtemp puts the chosen name over the X's in place.
    char pattern[] = "/tmp/kvt-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    // Reachable by the unprivileged user of the permission tests.
    chmod(path.c_str(), 0777);
}

ScratchDir::~ScratchDir() {
    // Errors go here because a destructor must not throw; permissions come back first, or a folder
    // a test had locked could not be emptied.
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    // A file that cannot be opened reads as an empty string.
    all << in.rdbuf();
    return all.str();
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

std::string hex_to_bytes(const std::string& hex) {
    std::string bytes;
    // "4ef2" gives 0x4e, 0xf2; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string random_bytes(std::mt19937& generator, std::size_t length, int low, int high) {
    std::uniform_int_distribution<int> byte(low, high);
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string bytes_to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        // Unsigned, or bytes from 0x80 up could index digits negatively: 0xf2 gives 15 and 2,
        // "f2".
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}
