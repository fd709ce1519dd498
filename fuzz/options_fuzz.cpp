// The command line's option parser over arbitrary argument vectors: the
// bytes are split at zero bytes into arguments. Parsing the same vector
// twice gives the same record (nothing of one parse is left for the next),
// a usage error is one line, and what a run gets is within its bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command/options.h"

namespace {

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "options fuzz: %s\n", what);
    std::abort();
}

// Copies of the arguments, so that a parser keeping a pointer into one
// parse's vector would be caught reading freed memory by the next.
struct Arguments {
    std::vector<std::string> texts;
    std::vector<char*> argv;

    explicit Arguments(const std::vector<std::string>& from) : texts(from) {
        for (std::string& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
    }
    int argc() const {
        return static_cast<int>(argv.size() - 1);
    }
};

std::string summary(const CommandLine& line, const Arguments& arguments) {
    std::string text = std::to_string(static_cast<int>(line.action)) + "|" + line.usage_error +
                       "|" + std::to_string(line.mode ? static_cast<int>(*line.mode) : 0) + "|" +
                       std::to_string(line.buffer_size) + "|" +
                       std::to_string(static_cast<int>(line.key_source));
    // Operands are named by their place in argv, which differs between copies.
    for (const char* input : line.inputs) {
        std::size_t place = 0;
        while (place < arguments.texts.size() && arguments.argv[place] != input) ++place;
        require(place < arguments.texts.size(), "an operand that is not an argument");
        text += "|" + std::to_string(place);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts{"kvt"};
    std::string current;
    for (std::size_t at = 0; at < size; ++at) {
        if (data[at] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[at]);
        }
    }
    texts.push_back(current);

    std::string first;
    {
        Arguments arguments(texts);
        CommandLine line = parse_command_line(arguments.argc(), arguments.argv.data());
        first = summary(line, arguments);
        require((line.action == CommandAction::UsageError) == !line.usage_error.empty(),
                "a usage error without words, or words without one");
        require(line.usage_error.find('\n') == std::string::npos, "a usage error of two lines");
        if (line.action == CommandAction::Run)
            require(line.buffer_size_bad ||
                        (line.buffer_size >= 1 && line.buffer_size <= max_buffer_size),
                    "a buffer size out of bounds");
    }
    Arguments again(texts);
    CommandLine line = parse_command_line(again.argc(), again.argv.data());
    require(summary(line, again) == first, "the same arguments parsed differently");
    return 0;
}
