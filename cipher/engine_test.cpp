#include "cipher/engine.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST_P(FastEngines, LongRunsWithEveryBufferShape) {
    const Engine engine = GetParam().engine;
    std::mt19937 generator(7);
    for (std::size_t length : {4u, 5u, 14u, 15u, 31u, 32u, 62u, 63u, 64u, 200u, 510u, 511u}) {
        std::string key = random_bytes(generator, length, 1, 255);
        std::string plain = random_bytes(generator, 20000);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{999}, std::size_t{20000}}) {
            std::string what = std::string(engine_name(engine)) + " n " + std::to_string(length) +
                               " chunk " + std::to_string(chunk);
            expect_same(transformed(Engine::Reference, key, CipherMode::Encrypt, plain, 20000),
                        transformed(engine, key, CipherMode::Encrypt, plain, chunk), what);
            expect_same(transformed(Engine::Reference, key, CipherMode::Decrypt, plain, 20000),
                        transformed(engine, key, CipherMode::Decrypt, plain, chunk), what);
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

INSTANTIATE_TEST_SUITE_P(Table, FastEngines, testing::ValuesIn(fast_engine_entries()),
                         [](const testing::TestParamInfo<EngineEntry>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
