/*
 * Holds the fixed texts on kvt's use and version as character arrays whose contents are settled at
 * compile time, so showing one needs no formatting and no allocation. Being inline constexpr, each
 * array is one object however many source files include the header. The usage text restates rules
 * that the option parser keeps, so a change to an option's meaning or limit there has to be
 * carried over here by hand.
 */
#pragma once
// The command line's --help and --version texts.

#include "kvt_version.h"

// Adjacent literals are joined into one, so each line needs its own line feed: drop one and two
// lines run together. In the printf example the backslashes are doubled, so that the user sees a
// backslash and an n and can copy the command as it stands. The 55000 of -b is written out, while
// the parser turns 0 into max_buffer_size, so the two have to change together.
inline constexpr char help_text[] =
    "Usage: kvt\n"
    "  or:  kvt (-e | -d) [OPTION]... [-o OUTPUT] [--] [INPUT]\n"
    "  or:  kvt (-e | -d) [OPTION]... -S SUFFIX [--] INPUT...\n"
    "  or:  kvt -h | --help          kvt -V | --version\n"
    "Encrypts one file into another, or decrypts it back, with a byte-wise stream\n"
    "cipher keyed by a key you type, and can then overwrite and delete the input.\n"
    "\n"
    "With no argument, kvt asks six questions on an 80 x 25 text screen: the input\n"
    "file name, the output file name, the mode (1 encrypt, 2 decrypt), the buffer\n"
    "size (0 for 55000), whether to delete the input (0 or empty: delete, 1: keep)\n"
    "and the key. The answers can also come from a file or a pipe, one per line:\n"
    "\n"
    "  printf 'in\\nout\\n1\\n0\\n1\\nmy key\\n' | kvt\n"
    "\n"
    "With options, kvt reads INPUT (standard input when there is none, or for -)\n"
    "and writes OUTPUT (standard output for -, and when the data comes from\n"
    "standard input without -o). A new OUTPUT file appears only once it is whole.\n"
    "\n"
    "  -e, --encrypt          encrypt\n"
    "  -d, --decrypt          decrypt; one of -e and -d is required\n"
    "  -o, --output=FILE      the output of the one INPUT\n"
    "  -S, --suffix=SUFFIX    for one or more INPUT files: encryption writes\n"
    "                         INPUT+SUFFIX, decryption takes INPUTs that end in\n"
    "                         SUFFIX and writes the name without it\n"
    "  -k, --key-file=FILE    the key is FILE's first line (-: standard input)\n"
    "      --key-fd=N         the key is the first line read from descriptor N\n"
    "      --key-env=VAR      the key is VAR's value; VAR is removed once read\n"
    "                         (without these, the key is asked on the terminal,\n"
    "                         twice when encrypting or with --wipe)\n"
    "  -b, --buffer-size=N    bytes read at a time, 1 to 55000 (0: 55000)\n"
    "      --wipe             once the output is whole and on storage, overwrite\n"
    "                         the INPUT file with 0xFF and delete it\n"
    "      --wipe-random      with --wipe and -d: wipe even when the output looks\n"
    "                         like random bytes, as a wrong key gives\n"
    "  -f, --force            replace an existing OUTPUT; allow a terminal as output\n"
    "  -q, --quiet            no progress and no notices\n"
    "  -v, --verbose          a line for each file on standard error\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and the licence and exit\n"
    "\n"
    "Exit status: 0 when everything asked was done; otherwise the largest of\n"
    "1 (an input), 2 (an output), 4 (the buffer size), 6 (the key), 7 (a write),\n"
    "8 (an incomplete output, or an input --wipe did not delete), 64 (usage).\n"
    "The manual page kvt(1) describes it in full: man kvt, or man -l man/kvt.1\n"
    "in the source tree.\n";

// KVT_VERSION is a string literal, so the text is made whole at compile time.
inline constexpr char version_text[] = "kvt " KVT_VERSION "\nLicense: MIT\n";

// Unlike the two texts above, this one has no line end; the code that shows it has to add one.
inline constexpr char try_help[] = "Try 'kvt --help'.";
