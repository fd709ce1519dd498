#include "command/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// Long options without a short twin get codes beyond any character.
enum LongOnly : int { key_fd_option = 256, key_env_option, wipe_option, wipe_random_option };

constexpr char short_options[] = ":edo:S:k:b:fqvhV";

const option long_options[] = {
    {"encrypt", no_argument, nullptr, 'e'},
    {"decrypt", no_argument, nullptr, 'd'},
    {"output", required_argument, nullptr, 'o'},
    {"suffix", required_argument, nullptr, 'S'},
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
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= limit;
}

void set_key_source(CommandLine& line, KeySource source) {
    if (line.key_source != KeySource::Terminal && line.key_source != source)
        line.usage_error = "only one of --key-file, --key-fd and --key-env may be given";
    line.key_source = source;
}

// The option getopt_long could not take, as the user typed it.
std::string offending_option(char** argv, int at, int short_code) {
    std::string word = argv[at - 1];
    bool long_form = word.rfind("--", 0) == 0;
    if (!long_form && short_code > 0 && short_code < 256)
        return std::string("-") + static_cast<char>(short_code);
    std::size_t equals = word.find('=');
    return equals == std::string::npos ? word : word.substr(0, equals);
}

// The rules between options and operands, once all are read.
std::string operand_error(const CommandLine& line) {
    if (!line.mode) return "one of -e (--encrypt) and -d (--decrypt) is required";
    std::size_t files = line.inputs.size();
    if (line.suffix) {
        if (line.output) return "-S (--suffix) and -o (--output) cannot be given together";
        if (*line.suffix == '\0') return "the suffix is empty";
        if (files == 0) return "-S (--suffix) needs at least one INPUT";
        for (const char* input : line.inputs)
            if (is_standard(input)) return "-S (--suffix) takes files, not standard input";
    } else if (files > 1) {
        return line.output ? "-o (--output) takes one INPUT only"
                           : "several INPUTs need -S (--suffix)";
    } else if (files == 1 && !is_standard(line.inputs[0]) && !line.output) {
        return "an INPUT file needs -o (--output) or -S (--suffix)";
    }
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

bool writes_standard_output(const CommandLine& line) {
    if (line.suffix) return false;
    if (line.output) return is_standard(line.output);
    return reads_standard_input(line);
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    bool help = false, version = false;
    opterr = 0;  // every message is this program's own, on one line
    optind = 1;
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
        case 'o': line.output = optarg; break;
        case 'S': line.suffix = optarg; break;
        case 'k':
            set_key_source(line, KeySource::File);
            line.key_file = optarg;
            break;
        case key_fd_option:
            set_key_source(line, KeySource::Descriptor);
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
        default:
            line.usage_error =
                "unrecognized option '" + offending_option(argv, optind, optopt) + "'";
            break;
        }
        if (!line.usage_error.empty()) break;
    }
    if (!line.usage_error.empty()) {
        line.action = CommandAction::UsageError;
        return line;
    }
    if (help || version) {
        line.action = help ? CommandAction::Help : CommandAction::Version;
        return line;
    }
    for (int at = optind; at < argc; ++at) line.inputs.push_back(argv[at]);
    if (line.quiet && line.verbose)
        line.usage_error = "-q (--quiet) and -v (--verbose) exclude each other";
    if (line.usage_error.empty()) line.usage_error = operand_error(line);
    if (!line.usage_error.empty()) line.action = CommandAction::UsageError;
    return line;
}
