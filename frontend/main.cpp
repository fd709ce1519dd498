#include <cstdio>
#include <cstring>

#include "frontend/sequence.h"
#include "kvt_version.h"

namespace {

constexpr char help_text[] =
    "Usage: kvt [--help | --version]\n"
    "Encrypts one file into another, or decrypts it back, with a byte-wise stream\n"
    "cipher keyed by a key you type, and can then overwrite and delete the input.\n"
    "\n"
    "kvt asks six questions on an 80 x 25 text screen: the input file name, the\n"
    "output file name, the mode (1 encrypt, 2 decrypt), the buffer size (0 for\n"
    "55000), whether to delete the input (0 or empty: delete, 1: keep) and the key.\n"
    "The answers can also come from a file or a pipe, one per line:\n"
    "\n"
    "  printf 'in\\nout\\n1\\n0\\n1\\nmy key\\n' | kvt\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and the licence and exit\n"
    "\n"
    "Any other argument is ignored. The manual page kvt(1) describes it in full:\n"
    "man kvt, or man -l man/kvt.1 in the source tree.\n";

// KVT_VERSION is a string literal, so the text is made whole at compile time.
constexpr char version_text[] = "kvt " KVT_VERSION "\nLicense: MIT\n";

// Both go to standard output, as the conventions of command-line tools have
// it; a text that could not be written gives status 1.
int print_and_end(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) return print_and_end(help_text);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return print_and_end(version_text);
    run_program();
}
