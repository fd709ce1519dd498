#include "cipher/engine.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/engine_choice.h"
#include "cipher/fast_state.h"
#include "tests/support.h"

// Named in test output by the engine's name, not its bytes (found by
// argument-dependent lookup, so beside EngineEntry, outside the namespace).
void PrintTo(const EngineEntry& entry, std::ostream* out);
void PrintTo(const EngineEntry& entry, std::ostream* out) {
    *out << entry.name;
}

namespace {

// Every engine of the table but the reference engine, against which they
// are checked; one that this processor cannot run is skipped.
std::vector<EngineEntry> fast_engine_entries() {
    std::vector<EngineEntry> entries;
    for (const EngineEntry& entry : engine_table)
        if (entry.engine != Engine::Reference) entries.push_back(entry);
    return entries;
}

class FastEngines : public testing::TestWithParam<EngineEntry> {
  protected:
    void SetUp() override {
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << ": this processor cannot run it";
    }
};

// A key of the given length whose key value takes the zero-remainder branch:
// the last byte is chosen so that the unsigned sum is divisible by n.
std::string zero_remainder_key(std::mt19937& generator, std::size_t length) {
    for (;;) {
        std::string key = random_bytes(generator, length, 1, 255);
        for (int last = 1; last < 256; ++last) {
            key[length - 1] = static_cast<char>(last);
            RunningKey running = make_running_key(key);
            std::int32_t sum = 0;
            for (int i = 0; i < running.length; ++i)
                sum += static_cast<std::int8_t>(running.key_bytes[i]);
            if (static_cast<std::uint32_t>(sum) % static_cast<std::uint32_t>(running.length) == 0)
                return key;
        }
    }
}

struct Outcome {
    std::string bytes;
    RunningKey key;
};

Outcome transformed(Engine engine, const std::string& typed_key, CipherMode mode, std::string bytes,
                    std::size_t chunk) {
    Outcome result;
    result.key = make_running_key(typed_key);
    prepare_key(result.key);
    RunCounters counters;
    counters.input_length = bytes.size();
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        chunk_transform(engine)(result.key, counters, mode, data + at,
                                std::min(chunk, bytes.size() - at), OnByte{});
    result.bytes = bytes;
    return result;
}

void expect_same(const Outcome& expected, const Outcome& actual, const std::string& what) {
    EXPECT_EQ(expected.bytes, actual.bytes) << what;
    EXPECT_EQ(
        0, std::memcmp(expected.key.key_bytes, actual.key.key_bytes, sizeof expected.key.key_bytes))
        << what;
    // Only the feedback sum's low byte is ever read; the fast engines may
    // take the sum modulo 256.
    EXPECT_EQ(expected.key.feedback & 0xFF, actual.key.feedback & 0xFF) << what;
    EXPECT_EQ(expected.key.updates, actual.key.updates) << what;
}

TEST_P(FastEngines, MatchTheReferenceEngineOnEveryKeyLength) {
    const Engine engine = GetParam().engine;
    std::mt19937 generator(20261223);
    for (std::size_t length = min_typed_key_length; length <= max_typed_key_length; ++length) {
        std::string keys[] = {
            random_bytes(generator, length, 1, 255),      // any bytes a key can hold
            random_bytes(generator, length, 0x80, 0xFF),  // negative sums
            zero_remainder_key(generator, length),
        };
        for (const std::string& key : keys) {
            std::string plain = random_bytes(generator, 97);
            std::size_t chunk = 1 + generator() % 40;
            std::string what = std::string(engine_name(engine)) + " n " + std::to_string(length);
            Outcome reference = transformed(Engine::Reference, key, CipherMode::Encrypt, plain, 97);
            expect_same(reference, transformed(engine, key, CipherMode::Encrypt, plain, chunk),
                        what + " encrypt");
            Outcome back =
                transformed(Engine::Reference, key, CipherMode::Decrypt, reference.bytes, 97);
            expect_same(back, transformed(engine, key, CipherMode::Decrypt, reference.bytes, chunk),
                        what + " decrypt");
            ASSERT_EQ(plain, back.bytes) << what;
        }
    }
}

// Key lengths at every change of path: the word and short-key engines'
// word boundaries (n 7/9, 15/17), the 128-bit registers of AVX2 (31/33,
// 63/65), its 256-bit vectors (127/129), the AVX-512 engine's 512-bit
// registers (65/67, 129/131, 257/259, where its counts widen to 16 bits),
// and the longest key.
constexpr std::size_t boundary_lengths[] = {4,   5,   7,   8,   10,  14,  15,  16,  31,
                                            32,  62,  63,  64,  65,  66,  126, 127, 128,
                                            129, 130, 200, 257, 258, 510, 511};

// The buffer sizes of every kind: one byte a chunk, a few bytes, an odd
// thousand, the whole run in one, and the largest buffer.
struct RunShape {
    std::size_t run_length;
    std::size_t chunk;
};
constexpr RunShape run_shapes[] = {
    {20000, 1}, {20000, 7}, {20000, 999}, {20000, 20000}, {max_buffer_size + 1000, max_buffer_size},
};

TEST_P(FastEngines, LongRunsWithEveryBufferShape) {
    const Engine engine = GetParam().engine;
    std::mt19937 generator(7);
    for (std::size_t length : boundary_lengths) {
        std::string key = random_bytes(generator, length, 1, 255);
        for (const RunShape& shape : run_shapes) {
            std::string plain = random_bytes(generator, shape.run_length);
            std::string what = std::string(engine_name(engine)) + " n " + std::to_string(length) +
                               " chunk " + std::to_string(shape.chunk);
            expect_same(
                transformed(Engine::Reference, key, CipherMode::Encrypt, plain, shape.run_length),
                transformed(engine, key, CipherMode::Encrypt, plain, shape.chunk), what);
            expect_same(
                transformed(Engine::Reference, key, CipherMode::Decrypt, plain, shape.run_length),
                transformed(engine, key, CipherMode::Decrypt, plain, shape.chunk), what);
        }
    }
}

// The fast engines' remainder by reciprocal multiplication against the
// division it stands for, for every working-key length: around multiples of
// n, where a rounding fault would show first, at the ends of the 32-bit
// range, and at random.
TEST(FastState, RemainderByReciprocalIsExact) {
    std::mt19937 generator(12);
    for (std::uint32_t n = 5; n <= 511; n += 2) {
        const Divisor divisor = divisor_for(static_cast<int>(n));
        const std::uint32_t top = UINT32_MAX / n * n;  // the last multiple
        std::vector<std::uint32_t> values = {0, 1, n - 1, n, n + 1, top - 1, top, top + 1};
        for (std::uint32_t end : {0x7FFFFFFFu, 0x80000000u, UINT32_MAX - 1, UINT32_MAX})
            values.push_back(end);
        for (int i = 0; i < 200; ++i) values.push_back(static_cast<std::uint32_t>(generator()));
        for (std::uint32_t value : values)
            ASSERT_EQ(value % n, remainder_of(value, divisor)) << value << " mod " << n;
    }
}

struct Calls {
    std::vector<std::uint64_t> done;
    std::uint64_t quiet_until = 0;
    std::uint64_t step = 0;  // 0: wants every byte
};

void record(void* context, std::uint64_t done, std::uint64_t) {
    auto* calls = static_cast<Calls*>(context);
    if (done < calls->quiet_until) return;
    calls->done.push_back(done);
    calls->quiet_until = done + calls->step;
}

TEST_P(FastEngines, ReportEveryByteThatIsDue) {
    const Engine engine = GetParam().engine;
    for (std::uint64_t step : {0u, 1u, 7u, 1000u}) {
        RunningKey key = make_running_key("progress");
        RunCounters counters;
        counters.input_length = 100;
        std::string bytes(100, 'b');
        Calls calls;
        calls.step = step;
        OnByte on_byte{record, &calls, step == 0 ? nullptr : &calls.quiet_until};
        for (std::size_t at = 0; at < 100; at += 30)
            chunk_transform(engine)(key, counters, CipherMode::Encrypt,
                                    reinterpret_cast<std::uint8_t*>(bytes.data()) + at,
                                    std::min<std::size_t>(30, 100 - at), on_byte);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t done = 1; done <= 100; done += step == 0 ? 1 : step)
            expected.push_back(done);
        EXPECT_EQ(expected, calls.done) << engine_name(engine) << " step " << step;
        EXPECT_EQ(100u, counters.bytes_processed);
    }
}

