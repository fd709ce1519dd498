// Arbitrary keys of 4 to 511 bytes, the key set-up and a short run through
// every engine of the table that this processor has: each must give the
// reference engine's bytes and leave its key behind, and decryption must give
// the input back.
//
// Input: one control byte (bit 0 the mode, the rest the buffer size), the key
// up to the first zero byte, then the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/file_run.h"
#include "cipher/running_key.h"

namespace {

constexpr std::size_t max_data_size = 600;  // several chunks, and many runs a second

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "key run fuzz: %s\n", what);
    std::abort();
}

struct Run {
    std::string output;
    RunningKey key;
    RunCounters counters;
};

Run run(Engine engine, std::string_view typed_key, CipherMode mode, std::size_t buffer_size,
        std::string_view data) {
    Run result;
    result.key = make_running_key(typed_key);
    std::FILE* input = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
    char* written = nullptr;
    std::size_t written_size = 0;
    std::FILE* output = open_memstream(&written, &written_size);
    require(input != nullptr && output != nullptr, "memory streams failed");
    result.counters = prepare_run(result.key, input);
    require(result.counters.input_length == data.size(), "length measured wrongly");
    RunEnd end = run_file_with(chunk_transform(engine), result.key, result.counters, mode,
                               buffer_size, input, file_sink(output), OnByte{});
    require(end.outcome == RunOutcome::Completed, "run failed");
    std::fclose(input);
    std::fclose(output);
    result.output.assign(written, written_size);
    std::free(written);
    return result;
}

bool same(const Run& a, const Run& b) {
    return a.output == b.output &&
           std::memcmp(a.key.key_bytes, b.key.key_bytes, sizeof a.key.key_bytes) == 0 &&
           a.key.length == b.key.length && (a.key.feedback & 0xFF) == (b.key.feedback & 0xFF) &&
           a.key.updates == b.key.updates &&
           a.counters.bytes_processed == b.counters.bytes_processed;
}

}  // namespace

// Says once which engines of the table are left out, so that a run on a
// processor without them does not pass for a check of them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const EngineEntry& entry : engine_table)
        if (!entry.supported())
            std::fprintf(stderr, "key run fuzz: %s skipped: this processor cannot run it\n",
                         entry.name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::uint8_t control = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
    CipherMode mode = (control & 1) != 0 ? CipherMode::Decrypt : CipherMode::Encrypt;
    std::size_t buffer_size = 1 + (control >> 1);

    std::size_t key_end = input.find('\0');
    if (key_end == std::string_view::npos) key_end = input.size();
    std::string_view typed_key = input.substr(0, key_end);
    if (typed_key.size() < min_typed_key_length || typed_key.size() > max_typed_key_length)
        return 0;
    std::string_view data = input.substr(std::min(input.size(), key_end + 1));
    if (data.size() > max_data_size) data = data.substr(0, max_data_size);

    Run reference = run(Engine::Reference, typed_key, mode, buffer_size, data);
    require(reference.output.size() == data.size(), "output length differs from input length");
    require(reference.key.updates == data.size() + 1, "one key update per byte, one before");
    for (const EngineEntry& entry : engine_table) {
        if (entry.engine == Engine::Reference || !entry.supported()) continue;
        require(same(reference, run(entry.engine, typed_key, mode, buffer_size, data)),
                "a fast engine differs from the reference engine");
    }
    CipherMode inverse = mode == CipherMode::Encrypt ? CipherMode::Decrypt : CipherMode::Encrypt;
    Run back = run(chosen_engine(static_cast<std::size_t>(reference.key.length), inverse),
                   typed_key, inverse, buffer_size, reference.output);
    require(back.output == data, "the inverse run does not restore the input");
    return 0;
}
