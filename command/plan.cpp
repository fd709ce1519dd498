#include "command/plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ftw.h>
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

// What a walk of a folder found; nftw gives its callback no context.
struct Walk {
    std::vector<std::string> files;
    std::vector<Refusal> refused;
};
Walk* current_walk = nullptr;

int walked(const char* path, const struct stat* status, int kind, struct FTW*) {
    Walk& walk = *current_walk;
    if (kind == FTW_F && S_ISREG(status->st_mode))
        walk.files.push_back(path);
    else if (kind == FTW_DNR || kind == FTW_NS)  // a folder not read, a name not looked at
        walk.refused.push_back({path, ErrorId::CannotOpenInput, {}, path, errno});
    else if (kind != FTW_D && kind != FTW_DP)
        walk.refused.push_back({path, ErrorId::InputNotRegular, {}, path, 0});
    return 0;
}

// The regular files under folder, in the order of their names; the files
// are all named before any output is made, so no output is walked.
void walk_folder(const std::string& folder, Plan& plan, std::vector<std::string>& names) {
    Walk walk;
    current_walk = &walk;
    // A folder named through a symbolic link is walked; the links in it are not.
    struct stat link;
    std::string root = folder;
    if (lstat(root.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) root += "/.";
    if (nftw(root.c_str(), walked, 16, FTW_PHYS) != 0)
        walk.refused.push_back({folder, ErrorId::CannotOpenInput, {}, folder, errno});
    current_walk = nullptr;
    std::sort(walk.files.begin(), walk.files.end());
    std::sort(walk.refused.begin(), walk.refused.end(),
              [](const Refusal& a, const Refusal& b) { return a.name < b.name; });
    names.insert(names.end(), walk.files.begin(), walk.files.end());
    plan.refused.insert(plan.refused.end(), walk.refused.begin(), walk.refused.end());
}

// The INPUTs to run when each output is named from its input: the files
// named, and those of each folder with -r.
std::vector<std::string> named_inputs(const CommandLine& line, Plan& plan) {
    std::vector<std::string> names;
    for (const char* input : line.inputs) {
        struct stat status;
        if (stat(input, &status) != 0 || !S_ISDIR(status.st_mode))
            names.push_back(input);
        else if (line.recursive)
            walk_folder(input, plan, names);
        else
            plan.refused.push_back({input, ErrorId::InputIsFolder, {}, input});
    }
    return names;
}

// Each named input with the output named from it, or its refusal.
void name_outputs(const CommandLine& line, Plan& plan, std::vector<Job>& jobs) {
    std::string suffix = suffix_in_effect(line);
    for (const std::string& name : named_inputs(line, plan)) {
        bool has_suffix = ends_with(name, suffix) && name.size() > suffix.size() &&
                          name[name.size() - suffix.size() - 1] != '/';
        bool encrypting = *line.mode == CipherMode::Encrypt;
        struct stat status;
        if (encrypting && has_suffix && !line.force)
            plan.refused.push_back({name, ErrorId::InputHasSuffix, suffix, name});
        else if (!encrypting && !has_suffix)
            plan.refused.push_back({name, ErrorId::InputLacksSuffix, suffix, name});
        else if (stat(name.c_str(), &status) != 0)  // told before the key is asked for it
            plan.refused.push_back({name, ErrorId::CannotOpenInput, {}, name, errno});
        else if (encrypting)
            jobs.push_back({name, name + suffix});
        else
            jobs.push_back({name, name.substr(0, name.size() - suffix.size())});
    }
}

}  // namespace

Plan plan_jobs(const CommandLine& line) {
    Plan plan;
    std::vector<Job> jobs;
    if (names_outputs(line)) {
        name_outputs(line, plan, jobs);
    } else {
        std::string input = line.inputs.empty() ? standard_stream_name : line.inputs[0];
        std::string output = line.output && !line.to_stdout ? line.output : standard_stream_name;
        jobs.push_back({input, output});
    }
    for (const Job& job : jobs) {
        if (is_standard(job.output)) {
            if (!line.force && isatty(STDOUT_FILENO) == 1)
                plan.refused.push_back({job.output, ErrorId::OutputIsTerminal, {}, job.input});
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
                plan.refused.push_back({job.output, *refused, {}, job.input});
                continue;
            }
        }
        plan.jobs.push_back(job);
    }
    return plan;
}
