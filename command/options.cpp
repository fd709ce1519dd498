/*
 * Turns argv into a CommandLine, or into a usage error told on one line. parse_command_line lets
 * getopt_long walk the arguments, notes each option and stops at the first it must refuse; then it
 * gathers the operands and has operand_error check how they and the options go together. Those
 * checks use the same predicates on standard input and output that other code can call, so a run
 * is judged by one rule. The result points into argv instead of copying it, so argv must outlive
 * it. getopt_long keeps global state, so two parses must not run at once.
 */
#include "command/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "console/safe_name.h"

namespace {

// Long options without a short twin get codes beyond any character.
enum LongOnly : int { key_fd_option = 256, key_env_option, wipe_option, wipe_random_option };

// The leading colon makes getopt_long return ':' for a missing argument, apart from the '?' of an
// unknown option; without it both would reach the default case. A colon after a letter means that
// the option takes an argument.
constexpr char short_options[] = ":edco:S:rk:b:fqvhV";

// A long option returns the same code as its short twin, so one case in the parser serves both.
// The entry of nulls must stay last: it ends getopt_long's search and the loop in
// long_option_error.
const option long_options[] = {
    {"encrypt", no_argument, nullptr, 'e'},
    {"decrypt", no_argument, nullptr, 'd'},
    {"stdout", no_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"suffix", required_argument, nullptr, 'S'},
    {"recursive", no_argument, nullptr, 'r'},
    {"key-file", required_argument, nullptr, 'k'},
    {"key-fd", required_argument, nullptr, key_fd_option},
    {"key-env", required_argument, nullptr, key_env_option},
    {"buffer-size", required_argument, nullptr, 'b'},
    {"wipe", no_argument, nullptr, wipe_option},
    {"wipe-random", no_argument, nullptr, wipe_random_option},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool is_standard(const char* name) {
    return std::strcmp(name, standard_stream_name) == 0;
}

// A whole decimal number from 0 to limit, nothing else.
bool whole_number(const char* text, long limit, long& value) {
    // strtol would skip leading blanks and take a sign, so the first character must be a digit:
    // "", " 5", "+5" and "-1" stop here. Of the rest, "12x" fails because end stops at the x, and
    // a number too large for long fails by errno, which is why errno is cleared first.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= limit;
}

void set_key_source(CommandLine& line, KeySource source) {
    // Terminal stands for no source chosen yet. The same kind given twice is allowed and the later
    // one counts: -k a -k b reads b.
    if (line.key_source != KeySource::Terminal && line.key_source != source)
        line.usage_error = "only one of --key-file, --key-fd and --key-env may be given";
    line.key_source = source;
}

// The option getopt_long could not take, as the user typed it.
std::string offending_option(char** argv, int at, int short_code) {
    std::string word = argv[at - 1];
    bool long_form = word.rfind("--", 0) == 0;
    // For a short option the code is the refused letter, so in -ex with an unknown x the message
    // names -x and not the whole cluster.
    if (!long_form && short_code > 0 && short_code < 256)
        return std::string("-") + static_cast<char>(short_code);
    std::size_t equals = word.find('=');
    return equals == std::string::npos ? word : word.substr(0, equals);
}

// What getopt_long refused in a long option, in its own words: a prefix
// of several options, an argument given to one that takes none, or a name
// it does not know.
std::string long_option_error(const std::string& word) {
    if (word.size() <= 2 || word.rfind("--", 0) != 0) return "unrecognized option '" + word + "'";
    std::size_t equals = word.find('=');
    // The name lies between the two dashes and the equals sign: in "--key=5" the sign is at 5, so
    // three characters are taken, "key".
    std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string candidates;
    int matches = 0;
    const option* match = nullptr;
    for (const option* known = long_options; known->name; ++known) {
        if (name == known->name) {
            // An exact name beats any longer one that begins with it: "wipe" is --wipe, though
            // --wipe-random matches as a prefix too. The count is set, not raised, so that
            // prefixes met earlier no longer matter.
            matches = 1;
            match = known;
            break;
        }
        // "key" begins key-file, key-fd and key-env, so it counts three and is told as ambiguous
        // with all three names. An empty name, as in "--=x", would match the whole table and is
        // kept out.
        if (!name.empty() && std::strncmp(known->name, name.c_str(), name.size()) == 0) {
            ++matches;
            match = known;
            candidates += std::string(" '--") + known->name + "'";
        }
    }
    std::string typed = "--" + name;
    if (matches > 1) return "option '" + typed + "' is ambiguous; possibilities:" + candidates;
    if (matches == 1 && match->has_arg == no_argument && equals != std::string::npos)
        return std::string("option '--") + match->name + "' doesn't allow an argument";
    return "unrecognized option '" + typed + "'";
}

// The rules between options and operands, once all are read.
std::string operand_error(const CommandLine& line) {
    // The first broken rule is the one told, and an empty string means that none is broken.
    std::size_t files = line.inputs.size();
    bool standard_named = false;
    for (const char* input : line.inputs) standard_named = standard_named || is_standard(input);
    if (standard_named && files > 1) return "standard input (-) cannot be one of several INPUTs";
    if (line.suffix) {
        if (line.output) return "-S (--suffix) and -o (--output) cannot be given together";
        if (*line.suffix == '\0') return "the suffix is empty";
        if (std::strchr(line.suffix, '/')) return "the suffix cannot hold a '/'";
        if (files == 0) return "-S (--suffix) needs at least one INPUT";
        if (standard_named) return "-S (--suffix) takes files, not standard input";
    }
    if (line.output && line.to_stdout)
        return "-c (--stdout) and -o (--output) cannot be given together";
    if (line.output && files > 1) return "-o (--output) takes one INPUT only";
    if (line.to_stdout && files > 1) return "-c (--stdout) takes one INPUT only";
    if (line.recursive && (line.output || line.to_stdout))
        return "-r (--recursive) cannot be given with -o (--output) or -c (--stdout)";
    // This compares the name "-" only; another name for the same file, such as /dev/stdin, is what
    // key_shares_standard_input finds. With no INPUT at all the data is standard input too, so -k
    // - alone is refused.
    if (line.key_source == KeySource::File && is_standard(line.key_file) &&
        reads_standard_input(line))
        return "standard input cannot give both the key and the data";
    if (line.wipe && (reads_standard_input(line) || writes_standard_output(line)))
        return "--wipe needs an INPUT file and an output file";
    if (line.wipe_random && !line.wipe) return "--wipe-random goes with --wipe";
    return {};
}

}  // namespace

bool reads_standard_input(const CommandLine& line) {
    if (line.inputs.empty()) return true;
    for (const char* input : line.inputs)
        if (is_standard(input)) return true;
    return false;
}

// -c decides first, then -o, and only without both does the output follow the input: data from
// standard input goes to standard output, while a named INPUT does not.
bool writes_standard_output(const CommandLine& line) {
    if (line.to_stdout) return true;
    if (line.output) return is_standard(line.output);
    return reads_standard_input(line);
}

bool names_outputs(const CommandLine& line) {
    return !line.output && !writes_standard_output(line);
}

// Null means that -S was not given. An empty -S is not null and is refused by operand_error, so
// the default never stands in for it.
const char* suffix_in_effect(const CommandLine& line) {
    return line.suffix ? line.suffix : default_suffix;
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    bool help = false, version = false;
    opterr = 0;  // every message is this program's own, on one line
    optind = 0;  // 0, not 1: forgets a cluster of short options a refused call left half read
    int code;
    while ((code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        long value = 0;
        switch (code) {
        case 'e':
        case 'd': {
            CipherMode mode = code == 'e' ? CipherMode::Encrypt : CipherMode::Decrypt;
            if (line.mode && *line.mode != mode)
                line.usage_error = "-e (--encrypt) and -d (--decrypt) exclude each other";
            line.mode = mode;
            break;
        }
        case 'c': line.to_stdout = true; break;
        case 'o': line.output = optarg; break;
        case 'S': line.suffix = optarg; break;
        case 'r': line.recursive = true; break;
        case 'k':
            set_key_source(line, KeySource::File);
            line.key_file = optarg;
            break;
        case key_fd_option:
            set_key_source(line, KeySource::Descriptor);
            // The limit keeps an accepted value within an int. A bad number replaces any message
            // set_key_source has just left, so of two faults in one option this one is told.
            if (!whole_number(optarg, 1L << 30, value))
                line.usage_error = std::string("invalid descriptor '") + optarg + "'";
            line.key_fd = static_cast<int>(value);
            break;
        case key_env_option:
            set_key_source(line, KeySource::Environment);
            line.key_variable = optarg;
            break;
        case 'b':
            line.buffer_size_text = optarg;
            // A bad size is flagged and its text kept, but it is no usage error: parsing goes on
            // and the caller has to look at the flag. 0 is a good value and selects
            // max_buffer_size.
            if (!whole_number(optarg, static_cast<long>(max_buffer_size), value))
                line.buffer_size_bad = true;
            else
                line.buffer_size = value == 0 ? max_buffer_size : static_cast<std::size_t>(value);
            break;
        case wipe_option: line.wipe = true; break;
        case wipe_random_option: line.wipe_random = true; break;
        case 'f': line.force = true; break;
        case 'q': line.quiet = true; break;
        case 'v': line.verbose = true; break;
        case 'h': help = true; break;
        case 'V': version = true; break;
        case ':':
            line.usage_error =
                "option '" + offending_option(argv, optind, optopt) + "' requires an argument";
            break;
        default: {
            // A long option is a whole argument that starts with "--"; a '-'
            // inside a cluster of short ones ("-e-d") is only a short one.
            std::string word = offending_option(argv, optind, optopt);
            // The argument is kept whole here because word has lost everything from the equals
            // sign on, and long_option_error needs that sign to tell "--quiet=1" from an unknown
            // name.
            std::string typed = argv[optind - 1];
            bool long_form =
                word.size() > 2 && word.rfind("--", 0) == 0 && typed.rfind(word, 0) == 0;
            line.usage_error =
                long_form ? long_option_error(typed) : "unrecognized option '" + word + "'";
            break;
        }
        }
        // The breaks above leave only the switch; this one leaves the loop, so the first refused
        // option is told and a later -h is not reached.
        if (!line.usage_error.empty()) break;
    }
    if (!line.usage_error.empty()) {
        // What the user typed is in it: one line, with no control character
        // that could move a terminal's cursor.
        line.usage_error = name_for_terminal(line.usage_error.c_str());
        line.action = CommandAction::UsageError;
        return line;
    }
    // Decided before the operands are looked at, so --help works beside options that do not go
    // together, such as -q and -v. With both given, help wins over version.
    if (help || version) {
        line.action = help ? CommandAction::Help : CommandAction::Version;
        return line;
    }
    // getopt_long has moved the operands behind the options, so they run from optind to the end,
    // including names that start with a dash after "--".
    for (int at = optind; at < argc; ++at) line.inputs.push_back(argv[at]);
    if (line.quiet && line.verbose)
        line.usage_error = "-q (--quiet) and -v (--verbose) exclude each other";
    // Encryption by default, as other programs that call a filter expect.
    if (!line.mode) line.mode = CipherMode::Encrypt;
    if (line.usage_error.empty()) line.usage_error = operand_error(line);
    if (!line.usage_error.empty()) {
        line.usage_error = name_for_terminal(line.usage_error.c_str());
        line.action = CommandAction::UsageError;
    }
    return line;
}
