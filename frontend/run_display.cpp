#include "frontend/run_display.h"

#include <cinttypes>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cipher/wide_math.h"  // done * 100 needs more than 64 bits
#include "console/console.h"
#include "frontend/errors.h"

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
constexpr char contact_heading[] = "User feedback may be addressed to:";
constexpr const char* contact_lines[] = {
    "the kvt project's issue tracker,",
    "see /usr/share/doc/kvt/README.md,",
    "\"Reporting problems\"",
};

// The output file's length as stored, or -1 when it cannot be measured.
std::int64_t measure_output_length(std::FILE* output) {
    if (fseeko(output, 0, SEEK_END) != 0) return -1;
    return static_cast<std::int64_t>(ftello(output));
}

struct OutputState {
    bool known = false;    // fstat answered
    bool regular = false;  // a pipe or a device has no length of its own and no sync
    bool flushed = false;
    bool synced = false;
    std::int64_t length = -1;
};

// The reason, if any, why the output cannot stand in for the input.
const ErrorEntry* output_doubt(bool read_failed, bool input_regular, const OutputState& output,
                               const RunCounters& counters) {
    if (read_failed) return &error_entry(ErrorId::InputReadFailed);
    if (!output.known || !output.flushed) return &error_entry(ErrorId::OutputNotOnDisk);
    // A FIFO or a device has no length to measure: read to its end, it is
    // complete. A regular file's length must be known to be checked.
    if (counters.input_length == unmeasured_length) {
        if (input_regular) return &error_entry(ErrorId::InputNotMeasured);
    } else if (output.length < 0 ||
               static_cast<std::uint64_t>(output.length) != counters.input_length) {
        return &error_entry(ErrorId::LengthsDiffer);
    }
    if (output.regular && !output.synced) return &error_entry(ErrorId::OutputNotOnDisk);
    return nullptr;
}

}  // namespace

void redraw_progress(ProgressLine& line, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    std::int64_t percent = static_cast<std::int64_t>(static_cast<u128>(done) * 100 / total);
    if (percent > line.last_percent) {
        set_cursor(line.place);
        print_text(progress_format, percent, done);
        line.last_percent = percent;
    }
    // The smallest count whose percentage exceeds the one shown.
    u128 next = (static_cast<u128>(line.last_percent + 1) * total + 99) / 100;
    line.next_count = next > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(next);
}

void show_progress_on_byte(void* context, std::uint64_t done, std::uint64_t total) {
    show_progress(*static_cast<ProgressLine*>(context), done, total);
}

void show_run_screen(const Answers& answers) {
    clear_screen();
    set_cursor(banner_place);
    show_banner();
    unsigned size = static_cast<unsigned>(answers.buffer_size);
    print_text(answers.mode == static_cast<int>(CipherMode::Encrypt) ? encrypt_mode_format
                                                                     : decrypt_mode_format,
               size);
}

void show_report(Answers& answers, const RunCounters& counters, std::uint64_t updates,
                 bool read_failed, RunFiles& files) {
    std::FILE* output_stream = files.output_stream;
    // The input may be wiped on the strength of this output, so it must be
    // on the device, not only handed to the system.
    OutputState output;
    output.flushed = std::fflush(output_stream) == 0;
    std::fflush(nullptr);
    // Also what the wipe will find unchanged, or not.
    output.known = fstat(fileno(output_stream), &files.output_status) == 0;
    output.regular = output.known && S_ISREG(files.output_status.st_mode);
    output.synced = output.regular && output.flushed && fsync(fileno(output_stream)) == 0;
    // Of a pipe or a device: what the run wrote to it.
    output.length = output.regular ? measure_output_length(output_stream)
                                   : static_cast<std::int64_t>(counters.bytes_processed);

    set_cursor(keys_generated_place);
    print_text(keys_generated_format, updates);
    set_cursor(bytes_read_place);
    print_text(bytes_read_format, shown_name(answers.input_name), counters.bytes_processed);
    set_cursor(bytes_written_place);
    print_text(bytes_written_format, shown_name(answers.output_name), output.length);
    print_text("%s", report_rule);

    bool input_regular = S_ISREG(files.input_status.st_mode);
    if (const ErrorEntry* doubt = output_doubt(read_failed, input_regular, output, counters)) {
        show_warning(*doubt);
        answers.keep_input = 1;
    } else if (!output.regular && answers.keep_input == 0) {
        set_cursor(error_line_place);
        print_text("%s", unsynced_output_notice);
        answers.keep_input = 1;
    }

    set_cursor(output_file_place);
    print_text(output_file_format, shown_name(answers.output_name));
    char masked_key[typed_key_field_size];
    std::size_t key_length = std::strlen(answers.key);
    std::memset(masked_key, '*', key_length);
    masked_key[key_length] = '\0';
    set_cursor(masked_key_place);
    print_text(masked_key_format, masked_key);

    set_cursor(contact_heading_place);
    print_text("%s", contact_heading);
    ScreenPlace place = first_contact_line_place;
    for (const char* line : contact_lines) {
        set_cursor(place);
        print_text("%s", line);
        ++place.row;
    }

    std::fclose(files.input_stream);
    files.input_stream = nullptr;
}
