/*
 * Draws the screen of one run: the banner and mode at its start, the percentage while bytes go
 * through, and the report at its end. The percentage keeps its state in a ProgressLine, whose
 * next_count spares the caller the division for counts that change nothing on the screen. The
 * report places its lines by named screen positions, and its contact block looks up where the
 * README lies for the running binary.
 */
#include "dialogue/run_screen.h"

#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "console/safe_name.h"
#include "console/screen.h"
#include "core/progress.h"
#include "dialogue/dialogue_messages.h"

namespace {

constexpr char progress_format[] = "%" PRId64 "%%    %" PRIu64;
constexpr char encrypt_mode_format[] = "Mode: Encryption \t\t Internal buffer size: %u\n";
constexpr char decrypt_mode_format[] = "Mode: Decryption  \t\t Internal buffer size: %u\n";

constexpr char keys_generated_format[] = "Internal keys generated: %" PRIu64 "\n";
constexpr char bytes_read_format[] = "Input bytes read from file < %s >: %" PRIu64 "\n";
constexpr char bytes_written_format[] = "Output bytes written to file < %s >: %" PRId64 "\n";
constexpr char report_rule[] =
    "------------------------------------------------------------------------------";
constexpr char output_file_format[] = "Output file < %s >\n";
constexpr char masked_key_format[] = "User key: << %s >>\n";
constexpr char unsynced_output_notice[] =
    "Input file kept: the output is not a regular file, so it cannot be synced\n";
constexpr char unwiped_input_notice[] =
    "Input file kept: it is not a regular file, so it is never wiped\n";
constexpr char contact_heading[] = "User feedback may be addressed to:";
constexpr char contact_first_line[] = "the kvt project's issue tracker,";
constexpr char contact_last_line[] = "\"Reporting problems\"";
// When the README's path does not fit beside the heading, or the README is
// not where it should be.
constexpr char contact_unknown_readme[] = "see the README.md kvt came with,";
// On an 80-column screen this leaves 35 characters for the whole line, "see " and the final comma
// included.
constexpr std::size_t contact_line_room = screen_columns - 45;

// The README of this binary: the source tree's when it runs from its build
// folder; otherwise the one installed with it, PREFIX/share/doc/kvt beside
// PREFIX/bin, wherever the prefix is.
std::string readme_path() {
    char exe[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return {};
    std::string folder(exe, static_cast<std::size_t>(length));
    // Cuts the program's own name: /opt/bin/kvt leaves /opt/bin.
    folder.erase(folder.find_last_of('/'));
    if (folder == KVT_BUILD_DIR) return std::string(KVT_SOURCE_DIR) + "/README.md";
    std::string bin = KVT_INSTALL_BINDIR;
    // The folder must be longer than the bin part, so that a prefix remains. Were
    // KVT_INSTALL_BINDIR "bin", /opt/bin would leave "/opt/", to which the document folder is
    // appended.
    if (folder.size() <= bin.size() ||
        folder.compare(folder.size() - bin.size(), bin.size(), bin) != 0)
        return {};
    return folder.substr(0, folder.size() - bin.size()) + KVT_INSTALL_DOCDIR + "/README.md";
}

}  // namespace

std::string contact_readme_line() {
    std::string path = readme_path();
    std::string line = "see " + path + ",";
    // An unknown path, a line too long for its room and an unreadable file all end in the same
    // general wording, so the block keeps its three lines.
    if (path.empty() || line.size() > contact_line_room || access(path.c_str(), R_OK) != 0)
        return contact_unknown_readme;
    return line;
}

void redraw_progress(ProgressLine& line, std::uint64_t done, std::uint64_t total) {
    // Nothing can be a share of an empty total, and the division must not meet a zero.
    if (total == 0) return;
    std::int64_t percent = whole_percent(done, total);
    if (percent > line.last_percent) {
        set_cursor(line.place);
        print_text(progress_format, percent, done);
        line.last_percent = percent;
    }
    // Set even when nothing was drawn. With a total of 150, count 1 is 0% and prints nothing, but
    // next_count becomes 2, where 1% is reached.
    line.next_count = next_percent_count(line.last_percent, total);
}

void show_progress_on_byte(void* context, std::uint64_t done, std::uint64_t total) {
    show_progress(*static_cast<ProgressLine*>(context), done, total);
}

void show_run_screen(const Answers& answers) {
    clear_screen();
    set_cursor(banner_place);
    show_banner();
    // Expects a validated size, 0 to 55000, which fits an unsigned.
    unsigned size = static_cast<unsigned>(answers.buffer_size);
    print_text(answers.mode == static_cast<int>(CipherMode::Encrypt) ? encrypt_mode_format
                                                                     : decrypt_mode_format,
               size);
}

void show_report(const Answers& answers, const RunCounters& counters, const KeyFacts& key,
                 const OutputVerdict& verdict, KeptBecause kept) {
    set_cursor(keys_generated_place);
    print_text(keys_generated_format, key.updates);
    set_cursor(bytes_read_place);
    print_text(bytes_read_format, shown_name(answers.input_name), counters.bytes_processed);
    set_cursor(bytes_written_place);
    print_text(bytes_written_format, shown_name(answers.output_name), verdict.length);
    print_text("%s", report_rule);

    // One message at most is shown: a doubt about the output comes before the notice of why the
    // input is kept.
    if (verdict.doubt) {
        show_error(error_entry(*verdict.doubt));
    } else if (kept == KeptBecause::OutputNotFile) {
        set_cursor(error_line_place);
        print_text("%s", unsynced_output_notice);
    } else if (kept == KeptBecause::InputNotFile) {
        set_cursor(error_line_place);
        print_text("%s", unwiped_input_notice);
    }

    set_cursor(output_file_place);
    print_text(output_file_format, shown_name(answers.output_name));
    char masked_key[typed_key_field_size];
    // The mask needs the key's length, not its text. A length that would not fit the field is cut
    // to max_typed_key_length, which leaves room for the terminating null.
    std::size_t key_length = key.length < typed_key_field_size ? key.length : max_typed_key_length;
    std::memset(masked_key, '*', key_length);
    masked_key[key_length] = '\0';
    set_cursor(masked_key_place);
    print_text(masked_key_format, masked_key);

    set_cursor(contact_heading_place);
    print_text("%s", contact_heading);
    std::string readme_line = contact_readme_line();
    const char* lines[] = {contact_first_line, readme_line.c_str(), contact_last_line};
    // A copy, moved down one row per line; the named place itself stays as it is.
    ScreenPlace place = first_contact_line_place;
    for (const char* line : lines) {
        set_cursor(place);
        print_text("%s", shown_name(line));
        ++place.row;
    }
}