// An ending signal's handler clears every key on the main thread, while the
// run's transform and the proof may go on with theirs on other threads
// until the process ends: a cleared key's chunk is left as it is, and its
// length, 0, is never taken for a key's.
TEST(Engines, LeaveAChunkAloneWhenTheKeyWasCleared) {
    for (const EngineEntry& entry : engine_table) {
        if (!entry.supported()) continue;
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            SCOPED_TRACE(std::string(entry.name) +
                         (mode == CipherMode::Encrypt ? " encrypt" : " decrypt"));
            RunningKey key = make_running_key("a key in use");
            prepare_key(key);
            explicit_bzero(&key, sizeof key);
            RunCounters counters{1000, 0};
            std::string bytes(1000, 'c');
            entry.transform(key, counters, mode, reinterpret_cast<std::uint8_t*>(bytes.data()),
                            bytes.size(), OnByte{});
            EXPECT_EQ(std::string(1000, 'c'), bytes);
            EXPECT_EQ(0u, counters.bytes_processed);
            EXPECT_EQ(0, key.length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FastEngines, testing::ValuesIn(fast_engine_entries()),
                         [](const testing::TestParamInfo<EngineEntry>& param_info) {
                             return std::string(param_info.param.name);
                         });

bool runs_anywhere(Engine engine) {
    return engine == Engine::Reference || engine == Engine::Portable || engine == Engine::Short;
}

// Each table of choices covers every key length, rows in order, and the
// last, which any processor falls back to, names only engines that run on
// any processor.
TEST(EngineChoice, TablesCoverEveryKeyLength) {
    ASSERT_FALSE(choice_tables.empty());
    for (const ChoiceTable& table : choice_tables) {
        ASSERT_FALSE(table.rows.empty()) << table.measured_on;
        int before = 4;
        for (const ChoiceRow& row : table.rows) {
            EXPECT_GT(row.up_to, before) << table.measured_on;
            before = row.up_to;
        }
        EXPECT_EQ(511, before) << table.measured_on;
    }
    const ChoiceTable& last = choice_tables.back();
    EXPECT_TRUE(last.fits(Processor{})) << last.measured_on;
    for (const ChoiceRow& row : last.rows)
        EXPECT_TRUE(runs_anywhere(row.encrypt) && runs_anywhere(row.decrypt))
            << last.measured_on << " up to " << row.up_to;
}

// Whatever the tables say, a run takes an engine this processor runs; where
// the first table that fits names one, that one.
TEST(EngineChoice, EveryKeyLengthGetsAnEngineThisProcessorRuns) {
    if (forced_engine() != nullptr) GTEST_SKIP() << "KVT_ENGINE forces " << forced_engine()->name;
    const ChoiceTable* fitting = nullptr;
    for (const ChoiceTable& table : choice_tables)
        if (!fitting && table.fits(this_processor())) fitting = &table;
    ASSERT_NE(nullptr, fitting);
    for (int n = 5; n <= 511; n += 2)
        for (CipherMode mode : {CipherMode::Encrypt, CipherMode::Decrypt}) {
            const Engine chosen = chosen_engine(static_cast<std::size_t>(n), mode);
            EXPECT_TRUE(engine_available(chosen)) << engine_name(chosen) << " n " << n;
            const Engine listed = table_choice(*fitting, n, mode);
            if (engine_available(listed)) {
                EXPECT_EQ(listed, chosen) << fitting->measured_on << " n " << n;
            }
        }
}

// KVT_ENGINE can name only an engine this processor runs, by its exact name.
TEST(EngineChoice, OnlyAnEngineThisProcessorRunsCanBeForced) {
    for (const EngineEntry& entry : engine_table)
        EXPECT_EQ(entry.supported() ? &entry : nullptr, supported_engine_named(entry.name))
            << entry.name;
    for (const char* name : {"", "AVX512", "avx512 ", "avx", "fastest", "reference\n"})
        EXPECT_EQ(nullptr, supported_engine_named(name)) << name;
}

}  // namespace
