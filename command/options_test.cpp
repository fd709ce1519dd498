// The option parser: the modes, where the data goes, and each usage error,
// from argv alone (nothing is opened).
#include "command/options.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The record points into argv, so each call's words are kept to the end.
CommandLine parsed(std::vector<std::string> words) {
    // The record's output, suffix and inputs are plain pointers to these characters, and a short
    // string may hold its characters inside the string object itself. A deque that grows at its
    // end leaves its earlier elements in place, so records from earlier calls stay valid too.
    static std::deque<std::vector<std::string>> kept_words;
    static std::deque<std::vector<char*>> kept_argv;
    // getopt_long takes argv[0] as the program's name and starts at argv[1]; without this word
    // each case's first option would be skipped.
    words.insert(words.begin(), "kvt");
    std::vector<std::string>& stored = kept_words.emplace_back(std::move(words));
    std::vector<char*>& argv = kept_argv.emplace_back();
    // The pointers are taken only once the words are in their final place; after this loop stored
    // must not grow or change.
    for (std::string& word : stored) argv.push_back(word.data());
    // As for main, argv[argc] is null but not counted: the one word "-k" gives an argc of 2 and
    // three pointers.
    argv.push_back(nullptr);
    // The cases call the parser many times in one process, so each call has to begin getopt_long's
    // scan afresh.
    return parse_command_line(static_cast<int>(stored.size()), argv.data());
}

TEST(Options, ModeOutputAndSuffixInEffect) {
    // Two predicates tell the three apart: StandardOutput expects writes_standard_output alone to
    // be true, NamedBeside expects names_outputs alone, and NamedOutput expects neither.
    enum Where { StandardOutput, NamedOutput, NamedBeside };
    struct Case {
        std::vector<std::string> words;
        CipherMode mode;
        Where where;
        // Expected even where no output is named from it: without -S it is ".kvt" for standard
        // output and -o too.
        const char* suffix;
        bool recursive;
    };
    // Giving -e twice is no conflict, "-dk key" is -d followed by -k with its argument, and "-o -"
    // counts as standard output just as -c does.
    const Case cases[] = {
        {{"-q", "-k", "key"}, CipherMode::Encrypt, StandardOutput, ".kvt", false},
        {{"-d", "-k", "key"}, CipherMode::Decrypt, StandardOutput, ".kvt", false},
        {{"-e", "-e", "-k", "key", "-"}, CipherMode::Encrypt, StandardOutput, ".kvt", false},
        {{"-k", "key", "a", "b"}, CipherMode::Encrypt, NamedBeside, ".kvt", false},
        {{"-dk", "key", "--suffix=.x", "a.x"}, CipherMode::Decrypt, NamedBeside, ".x", false},
        {{"-k", "key", "-S", ".enc", "-r", "dir"}, CipherMode::Encrypt, NamedBeside, ".enc", true},
        {{"--recursive", "-k", "key", "dir"}, CipherMode::Encrypt, NamedBeside, ".kvt", true},
        {{"-c", "-k", "key", "a"}, CipherMode::Encrypt, StandardOutput, ".kvt", false},
        {{"-dc", "-k", "key", "a.kvt"}, CipherMode::Decrypt, StandardOutput, ".kvt", false},
        {{"--stdout", "-k", "key", "a"}, CipherMode::Encrypt, StandardOutput, ".kvt", false},
        {{"-k", "key", "-o", "-", "a"}, CipherMode::Encrypt, StandardOutput, ".kvt", false},
        {{"-k", "key", "-o", "out", "a"}, CipherMode::Encrypt, NamedOutput, ".kvt", false},
        // Abbreviations of one option only are that option.
        {{"--dec", "--key-fi=key", "--out=o", "a"},
         CipherMode::Decrypt,
         NamedOutput,
         ".kvt",
         false},
    };
    for (const Case& c : cases) {
        CommandLine line = parsed(c.words);
        std::string label = c.words[0] + " " + c.words.back();
        // A failed ASSERT leaves the test at once, so the optional mode below is not dereferenced
        // when a usage error may have left it empty.
        ASSERT_EQ(CommandAction::Run, line.action) << label << ": " << line.usage_error;
        EXPECT_EQ(c.mode, *line.mode) << label;
        EXPECT_EQ(c.where == StandardOutput, writes_standard_output(line)) << label;
        EXPECT_EQ(c.where == NamedBeside, names_outputs(line)) << label;
        EXPECT_STREQ(c.suffix, suffix_in_effect(line)) << label;
        EXPECT_EQ(c.recursive, line.recursive) << label;
    }
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    // The texts must match exactly, down to the order of the possibilities listed. "-k -" fails
    // without any INPUT because the data then defaults to standard input as well.
    const Case cases[] = {
        {{"-e", "-d", "a"}, "-e (--encrypt) and -d (--decrypt) exclude each other"},
        {{"--ver"}, "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
        {{"--key", "k", "a"},
         "option '--key' is ambiguous; possibilities: '--key-file' '--key-fd' '--key-env'"},
        {{"--quiet=yes"}, "option '--quiet' doesn't allow an argument"},
        {{"--no-such", "a"}, "unrecognized option '--no-such'"},
        {{"--no-such=3", "a"}, "unrecognized option '--no-such'"},
        {{"-x", "a"}, "unrecognized option '-x'"},
        {{"-k"}, "option '-k' requires an argument"},
        {{"--output"}, "option '--output' requires an argument"},
        {{"-k", "key", "-o", "out", "a", "b"}, "-o (--output) takes one INPUT only"},
        {{"-k", "key", "-c", "a", "b"}, "-c (--stdout) takes one INPUT only"},
        {{"-k", "key", "-c", "-o", "out", "a"},
         "-c (--stdout) and -o (--output) cannot be given together"},
        {{"-k", "key", "-r", "-o", "out", "a"},
         "-r (--recursive) cannot be given with -o (--output) or -c (--stdout)"},
        {{"-k", "key", "-r", "-c", "a"},
         "-r (--recursive) cannot be given with -o (--output) or -c (--stdout)"},
        {{"-k", "key", "-S", ".x", "-o", "out", "a"},
         "-S (--suffix) and -o (--output) cannot be given together"},
        {{"-k", "key", "-S", "", "a"}, "the suffix is empty"},
        {{"-k", "key", "-S", "d/.x", "a"}, "the suffix cannot hold a '/'"},
        {{"-k", "key", "-S", ".x"}, "-S (--suffix) needs at least one INPUT"},
        {{"-k", "key", "-S", ".x", "-"}, "-S (--suffix) takes files, not standard input"},
        {{"-k", "key", "a", "-"}, "standard input (-) cannot be one of several INPUTs"},
        {{"-k", "-"}, "standard input cannot give both the key and the data"},
        {{"-k", "key", "--wipe"}, "--wipe needs an INPUT file and an output file"},
        {{"-k", "key", "--wipe", "-c", "a"}, "--wipe needs an INPUT file and an output file"},
        {{"-k", "key", "--key-env=K", "a"},
         "only one of --key-file, --key-fd and --key-env may be given"},
        {{"-q", "-v", "-k", "key", "a"}, "-q (--quiet) and -v (--verbose) exclude each other"},
    };
    for (const Case& c : cases) {
        CommandLine line = parsed(c.words);
        // EXPECT lets the text be compared even when the action is wrong, and the remaining cases
        // still run.
        EXPECT_EQ(CommandAction::UsageError, line.action) << c.error;
        // usage_error is a std::string, so this compares characters, not pointers.
        EXPECT_EQ(c.error, line.usage_error);
    }
}

}  // namespace
