#pragma once
// Files and folders for tests: a scratch folder removed at the end, whole
// files written and read, hex and random bytes, and the sample file's bytes.

#include <cstddef>
#include <random>
#include <string>

// A sample input, and its bytes encrypted under the key "abcd" (a known
// answer of the cipher's tests).
inline const std::string hello = "Hello, world!\n";
inline const std::string hello_under_abcd_hex = "4ef2034d966e01aaa6f7c0bd0a5d";

// A fresh folder under /tmp, removed with its contents at the end.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const {
        return path + "/" + name;
    }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
std::string hex_to_bytes(const std::string& hex);
bool ends_with(const std::string& text, const std::string& tail);
// length bytes drawn from low to high.
std::string random_bytes(std::mt19937& generator, std::size_t length, int low = 0, int high = 255);
std::string bytes_to_hex(const std::string& bytes);
