#pragma once
// The run's two files, and what the wipe of the input checks them against.

#include <cstdio>
#include <sys/stat.h>

// The same file: device and inode, by whatever name or descriptor.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct RunFiles {
    std::FILE* input_stream = nullptr;
    std::FILE* output_stream = nullptr;
    struct stat input_status = {};   // as opened, before the first read
    struct stat output_status = {};  // as the report left it, synced
};
