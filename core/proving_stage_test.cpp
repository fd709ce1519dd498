// The proof in segments, beside the run and after it, on files made here:
// a right output is proven whatever the run's chunks and the segments'
// ends, each segment from the running key's state at its start; one wrong
// byte in any segment, an output of another length or one that cannot be
// read back keeps the input; and a stage stopped midway leaves nothing
// running.

#include "core/proving_stage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/running_key.h"
#include "tests/support.h"

namespace {

const std::string key = "a typed key";

// Beside the run (on two threads or one, as the processors allow), beside
// it on two processors (one thread, which reads each next segment ahead of
// its own, and this one at the end), or after it on this one.
enum class Way { Beside, BesideOnTwo, After };
const Way ways[] = {Way::Beside, Way::BesideOnTwo, Way::After};

const char* way_name(Way way) {
    return way == Way::Beside        ? "beside the run"
           : way == Way::BesideOnTwo ? "beside the run on two processors"
                                     : "after the run";
}

// While it stands, this thread and those it makes run on two of the
// processors it may run on (or all, if fewer).
class OnTwoProcessors {
  public:
    explicit OnTwoProcessors(bool narrow) {
        if (!narrow || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        narrowed_ = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~OnTwoProcessors() {
        if (narrowed_) sched_setaffinity(0, sizeof before_, &before_);
    }
    OnTwoProcessors(const OnTwoProcessors&) = delete;
    OnTwoProcessors& operator=(const OnTwoProcessors&) = delete;

  private:
    cpu_set_t before_{};
    bool narrowed_ = false;
};

// The stage as the core sets it up for a run with deletion.
ProvingSetup setup_for(int read_back_fd, std::FILE* input, std::FILE* output, CipherMode mode,
                       const RunCounters& counters, Way way) {
    ProvingSetup setup;
    setup.files = {read_back_fd, fileno(input)};
    setup.output = output;
    setup.run_mode = mode;
    setup.input_length = counters.input_length;
    setup.take_sample = true;
    setup.beside = way != Way::After;
    return setup;
}

TransformChunk engine_for(CipherMode mode) {
    return chunk_transform(
        chosen_engine(static_cast<std::size_t>(make_running_key(key).length), mode));
}

// An engine made to give one wrong byte, at wrong_at of the run.
std::uint64_t wrong_at = 0;

void transform_with_one_wrong_byte(RunningKey& running_key, RunCounters& counters, CipherMode mode,
                                   std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    std::uint64_t first = counters.bytes_processed;
    engine_for(mode)(running_key, counters, mode, bytes, count, on_byte);
    if (wrong_at >= first && wrong_at < first + count) bytes[wrong_at - first] ^= 0x01;
}

std::string some_bytes(std::size_t length) {
    std::string bytes(length, ' ');
    for (std::size_t at = 0; at < length; ++at)
        bytes[at] = static_cast<char>((at * 131 + at / 7) % 251);
    return bytes;
}

std::optional<ErrorId> id_of(const MaybeFault& fault) {
    return fault ? std::optional<ErrorId>(fault->id) : std::nullopt;
}

// What is done to the output once it is synced, before its last segment is
// proven: output_fd is open for reading and writing on it.
enum class Change { None, ByteAdded, ByteCut, LastByteFlipped, ReadBackWriteOnly };

struct StageRun {
    MaybeFault fault;
    bool beside = false;
    PlainSample sample;
};

// The run as the core makes it with deletion asked: the chunks through the
// stage to the output stream, the output synced, its last segment proven.
StageRun run_through_stage(const std::string& in, const std::string& out, CipherMode mode,
                           std::size_t buffer_size, Way way, TransformChunk forward,
                           Change change = Change::None) {
    StageRun result;
    std::FILE* input = std::fopen(in.c_str(), "rb");
    int output_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::FILE* output = output_fd >= 0 ? fdopen(dup(output_fd), "wb") : nullptr;
    EXPECT_TRUE(input && output);
    if (!input || !output) return result;
    int read_back_fd =
        change == Change::ReadBackWriteOnly ? open(out.c_str(), O_WRONLY) : output_fd;
    RunningKey running_key = make_running_key(key);
    RunCounters counters = prepare_run(running_key, input);
    {
        OnTwoProcessors narrowed(way == Way::BesideOnTwo);
        ProvingStage stage;
        stage.start(setup_for(read_back_fd, input, output, mode, counters, way), running_key);
        result.beside = stage.beside();
        RunEnd end = run_file_with(forward, running_key, counters, mode, buffer_size, input,
                                   stage.sink(), OnByte{});
        EXPECT_EQ(RunOutcome::Completed, end.outcome);
        EXPECT_EQ(0, std::fflush(output));
        EXPECT_EQ(0, fsync(output_fd));
        std::uint64_t length = counters.bytes_processed;
        if (change == Change::ByteAdded) {
            EXPECT_EQ(1, pwrite(output_fd, "x", 1, static_cast<off_t>(length)));
        }
        if (change == Change::ByteCut) {
            EXPECT_EQ(0, ftruncate(output_fd, static_cast<off_t>(length - 1)));
        }
        if (change == Change::LastByteFlipped) {
            char last = 0;
            EXPECT_EQ(1, pread(output_fd, &last, 1, static_cast<off_t>(length - 1)));
            last ^= 0x40;
            EXPECT_EQ(1, pwrite(output_fd, &last, 1, static_cast<off_t>(length - 1)));
        }
        stage.run_ended(length);
        EXPECT_EQ(std::nullopt, id_of(stage.write_back_fault()));
        result.fault = stage.finish(OnByte{}, &result.sample);
        EXPECT_FALSE(stage.started());
        EXPECT_FALSE(stage.beside()) << "a thread is left";
    }
    if (read_back_fd != output_fd) close(read_back_fd);
    std::fclose(output);
    close(output_fd);
    std::fclose(input);
    return result;
}

bool beside_expected(Way way) {
    return way != Way::After && processors_to_run_on() >= 2;
}

struct LengthCase {
    std::size_t length;
    std::size_t buffer_size;  // none of them divides a segment's size
};

// Empty, one byte, on either side of the smallest segment, and files of
// many segments, with chunks of several sizes.
const LengthCase length_cases[] = {
    {0, 55000},  {1, 55000},       {65535, 4096},   {65537, 1000},
    {200003, 1}, {1048576, 55000}, {1060921, 4099}, {3145735, 55000},
};

TEST(ProvingStage, RightOutputIsProvenOverManySegments) {
    for (Way way : ways) {
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            for (const LengthCase& c : length_cases) {
                SCOPED_TRACE(std::string(way_name(way)) + ", " + std::to_string(c.length) +
                             " bytes in chunks of " + std::to_string(c.buffer_size) +
                             (mode == CipherMode::Encrypt ? ", encrypt" : ", decrypt"));
                ScratchDir dir;
                write_file(dir / "in", some_bytes(c.length));
                StageRun run = run_through_stage(dir / "in", dir / "out", mode, c.buffer_size, way,
                                                 engine_for(mode));
                EXPECT_EQ(std::nullopt, id_of(run.fault));
                EXPECT_EQ(beside_expected(way), run.beside);
                // The sample is the output's start as read back.
                std::string out = read_file(dir / "out");
                ASSERT_EQ(c.length, out.size());
                EXPECT_EQ(std::min(c.length, plain_sample_size), run.sample.length);
                EXPECT_EQ(0, std::memcmp(out.data(), run.sample.head,
                                         std::min(out.size(), sizeof run.sample.head)));
            }
        }
    }
}

TEST(ProvingStage, OneWrongByteIsFoundInAnySegment) {
    const std::size_t length = 2 * 1048576 + 333;
    // The first byte, on either side of the first segment's end (three
    // chunks of 55000 are the first past 131072, a sixteenth of the
    // length), the middle, a late segment and the last byte.
    const std::uint64_t places[] = {0, 164999, 165000, length / 2, length - 70000, length - 1};
    for (Way way : ways) {
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            for (std::uint64_t at : places) {
                SCOPED_TRACE(std::string(way_name(way)) + ", wrong byte at " + std::to_string(at) +
                             (mode == CipherMode::Encrypt ? ", encrypt" : ", decrypt"));
                ScratchDir dir;
                write_file(dir / "in", some_bytes(length));
                wrong_at = at;
                StageRun run = run_through_stage(dir / "in", dir / "out", mode, 55000, way,
                                                 transform_with_one_wrong_byte);
                EXPECT_EQ(ErrorId::OutputDiffersFromInput, id_of(run.fault));
            }
        }
    }
}

TEST(ProvingStage, OutputOfAnotherLengthOrUnreadable) {
    struct ChangeCase {
        const char* name;
        Change change;
        ErrorId found;
        int system_error;
    };
    const ChangeCase cases[] = {
        {"a byte past the length", Change::ByteAdded, ErrorId::OutputDiffersFromInput, 0},
        {"a byte short", Change::ByteCut, ErrorId::OutputDiffersFromInput, 0},
        {"the last byte changed after the sync", Change::LastByteFlipped,
         ErrorId::OutputDiffersFromInput, 0},
        {"read back through a descriptor open for writing only", Change::ReadBackWriteOnly,
         ErrorId::ReadBackFailed, EBADF},
    };
    const std::size_t length = 1048576 + 4321;
    for (Way way : ways) {
        for (const ChangeCase& c : cases) {
            SCOPED_TRACE(std::string(way_name(way)) + ": " + c.name);
            ScratchDir dir;
            write_file(dir / "in", some_bytes(length));
            StageRun run = run_through_stage(dir / "in", dir / "out", CipherMode::Encrypt, 55000,
                                             way, engine_for(CipherMode::Encrypt), c.change);
            ASSERT_TRUE(run.fault);
            EXPECT_EQ(c.found, run.fault->id);
            EXPECT_EQ(c.system_error, run.fault->system_error);
        }
    }
}

// Stopped in the middle of the run (the later checks keep the input): the
// threads end, the key's copies are forgotten, nothing is waited for.
TEST(ProvingStage, StoppedMidwayLeavesNothingRunning) {
    ScratchDir dir;
    write_file(dir / "in", some_bytes(std::size_t{4} << 20));
    std::FILE* input = std::fopen((dir / "in").c_str(), "rb");
    int output_fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::FILE* output = fdopen(dup(output_fd), "wb");
    ASSERT_TRUE(input && output);
    RunningKey running_key = make_running_key(key);
    RunCounters counters = prepare_run(running_key, input);
    ProvingStage stage;
    stage.start(setup_for(output_fd, input, output, CipherMode::Encrypt, counters, Way::Beside),
                running_key);
    EXPECT_EQ(beside_expected(Way::Beside), stage.beside());
    // Half the run, through the stage.
    static std::uint8_t chunk[55000];
    ByteSink sink = stage.sink();
    for (int i = 0; i < 40; ++i) {
        std::size_t got = std::fread(chunk, 1, sizeof chunk, input);
        engine_for(CipherMode::Encrypt)(running_key, counters, CipherMode::Encrypt, chunk, got,
                                        OnByte{});
        sink.transformed(sink.context, running_key, counters);  // as a run tells it
        ASSERT_TRUE(sink.put(sink.context, chunk, got));
    }
    stage.stop();
    EXPECT_FALSE(stage.started());
    EXPECT_FALSE(stage.beside());
    stage.stop();  // again: nothing
    std::fclose(output);
    close(output_fd);
    std::fclose(input);
}

}  // namespace
