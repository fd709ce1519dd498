// The proof before a wipe, on files made here: an output the run made
// right is proven, and one wrong byte anywhere, a byte too many or too few,
// or an output that cannot be read, keeps the input.

#include "core/output_proof.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/running_key.h"
#include "tests/support.h"

namespace {

const std::string key = "a typed key";

// An engine made to give one wrong byte, at wrong_at of the run: for the
// test only, as the engine a fault in the cipher's code or in the processor
// would make.
std::uint64_t wrong_at = 0;

// The engine a run of key takes in mode.
TransformChunk engine_for(CipherMode mode) {
    return chunk_transform(
        chosen_engine(static_cast<std::size_t>(make_running_key(key).length), mode));
}

void transform_with_one_wrong_byte(RunningKey& running_key, RunCounters& counters, CipherMode mode,
                                   std::uint8_t* bytes, std::size_t count, OnByte on_byte) {
    std::uint64_t first = counters.bytes_processed;
    engine_for(mode)(running_key, counters, mode, bytes, count, on_byte);
    if (wrong_at >= first && wrong_at < first + count) bytes[wrong_at - first] ^= 0x01;
}

// The run as kvt makes it, from the file in to the file out, with transform.
void run_into(const std::string& in, const std::string& out, CipherMode mode,
              TransformChunk transform) {
    std::FILE* input = std::fopen(in.c_str(), "rb");
    std::FILE* output = std::fopen(out.c_str(), "wb");
    ASSERT_TRUE(input && output);
    RunningKey running_key = make_running_key(key);
    RunCounters counters = prepare_run(running_key, input);
    RunEnd end = run_file_with(transform, running_key, counters, mode, max_buffer_size, input,
                               file_sink(output), OnByte{});
    ASSERT_EQ(RunOutcome::Completed, end.outcome);
    std::fclose(input);
    ASSERT_EQ(0, std::fclose(output));
}

std::string some_bytes(std::size_t length) {
    std::string bytes(length, ' ');
    for (std::size_t at = 0; at < length; ++at)
        bytes[at] = static_cast<char>((at * 131 + at / 7) % 251);
    return bytes;
}

MaybeFault prove(const std::string& in, const std::string& out, std::uint64_t length,
                 CipherMode mode, const std::string& typed_key = key, int output_flags = O_RDWR) {
    int output = open(out.c_str(), output_flags);
    int input = open(in.c_str(), O_RDONLY);
    EXPECT_TRUE(output >= 0 && input >= 0);
    MaybeFault fault = prove_output({output, input}, length, mode, typed_key, OnByte{}, nullptr);
    close(output);
    close(input);
    return fault;
}

std::optional<ErrorId> id_of(const MaybeFault& fault) {
    return fault ? std::optional<ErrorId>(fault->id) : std::nullopt;
}

// Across the proof's chunks of 256 KiB: empty, one byte, a chunk and a byte
// on either side of it, and several.
const std::size_t lengths[] = {0, 1, 262143, 262144, 262145, 700001};

TEST(OutputProof, RightOutputIsProvenBothWays) {
    for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
        for (std::size_t length : lengths) {
            ScratchDir dir;
            write_file(dir / "in", some_bytes(length));
            run_into(dir / "in", dir / "out", mode, engine_for(mode));
            EXPECT_EQ(std::nullopt, id_of(prove(dir / "in", dir / "out", length, mode))) << length;
            // The same files under another key prove nothing.
            if (length > 0) {
                EXPECT_EQ(ErrorId::OutputDiffersFromInput,
                          id_of(prove(dir / "in", dir / "out", length, mode, "another key")));
            }
        }
    }
}

TEST(OutputProof, OneWrongByteFromTheEngineKeepsTheInput) {
    for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
        for (std::size_t length : lengths) {
            if (length == 0) continue;
            for (std::uint64_t at : {std::uint64_t{0}, length / 2, length - 1}) {
                ScratchDir dir;
                write_file(dir / "in", some_bytes(length));
                wrong_at = at;
                run_into(dir / "in", dir / "out", mode, transform_with_one_wrong_byte);
                EXPECT_EQ(ErrorId::OutputDiffersFromInput,
                          id_of(prove(dir / "in", dir / "out", length, mode)))
                    << length << " at " << at;
            }
        }
    }
}

TEST(OutputProof, OutputOfAnotherLengthOrUnreadable) {
    ScratchDir dir;
    const std::size_t length = 300000;
    write_file(dir / "in", some_bytes(length));
    run_into(dir / "in", dir / "out", CipherMode::Encrypt, engine_for(CipherMode::Encrypt));
    std::string whole = read_file(dir / "out");

    write_file(dir / "longer", whole + "x");
    EXPECT_EQ(ErrorId::OutputDiffersFromInput,
              id_of(prove(dir / "in", dir / "longer", length, CipherMode::Encrypt)));
    write_file(dir / "shorter", whole.substr(0, length - 1));
    EXPECT_EQ(ErrorId::OutputDiffersFromInput,
              id_of(prove(dir / "in", dir / "shorter", length, CipherMode::Encrypt)));
    // The input shorter now than the run found it.
    write_file(dir / "short in", some_bytes(length - 1));
    EXPECT_EQ(ErrorId::OutputDiffersFromInput,
              id_of(prove(dir / "short in", dir / "out", length, CipherMode::Encrypt)));
    // A descriptor open for writing only cannot read back.
    MaybeFault write_only =
        prove(dir / "in", dir / "out", length, CipherMode::Encrypt, key, O_WRONLY);
    ASSERT_TRUE(write_only);
    EXPECT_EQ(ErrorId::ReadBackFailed, write_only->id);
    EXPECT_EQ(EBADF, write_only->system_error);
}

TEST(OutputProof, SampleIsTheOutputsStartAndProgressIsTold) {
    ScratchDir dir;
    const std::size_t length = 100000;
    write_file(dir / "in", some_bytes(length));
    run_into(dir / "in", dir / "out", CipherMode::Decrypt, engine_for(CipherMode::Decrypt));
    std::string out = read_file(dir / "out");
    int output = open((dir / "out").c_str(), O_RDWR);
    int input = open((dir / "in").c_str(), O_RDONLY);
    struct Told {
        std::uint64_t last = 0, total = 0;
    } told;
    OnByte on_byte{[](void* context, std::uint64_t done, std::uint64_t total) {
                       auto& t = *static_cast<Told*>(context);
                       t.last = done;
                       t.total = total;
                   },
                   &told, nullptr};
    PlainSample sample;
    EXPECT_FALSE(prove_output({output, input}, length, CipherMode::Decrypt, key, on_byte, &sample));
    close(output);
    close(input);
    EXPECT_EQ(length, told.last);
    EXPECT_EQ(length, told.total);
    EXPECT_EQ(plain_sample_size, sample.length);
    EXPECT_EQ(0, std::memcmp(out.data(), sample.head, sizeof sample.head));
}

}  // namespace
