#include "command/stderr_printer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "command/command_messages.h"
#include "console/safe_name.h"
#include "core/progress.h"
#include "process/ending_cleanup.h"

namespace {

std::string shown(const std::string& name) {
    return name_for_terminal(name.c_str());
}

// Of a length that cannot be measured, the count alone, every MiB.
constexpr std::uint64_t unmeasured_step = 1 << 20;

void show_progress(void* context, std::uint64_t done, std::uint64_t total) {
    auto& progress = *static_cast<ErrorStreamProgress*>(context);
    if (done < progress.next_count) return;
    if (total == unmeasured_length) {
        std::fprintf(stderr, "\r%s%" PRIu64 " bytes", progress.label.c_str(), done);
        progress.next_count = done + unmeasured_step;
    } else {
        std::int64_t percent = whole_percent(done, total);
        if (percent > progress.last_percent) {
            std::fprintf(stderr, "\r%s%" PRId64 "%%  %" PRIu64 " bytes", progress.label.c_str(),
                         percent, done);
            progress.last_percent = percent;
        }
        progress.next_count = next_percent_count(progress.last_percent, total);
    }
    std::fflush(stderr);
    progress.shown = true;
}

const char* fate_word(WipeResult result) {
    switch (result) {
    case WipeResult::Deleted: return "wiped and deleted";
    case WipeResult::Kept: return "kept";
    default: return "not deleted";
    }
}

// Prepared before the wipe, for a signal that cuts it short.
std::string cut_short_notice;

}  // namespace

void say(const std::string& name, std::string_view text, int system_error) {
    std::string message = "kvt: ";
    if (!name.empty()) message += name + ": ";
    message += text;
    if (system_error != 0) message += std::string(": ") + std::strerror(system_error);
    message += '\n';
    std::fputs(message.c_str(), stderr);
}

std::string display_name(const std::string& name, Concerns concerns) {
    if (is_standard(name))
        return concerns == Concerns::Input ? "standard input" : "standard output";
    return shown(name);
}

void say_fault(const std::string& name, ErrorId id, int system_error, const std::string& detail,
               const std::string& consequence) {
    std::string text = command_message(id).text;
    std::size_t slot = text.find("%s");
    if (slot != std::string::npos) text.replace(slot, 2, shown(detail));
    if (system_error != 0) text += std::string(": ") + std::strerror(system_error);
    Concerns concerns = facts_of(id).concerns;
    say(concerns == Concerns::Key ? std::string() : display_name(name, concerns),
        text + consequence);
}

OnByte ErrorStreamPrinter::progress_for(const std::string& doing, const std::string& name) {
    if (!progress_shown_) return {};
    progress_ = ErrorStreamProgress{};
    progress_.label = "kvt: " + name + ": " + doing + " ";
    return {show_progress, &progress_, &progress_.next_count};
}

void ErrorStreamPrinter::end_progress() {
    if (progress_.shown) std::fputs("\n", stderr);
    progress_.shown = false;
}

void ErrorStreamPrinter::run_starting(const RunRequest& request) {
    mode_ = request.mode;
}

OnByte ErrorStreamPrinter::run_progress() {
    return progress_for(mode_ == CipherMode::Encrypt ? "encrypting" : "decrypting",
                        display_name(job_.input, Concerns::Input));
}

void ErrorStreamPrinter::run_ended() {
    end_progress();
}

void ErrorStreamPrinter::run_fault(const Fault& fault, const RunResult& result) {
    const std::string& name =
        facts_of(fault.id).concerns == Concerns::Input ? job_.input : job_.output;
    // A doubt about an output written as a new file: it is not put in place.
    std::string consequence;
    if (result.ended_at == RunStep::Checking && result.verdict.doubt == fault.id)
        consequence = "; " + display_name(job_.output, Concerns::Output) + " not written";
    say_fault(name, fault.id, fault.system_error, {}, consequence);
}

void ErrorStreamPrinter::output_checked(const RunResult& result) {
    // The output is kept as it is; the input too.
    if (!result.fault && result.input_changed)
        say_fault(job_.input, ErrorId::InputChangedWhileRead, 0, {},
                  wipe_ ? "; " + shown(job_.input) + " is not deleted" : std::string());
    if (!result.fault) return;
    // What went out directly is out, and incomplete.
    const Fault& doubt = *result.fault;
    const std::string& name =
        facts_of(doubt.id).concerns == Concerns::Input ? job_.input : job_.output;
    say_fault(name, doubt.id, doubt.system_error, {},
              "; " + display_name(job_.output, Concerns::Output) + " is incomplete");
}

void ErrorStreamPrinter::fate_starting(const RunResult& result) {
    if (wipe_ && !result.fault &&
        (result.kept == KeptBecause::OutputNotFile || result.kept == KeptBecause::InputNotFile))
        say(shown(job_.input), "kept: only a regular file written to a regular output is wiped");
}

WipeWatch ErrorStreamPrinter::wipe_watch() {
    if (!wipe_) return {};
    cut_short_notice =
        "\nkvt: " + shown(job_.input) +
        ": the wipe was cut short; the input is partly overwritten and not deleted\n";
    WipeWatch watch;
    watch.on_byte = progress_for("wiping", shown(job_.input));
    watch.starting = [](void*) { set_ending_notice_on_error_stream(cut_short_notice.c_str()); };
    watch.finishing = [](void*) { clear_ending_notice(); };
    return watch;
}

void ErrorStreamPrinter::fate_settled(const RunResult& result) {
    clear_ending_notice();
    end_progress();
    if (result.fault) return;  // told when the output was checked
    const WipeOutcome& fate = result.fate;
    if (wipe_ && fate.result != WipeResult::Deleted && fate.result != WipeResult::Kept) {
        ErrorId cause = fate.result == WipeResult::NotOpened
                            ? ErrorId::WipeOpenFailed
                            : fate.cause.value_or(ErrorId::WipeWriteFailed);
        // Past the first byte, the input's content is gone from it: only the
        // output holds it, if the output is what it was.
        std::string consequence;
        if (fate.result == WipeResult::Stopped)
            consequence = "; the wipe stopped: " + std::to_string(fate.overwritten) + " of " +
                          std::to_string(result.counters.bytes_processed) + " bytes of " +
                          shown(job_.input) + " overwritten, the rest kept, and not deleted";
        else if (fate.result == WipeResult::NameStayed && cause != ErrorId::CannotDelete)
            consequence = "; " + shown(job_.input) + " is overwritten, but its name is kept";
        else if (fate.result != WipeResult::WriteFailed && cause != ErrorId::CannotDelete)
            consequence = "; " + shown(job_.input) + " is not deleted";
        const std::string& name =
            facts_of(cause).concerns == Concerns::Input ? job_.input : job_.output;
        say_fault(name, cause, fate.system_error, {}, consequence);
    }
    if (verbose_) {
        char report[160];
        std::snprintf(report, sizeof report,
                      "%" PRIu64 " bytes, %" PRIu64 " keys generated, input %s",
                      result.counters.bytes_processed, result.key.updates, fate_word(fate.result));
        std::string text = report;
        // Its other names named the same file: they now read 0xFF.
        if (fate.result == WipeResult::Deleted && result.input_links > 1)
            text += " (one of its " + std::to_string(result.input_links) +
                    " names; the other names now hold the wiped bytes)";
        say(display_name(job_.input, Concerns::Input) + " -> " +
                display_name(job_.output, Concerns::Output),
            text);
    }
}
