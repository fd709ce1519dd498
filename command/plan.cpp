#include "command/plan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/file_guards.h"
#include "core/output_policy.h"

bool is_standard(const std::string& name) {
    return name == standard_stream_name;
}

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of the call's other operands, refused ones included, for the
// output policy: none of them is replaced.
std::vector<struct stat> other_inputs(const CommandLine& line, const Job& job) {
    std::vector<struct stat> others;
    for (const char* operand : line.inputs) {
        struct stat input;
        if (job.input != operand && !is_standard(operand) && stat(operand, &input) == 0)
            others.push_back(input);
    }
    return others;
}

// A symbolic link that leads nowhere is a name that exists: without -f it
// is refused here, as an existing file is, not after the whole run.
bool dangling_link_not_replaced(const CommandLine& line, const Job& job) {
    struct stat link, target;
    return !line.force && lstat(job.output.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
           stat(job.output.c_str(), &target) != 0;
}

// The regular file the key is read from, if it is.
std::optional<struct stat> key_file_status(const CommandLine& line) {
    struct stat key;
    bool known = false;
    if (line.key_source == KeySource::File)
        known = std::strcmp(line.key_file, standard_stream_name) == 0
                    ? fstat(STDIN_FILENO, &key) == 0
                    : stat(line.key_file, &key) == 0;
    else if (line.key_source == KeySource::Descriptor)
        known = fstat(line.key_fd, &key) == 0;
    if (!known || !S_ISREG(key.st_mode)) return std::nullopt;
    return key;
}

// INPUTs that must not run: the key file when it would be wiped, and a
// file already named by an earlier INPUT (hard links, a symbolic link and
// its target), whose first run's wipe would take it from the second.
std::vector<Job> refuse_key_and_repeated_inputs(const CommandLine& line,
                                                const std::optional<struct stat>& key,
                                                std::vector<Job> jobs, Plan& plan) {
    std::vector<Job> kept;
    std::vector<std::pair<struct stat, std::string>> seen;
    for (Job& job : jobs) {
        struct stat input;
        if (is_standard(job.input) || stat(job.input.c_str(), &input) != 0) {
            kept.push_back(std::move(job));
            continue;
        }
        if (line.wipe && key && same_file(input, *key)) {
            plan.refused.push_back({job.input, ErrorId::InputIsKeyFile, {}});
            continue;
        }
        auto earlier = std::find_if(seen.begin(), seen.end(),
                                    [&](const auto& one) { return same_file(one.first, input); });
        if (earlier != seen.end()) {
            plan.refused.push_back({job.input, ErrorId::InputRepeated, earlier->second});
            continue;
        }
        seen.emplace_back(input, job.input);
        kept.push_back(std::move(job));
    }
    return kept;
}

}  // namespace

Plan plan_jobs(const CommandLine& line) {
    Plan plan;
    std::vector<Job> jobs;
    if (line.suffix) {
        std::size_t suffix_length = std::strlen(line.suffix);
        for (const char* input : line.inputs) {
            std::string name = input;
            if (*line.mode == CipherMode::Encrypt) {
                jobs.push_back({name, name + line.suffix});
            } else if (ends_with(name, line.suffix) && name.size() > suffix_length &&
                       name[name.size() - suffix_length - 1] != '/') {
                jobs.push_back({name, name.substr(0, name.size() - suffix_length)});
            } else {
                plan.refused.push_back({name, ErrorId::InputLacksSuffix, line.suffix});
            }
        }
    } else {
        std::string input = line.inputs.empty() ? standard_stream_name : line.inputs[0];
        std::string output = line.output ? line.output : standard_stream_name;
        jobs.push_back({input, output});
    }
    std::optional<struct stat> key = key_file_status(line);
    jobs = refuse_key_and_repeated_inputs(line, key, std::move(jobs), plan);
    for (const Job& job : jobs) {
        if (is_standard(job.output)) {
            if (!line.force && isatty(STDOUT_FILENO) == 1)
                plan.refused.push_back({job.output, ErrorId::OutputIsTerminal, {}});
            else
                plan.jobs.push_back(job);
            continue;
        }
        if (dangling_link_not_replaced(line, job)) {
            plan.refused.push_back({job.output, ErrorId::OutputExists, {}});
            continue;
        }
        struct stat existing;
        if (stat(job.output.c_str(), &existing) == 0) {
            std::vector<struct stat> others = other_inputs(line, job);
            OutputRules rules;
            rules.key_file = key ? &*key : nullptr;
            rules.other_inputs = others.data();
            rules.other_input_count = others.size();
            rules.name = job.output.c_str();
            rules.existing_replaced = line.force;
            rules.terminal_allowed = true;  // asked once the device is open
            if (std::optional<ErrorId> refused = output_refusal(existing, rules)) {
                plan.refused.push_back({job.output, *refused, {}});
                continue;
            }
        }
        plan.jobs.push_back(job);
    }
    return plan;
}
