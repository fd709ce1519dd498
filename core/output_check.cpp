/*
 * Flushes, syncs and measures a finished output, then reduces what was found to one reason for
 * doubt or none. check_output gathers the facts and output_doubt judges them. The status
 * check_output stores is the baseline that output_change later compares an open descriptor with.
 */
#include "core/output_check.h"

#include "core/file_guards.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The output file's length as stored, or -1 when it cannot be measured.
std::int64_t measure_output_length(std::FILE* output) {
    if (fseeko(output, 0, SEEK_END) != 0) return -1;
    return static_cast<std::int64_t>(ftello(output));
}

// The first reason wins: a failed read is not reported as the short length it may cause.
std::optional<ErrorId> output_doubt(bool read_failed, bool input_regular, bool known, bool flushed,
                                    const OutputVerdict& output, const RunCounters& counters) {
    if (read_failed) return ErrorId::InputReadFailed;
    if (!known || !flushed) return ErrorId::OutputNotOnDisk;
    // A FIFO or a device has no length to measure: read to its end, it is
    // complete. A regular file's length must be known to be checked.
    if (counters.input_length == unmeasured_length) {
        if (input_regular) return ErrorId::InputNotMeasured;
    } else if (output.length < 0 ||
               static_cast<std::uint64_t>(output.length) != counters.input_length) {
        // Reached for -1 too, which is tested before the cast would turn it into 2^64 - 1.
        return ErrorId::LengthsDiffer;
    }
    if (output.regular && !output.synced) return ErrorId::OutputNotOnDisk;
    return std::nullopt;
}

}  // namespace

OutputVerdict check_output(const RunFiles& files, const RunCounters& counters, bool read_failed,
                           bool own_file) {
    std::FILE* output_stream = files.output_stream;
    OutputVerdict verdict;
    bool flushed = std::fflush(output_stream) == 0;
    std::fflush(nullptr);
    bool known = fstat(fileno(output_stream), &verdict.synced_status) == 0;
    verdict.regular = known && own_file && S_ISREG(verdict.synced_status.st_mode);
    // Synced only after a good flush: fsync covers what the kernel holds, not bytes still in the
    // stream's buffer.
    verdict.synced = verdict.regular && flushed && fsync(fileno(output_stream)) == 0;
    // For a stream, 900 bytes processed of a measured 1000 still end as LengthsDiffer.
    verdict.length = verdict.regular ? measure_output_length(output_stream)
                                     : static_cast<std::int64_t>(counters.bytes_processed);
    verdict.doubt = output_doubt(read_failed, S_ISREG(files.input_status.st_mode), known, flushed,
                                 verdict, counters);
    return verdict;
}

std::optional<ErrorId> output_change(int output_fd, const struct stat& synced) {
    struct stat now;
    // An unlinked file still answers fstat while it is open; its link count of 0 shows the
    // removal.
    if (fstat(output_fd, &now) != 0 || now.st_nlink == 0) return ErrorId::OutputRemoved;
    if (now.st_size != synced.st_size || written_since(now, synced)) return ErrorId::OutputChanged;
    return std::nullopt;
}
