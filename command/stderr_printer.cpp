#include "command/stderr_printer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "cipher/wide_math.h"
#include "command/command_messages.h"
#include "console/safe_name.h"
#include "core/output_proof.h"
#include "core/progress.h"
#include "process/ending_cleanup.h"

namespace {

std::string shown(const std::string& name) {
    return name_for_terminal(name.c_str());
}

// A few redraws a second; the rate and the time left once the run has gone
// on long enough to measure them.
constexpr std::int64_t redraw_interval_ns = 200'000'000;
constexpr std::int64_t rate_known_after_ns = 100'000'000;
// The clock is read about fifty times a second, at most once a chunk.
constexpr std::uint64_t first_step = 64 << 10;
constexpr std::uint64_t least_step = 4 << 10;
constexpr std::uint64_t most_step = 16 << 20;
constexpr std::int64_t readings_a_second = 50;

std::string duration_text(std::int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600,
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    return text;
}

// Bytes a second over the run so far; 0 while too early to tell.
std::uint64_t rate_of(std::uint64_t done, std::int64_t elapsed_ns) {
    if (elapsed_ns < rate_known_after_ns) return 0;
    return static_cast<std::uint64_t>(static_cast<u128>(done) * 1'000'000'000 /
                                      static_cast<std::uint64_t>(elapsed_ns));
}

std::string progress_text(const ErrorStreamProgress& progress, std::int64_t now, bool final) {
    std::uint64_t done = progress.last_done, total = progress.total;
    bool known = total != unmeasured_length;
    std::string text = progress.label;
    if (known && total > 0) text += std::to_string(whole_percent(done, total)) + "%  ";
    text += amount_text(done);
    // The end tells the count to the byte, to be set beside the file's size.
    if (final && done >= 1024) text += " (" + std::to_string(done) + " bytes)";
    if (known && done < total) text += " of " + amount_text(total);
    std::int64_t elapsed = now - progress.started_ns;
    std::uint64_t rate = rate_of(done, elapsed);
    if (rate > 0) {
        text += "  " + amount_text(rate) + "/s";
        if (final) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "  in %.1f s",
                          static_cast<double>(elapsed) / 1e9);
            text += seconds;
        } else if (known && done < total)
            text +=
                "  " + duration_text(static_cast<std::int64_t>((total - done) / rate)) + " left";
    }
    return text;
}

// The line drawn again over the last one, when no other kvt asks a key on
// the terminal: a prompt is never written over.
bool draw_progress(ErrorStreamProgress& progress, std::int64_t now, bool final) {
    if (!take_terminal_turn_now(progress.turn)) return false;
    std::string text = progress_text(progress, now, final);
    std::size_t width = text.size();
    if (width < progress.drawn_width) text.append(progress.drawn_width - width, ' ');
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    pass_terminal_turn(progress.turn);
    progress.drawn_width = width;
    progress.drawn_ns = now;
    if (!progress.shown && progress.notice_while_shown)
        set_ending_notice_on_error_stream(progress.notice_while_shown);
    progress.shown = true;
    return true;
}

void show_progress(void* context, std::uint64_t done, std::uint64_t total) {
    auto& progress = *static_cast<ErrorStreamProgress*>(context);
    progress.last_done = done;
    progress.total = total;
    progress.called = true;
    if (done < progress.next_count) return;
    std::int64_t now = clock_ns();
    std::int64_t elapsed = now - progress.started_ns;
    if (std::uint64_t rate = rate_of(done, elapsed); rate > 0)
        progress.step = std::clamp<std::uint64_t>(rate / readings_a_second, least_step, most_step);
    // The last byte of a known length is always due, so that the end is seen.
    progress.next_count = done + std::min(progress.step, total - done);
    if (now - (progress.shown ? progress.drawn_ns : progress.started_ns) >= redraw_interval_ns)
        draw_progress(progress, now, false);
}

const char* fate_word(WipeResult result) {
    switch (result) {
    case WipeResult::Deleted: return "wiped and deleted";
    case WipeResult::Kept: return "kept";
    default: return "not deleted";
    }
}

