#include "command/plan.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/output_policy.h"

bool is_standard(const std::string& name) {
    return name == standard_stream_name;
}

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of the other named inputs, for the output policy.
std::vector<struct stat> other_inputs(const std::vector<Job>& jobs, const Job& job) {
    std::vector<struct stat> others;
    for (const Job& other : jobs) {
        struct stat input;
        if (&other != &job && !is_standard(other.input) && stat(other.input.c_str(), &input) == 0)
            others.push_back(input);
    }
    return others;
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
    for (const Job& job : jobs) {
        if (is_standard(job.output)) {
            if (!line.force && isatty(STDOUT_FILENO) == 1)
                plan.refused.push_back({job.output, ErrorId::OutputIsTerminal, {}});
            else
                plan.jobs.push_back(job);
            continue;
        }
        struct stat existing;
        if (stat(job.output.c_str(), &existing) == 0) {
            std::vector<struct stat> others = other_inputs(jobs, job);
            OutputRules rules;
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
