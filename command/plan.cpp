#include "command/plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ftw.h>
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

// The names of every INPUT of the call: as given, the files a walk found,
// and those refused on the way.
std::vector<std::string> operand_names(const CommandLine& line, const std::vector<Job>& jobs,
                                       const Plan& plan) {
    std::vector<std::string> names(line.inputs.begin(), line.inputs.end());
    for (const Job& job : jobs) names.push_back(job.input);
    for (const Refusal& refused : plan.refused)
        if (facts_of(refused.id).concerns == Concerns::Input) names.push_back(refused.name);
    return names;
}

// The files of the call's other operands, refused ones included, for the
// output policy: none of them is replaced.
std::vector<struct stat> other_inputs(const std::vector<std::string>& operands, const Job& job) {
    std::vector<struct stat> others;
    for (const std::string& operand : operands) {
        struct stat input;
        if (job.input != operand && !is_standard(operand) && stat(operand.c_str(), &input) == 0)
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
    // A folder named through a symbolic link is walked, with a slash after
    // it or not (lstat follows a link named with one, nftw does not); the
    // links in it are not.
    struct stat link;
    std::string root = folder;
    std::string bare = folder.substr(0, folder.find_last_not_of('/') + 1);
    if (!bare.empty() && lstat(bare.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        root = bare + "/.";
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
            plan.refused.push_back({job.input, ErrorId::InputIsKeyFile, {}, job.input});
            continue;
        }
        auto earlier = std::find_if(seen.begin(), seen.end(),
                                    [&](const auto& one) { return same_file(one.first, input); });
        if (earlier != seen.end()) {
            plan.refused.push_back({job.input, ErrorId::InputRepeated, earlier->second, job.input});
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
    if (names_outputs(line)) {
        name_outputs(line, plan, jobs);
    } else {
        std::string input = line.inputs.empty() ? standard_stream_name : line.inputs[0];
        std::string output = line.output && !line.to_stdout ? line.output : standard_stream_name;
        jobs.push_back({input, output});
    }
    std::optional<struct stat> key = key_file_status(line);
    const std::vector<std::string> operands = operand_names(line, jobs, plan);
    jobs = refuse_key_and_repeated_inputs(line, key, std::move(jobs), plan);
    for (const Job& job : jobs) {
        if (is_standard(job.output)) {
            if (!line.force && isatty(STDOUT_FILENO) == 1)
                plan.refused.push_back({job.output, ErrorId::OutputIsTerminal, {}, job.input});
            else
                plan.jobs.push_back(job);
            continue;
        }
        if (dangling_link_not_replaced(line, job)) {
            plan.refused.push_back({job.output, ErrorId::OutputExists, {}, job.input});
            continue;
        }
        struct stat existing;
        if (stat(job.output.c_str(), &existing) == 0) {
            std::vector<struct stat> others = other_inputs(operands, job);
            OutputRules rules;
            // Told apart from an output that merely exists: -f would only
            // meet the same refusal once the input is open.
            struct stat input;
            if (!is_standard(job.input) && stat(job.input.c_str(), &input) == 0)
                rules.input = &input;
            rules.key_file = key ? &*key : nullptr;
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