// Prepared before the wipe, for a signal that cuts it short: from its new
// line where the wipe's progress line stands open, else from its first
// character on.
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
    // The system's reason belongs to what failed, before the advice.
    if (system_error != 0)
        text.insert(std::min(text.find("; "), text.size()),
                    std::string(": ") + std::strerror(system_error));
    Concerns concerns = facts_of(id).concerns;
    say(concerns == Concerns::Key ? std::string() : display_name(name, concerns),
        text + consequence);
}

std::int64_t clock_ns() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string amount_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void say_summary(const RunsSummary& summary) {
    double seconds = static_cast<double>(clock_ns() - summary.started_ns) / 1e9;
    char text[160];
    std::snprintf(text, sizeof text, "%zu files, %s in %.1f s, %zu failed", summary.files,
                  amount_text(summary.bytes).c_str(), seconds, summary.failures);
    say("", text);
}

ErrorStreamPrinter::~ErrorStreamPrinter() {
    end_terminal_turn(progress_.turn);
}

OnByte ErrorStreamPrinter::progress_for(const std::string& doing, const std::string& name) {
    if (!progress_shown_) return {};
    TerminalTurn turn = progress_.turn;
    progress_ = ErrorStreamProgress{};
    progress_.turn = turn;
    progress_.label = "kvt: " + name + ": " + doing + " ";
    progress_.step = first_step;
    progress_.next_count = first_step;
    progress_.started_ns = clock_ns();
    return {show_progress, &progress_, &progress_.next_count};
}

// The last line with the true count, and the line ended. Nothing for an empty
// file (no byte to tell), but standard input's count even at 0.
void ErrorStreamPrinter::end_progress() {
    bool due = progress_.called ? progress_.last_done > 0 || progress_.total == unmeasured_length
                                : progress_.shown;
    if (progress_shown_ && due && draw_progress(progress_, clock_ns(), true))
        std::fputs("\n", stderr);
    progress_.called = false;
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
    // The run ended before the input's fate: a wipe asked for is not done.
    if (wipe_) consequence += "; " + shown(job_.input) + " is kept";
    say_fault(name, fault.id, fault.system_error, {}, consequence);
}

void ErrorStreamPrinter::proof_starting(const RunResult&) {}

OnByte ErrorStreamPrinter::proof_progress() {
    return progress_for("checking the output", display_name(job_.input, Concerns::Input));
}

void ErrorStreamPrinter::proof_ended() {
    end_progress();
}

void ErrorStreamPrinter::output_checked(const RunResult& result) {
    // The output is kept as it is; the input too.
    if (!result.fault && result.input_changed)
        say_fault(job_.input, ErrorId::InputChangedWhileRead, 0, {},
                  wipe_ ? "; " + shown(job_.input) + " is not deleted" : std::string());
    if (!result.fault) return;
    const Fault& doubt = *result.fault;
    const std::string& name =
        facts_of(doubt.id).concerns == Concerns::Input ? job_.input : job_.output;
    // The proof before the wipe found the output whole, but not fit to
    // stand in for the input.
    if (found_by_proof(doubt.id)) {
        say_fault(name, doubt.id, doubt.system_error, {}, "; " + shown(job_.input) + " is kept");
        return;
    }
    // What went out directly is out, and incomplete.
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
    watch.context = &progress_;
    watch.overwriting = [](void* context) {
        auto& progress = *static_cast<ErrorStreamProgress*>(context);
        progress.notice_while_shown = cut_short_notice.c_str();
        set_ending_notice_on_error_stream(cut_short_notice.c_str() + (progress.shown ? 0 : 1));
    };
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
            consequence = "; " + shown(job_.input) + " is kept";
        const std::string& name =
            facts_of(cause).concerns == Concerns::Input ? job_.input : job_.output;
        say_fault(name, cause, fate.system_error, {}, consequence);
    }
    if (verbose_) {
        char report[160];
        std::snprintf(report, sizeof report, "%" PRIu64 " bytes, input %s",
                      result.counters.bytes_processed, fate_word(fate.result));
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
