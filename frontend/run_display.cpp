#include "frontend/run_display.h"

#include <cinttypes>
#include <cstring>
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
constexpr char contact_heading[] = "User feedback may be addressed to:";
constexpr const char* contact_lines[] = {
    "the kvt project's issue tracker,",
    "as its README.md describes under",
    "\"Reporting problems\"",
};

// The output file's length as stored, or -1 when it cannot be measured.
std::int64_t measure_output_length(std::FILE* output) {
    if (fseeko(output, 0, SEEK_END) != 0) return -1;
    return static_cast<std::int64_t>(ftello(output));
}

}  // namespace

void show_progress_rise(ProgressLine& line, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    std::int64_t percent = static_cast<std::int64_t>(static_cast<u128>(done) * 100 / total);
    if (percent > line.last_percent) {
        set_cursor(line.row, line.column);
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
    set_cursor(0, 0);
    show_banner();
    unsigned size = static_cast<unsigned>(answers.buffer_size);
    print_text(answers.mode == static_cast<int>(CipherMode::Encrypt) ? encrypt_mode_format
                                                                     : decrypt_mode_format,
               size);
}

void show_report(Answers& answers, const RunCounters& counters, std::uint64_t updates,
                 std::FILE* input_stream, std::FILE* output_stream) {
    // The input may be wiped on the strength of this output, so it must be
    // on the device, not only handed to the system.
    bool output_flushed = std::fflush(output_stream) == 0;
    std::fflush(nullptr);
    bool output_synced = output_flushed && fsync(fileno(output_stream)) == 0;
    std::int64_t output_length = measure_output_length(output_stream);

    set_cursor(8, 0);
    print_text(keys_generated_format, updates);
    set_cursor(9, 0);
    print_text(bytes_read_format, answers.input_name, counters.bytes_processed);
    set_cursor(10, 0);
    print_text(bytes_written_format, answers.output_name, output_length);
    print_text("%s", report_rule);

    bool lengths_match =
        output_length >= 0 && static_cast<std::uint64_t>(output_length) == counters.input_length;
    if (!lengths_match || !output_synced) {
        set_cursor(19, 0);
        print_text("%s", lengths_differ_text);
        answers.keep_input = 1;
    }

    set_cursor(21, 0);
    print_text(output_file_format, answers.output_name);
    char masked_key[key_field_size];
    std::size_t key_length = std::strlen(answers.key);
    std::memset(masked_key, '*', key_length);
    masked_key[key_length] = '\0';
    set_cursor(22, 0);
    print_text(masked_key_format, masked_key);

    set_cursor(13, 40);
    print_text("%s", contact_heading);
    int row = 14;
    for (const char* line : contact_lines) {
        set_cursor(row++, 45);
        print_text("%s", line);
    }

    std::fclose(input_stream);
    std::fclose(output_stream);
}
