/*
 * Checks that a run turns known inputs into known bytes, that chunk size and threading leave no
 * mark on the result, and that failed reads and writes come back as outcomes. The smaller tests
 * either go through run_through or set up a key, measure the input with prepare_run and only then
 * call run_file, an order that lets them change the input after it was measured. The last test
 * uses run_from, which feeds the same bytes from memory, a file or a pipe and gathers in a RunTold
 * what the sink and progress callbacks saw. The run in memory is the reference the other two are
 * held against.
 */
#include "cipher/file_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// Each was worked out apart from this code, by a short program written from
// the cipher's definition alone; they pin the format of files already written.
struct KnownAnswer {
    const char* name;
    std::string key;
    // The length of the running key, not of the bytes given: an even key grows by one, so 4 bytes
    // give 5 and 12 give 13, while 5 and 511 stay as they are.
    int n;
    // Signed, since one of the answers is -6.
    std::int16_t key_value;
    std::string plain;
    std::string cipher_hex;
    // One more than the bytes of plain: 14 bytes give 15, 64 give 65.
    std::uint64_t updates;
};

std::vector<KnownAnswer> known_answers() {
    std::string hello = hex_to_bytes("48656c6c6f2c20776f726c64210a");
    std::string counting;
    for (int i = 0; i < 32; ++i) counting.push_back(static_cast<char>(i));
    std::string long_key;
    // The remainder is at most 254, so with the 1 added each byte lies in 1 to 255 and the key
    // holds no zero byte. For i = 7, 270 leaves 15 and the byte is 16.
    for (int i = 0; i < 511; ++i) long_key.push_back(static_cast<char>((i * 37 + 11) % 255 + 1));
    std::string sevens;
    for (int i = 0; i < 64; ++i) sevens.push_back(static_cast<char>((i * 7) % 256));
    return {
        {"even key of 4", hex_to_bytes("61626364"), 5, 4, hello, "4ef2034d966e01aaa6f7c0bd0a5d",
         15},
        {"zero remainder", hex_to_bytes("6162636465"), 5, 490, hello,
         "c7012839afa4944fc1c70bc4a6e7", 15},
        {"even key of 12", hex_to_bytes("4f70656e20736573616d6521"), 13, 1116, counting,
         "5952cb73ef3a56971393f51a18ceaac9fb3979501e70f08a7e8477619af31433", 33},
        {"negative zero-remainder value", hex_to_bytes("ff010101fd"), 5, -6, std::string(16, '\0'),
         "0502fc08fbf20fe51d03098d4402a860", 17},
        {"unsigned remainder", hex_to_bytes("ffffffffff"), 5, 1, std::string(16, '\0'),
         "fc071f456e49687cc987e8fe82d13682", 17},
        {"key value 0", hex_to_bytes("80bf414243"), 5, 0, hello, "ca85aba1e4b7843660354f8bf1df",
         15},
        {"key of 511", long_key, 511, 299, sevens,
         "310f2569711b26de1656c3a914ac8de0a1de5357d0d0d6a038f84e6bc2d71900de4327500cad434b05621bcb"
         "abbd628fed1f9d9418a5435b21e0054da4f2c676",
         65},
    };
}

// Encryption gets a buffer longer than any of the plain texts, decryption one of 3 bytes, so that
// a text of 14 bytes comes back through chunks of 3, 3, 3, 3 and 2. Both directions must end on
// the same count of updates.
TEST(FileRun, KnownAnswersBothWays) {
    for (const KnownAnswer& k : known_answers()) {
        RunningKey fresh = make_running_key(k.key);
        EXPECT_EQ(k.n, fresh.length) << k.name;
        EXPECT_EQ(k.key_value, key_value(fresh)) << k.name;

        Transformed encrypted = run_through(k.key, k.plain, CipherMode::Encrypt, 55000);
        EXPECT_EQ(k.cipher_hex, bytes_to_hex(encrypted.output)) << k.name;
        EXPECT_EQ(k.updates, encrypted.key.updates) << k.name;
        EXPECT_EQ(RunOutcome::Completed, encrypted.outcome) << k.name;

        Transformed decrypted =
            run_through(k.key, hex_to_bytes(k.cipher_hex), CipherMode::Decrypt, 3);
        EXPECT_EQ(bytes_to_hex(k.plain), bytes_to_hex(decrypted.output)) << k.name;
        EXPECT_EQ(k.updates, decrypted.key.updates) << k.name;
    }
}

std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    // The leading :: is needed: inside this namespace the plain name finds the function being
    // defined, which hides the helper of tests/support.h. The generator is seeded from the
    // argument alone, so a failing case can be repeated.
    return ::random_bytes(generator, length);
}

// The lengths lie around the chunk borders: nothing, one byte, just below, at and just above one
// chunk, and two chunks with a rest. With a buffer of 1 the length buffer - 1 is 0, so the
// subtraction never wraps.
TEST(FileRun, OutputDoesNotDependOnTheBufferSizeAndDecryptionRestores) {
    const std::string key = "b\xe4ttre nyckel";  // even length, a byte above 0x7F
    for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{64}, max_buffer_size}) {
        for (std::size_t length :
             {std::size_t{0}, std::size_t{1}, buffer - 1, buffer, buffer + 1, 2 * buffer + 7}) {
            std::string plain = random_bytes(length, static_cast<unsigned>(length + buffer));
            Transformed reference = run_through(key, plain, CipherMode::Encrypt, max_buffer_size);
            Transformed chunked = run_through(key, plain, CipherMode::Encrypt, buffer);
            ASSERT_EQ(reference.output, chunked.output) << buffer << " " << length;
            // Holds for length 0 too: one update is made even when no byte is transformed.
            EXPECT_EQ(length + 1, chunked.key.updates);
            EXPECT_EQ(length, chunked.counters.bytes_processed);
            // Decryption must cut the data elsewhere than encryption did, 64 against 67 for
            // example. The largest size needs a smaller partner, because a buffer above
            // max_buffer_size is taken as max_buffer_size and would give the same chunks again.
            std::size_t other_buffer = buffer == max_buffer_size ? 1000 : buffer + 3;
            Transformed restored =
                run_through(key, chunked.output, CipherMode::Decrypt, other_buffer);
            ASSERT_EQ(plain, restored.output) << buffer << " " << length;
        }
    }
}

TEST(FileRun, EachOutputByteDependsOnlyOnTheInputUpToIt) {
    const std::string key = "prefix key";
    std::string plain = random_bytes(300, 5);
    std::string cipher = run_through(key, plain, CipherMode::Encrypt, 100).output;

    // A cipher text cut off at any byte still decrypts up to the cut: no byte waits for a later
    // one, and nothing at the end is needed to read the start.
    EXPECT_EQ(plain.substr(0, 37),
              run_through(key, cipher.substr(0, 37), CipherMode::Decrypt, 10).output);

    std::string changed = plain;
    // Flipping one bit makes sure that the byte really changes. Output bytes 0 to 149 must stay
    // the same and byte 150 must differ; what follows is left unchecked.
    changed[150] = static_cast<char>(changed[150] ^ 0x40);
    std::string changed_cipher = run_through(key, changed, CipherMode::Encrypt, 100).output;
    EXPECT_EQ(cipher.substr(0, 150), changed_cipher.substr(0, 150));
    EXPECT_NE(cipher[150], changed_cipher[150]);

    // Only Decrypt undoes Encrypt: a second encryption brings back the first byte alone.
    std::string twice = run_through(key, cipher, CipherMode::Encrypt, 100).output;
    EXPECT_EQ(plain[0], twice[0]);
    EXPECT_NE(plain, twice);
}

struct ProgressRecord {
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
};

void record_progress(void* context, std::uint64_t done, std::uint64_t total) {
    auto* record = static_cast<ProgressRecord*>(context);
    record->done.push_back(done);
    record->total = total;
}

// A buffer of 2 splits the 5 bytes into chunks of 2, 2 and 1, yet the calls must count 1, 2, 3, 4,
// 5, without a gap or a repeat at the chunk borders.
TEST(FileRun, CallsOnByteAfterEveryByteAndNeverForAnEmptyInput) {
    for (std::size_t length : {std::size_t{0}, std::size_t{5}}) {
        std::FILE* in = file_holding(std::string(length, 'z'));
        std::FILE* out = std::tmpfile();
        RunningKey key = make_running_key("abcd");
        RunCounters counters = prepare_run(key, in);
        ProgressRecord record;
        run_file(key, counters, CipherMode::Encrypt, 2, in, file_sink(out),
                 OnByte{record_progress, &record});
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 1; i <= length; ++i) expected.push_back(i);
        EXPECT_EQ(expected, record.done);
        // Without a call the record's total is only its initial value, so there is nothing to
        // compare.
        if (length > 0) {
            EXPECT_EQ(length, record.total);
        }
        EXPECT_EQ(length + 1, key.updates);
        std::fclose(in);
        std::fclose(out);
    }
}

TEST(FileRun, ShortWriteEndsTheRunAtOnce) {
    std::FILE* in = file_holding(std::string(1000, 'q'));
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(nullptr, out);
    // Without a buffer the first chunk's write meets the full device at once. With one, stdio
    // could take all 1000 bytes, and the error would show only at fclose, after the run had ended
    // as Completed.
    std::setvbuf(out, nullptr, _IONBF, 0);
    RunningKey key = make_running_key("abcd");
    RunCounters counters = prepare_run(key, in);
    // The reason is the failed write's, carried out of the loop.
    RunEnd end = run_file(key, counters, CipherMode::Encrypt, 100, in, file_sink(out), OnByte{});
    EXPECT_EQ(RunOutcome::WriteFailed, end.outcome);
    EXPECT_EQ(ENOSPC, end.system_error);
    // A chunk is counted when it is transformed, before its put, so the one that failed is
    // included: 100, neither 0 nor 1000.
    EXPECT_EQ(100u, counters.bytes_processed);
    std::fclose(in);
    std::fclose(out);
}

TEST(FileRun, InputShorterOrLongerThanMeasured) {
    // Longer than what the stream may hold in its buffer after measuring.
    const std::string plain = random_bytes(20000, 9);
    // Serves for the shortened file as well: output bytes depend only on the input up to them, so
    // its first 8192 bytes are the expected result.
    std::string whole = run_through("abcde", plain, CipherMode::Encrypt, 1).output;

    std::FILE* in = file_holding(plain);
    std::FILE* out = std::tmpfile();
    RunningKey key = make_running_key("abcde");
    RunCounters counters = prepare_run(key, in);
    // Must come after prepare_run, so that the measured 20000 is out of date when the run starts.
    // The run then reads eight chunks of 1000 and one of 192.
    ASSERT_EQ(0, ftruncate(fileno(in), 8192));
    run_file(key, counters, CipherMode::Encrypt, 1000, in, file_sink(out), OnByte{});
    EXPECT_EQ(20000u, counters.input_length);
    EXPECT_EQ(8192u, counters.bytes_processed);
    EXPECT_EQ(whole.substr(0, 8192), contents(out));
    std::fclose(in);
    std::fclose(out);

    // Grown after the measurement: read to its new end, nothing left out.
    const std::string small = plain.substr(0, 100);
    in = file_holding(small);
    out = std::tmpfile();
    key = make_running_key("abcde");
    counters = prepare_run(key, in);
    // pwrite leaves the descriptor's offset alone, so the stream still starts at byte 0. The 50
    // bytes land right behind the first 100, and the run reads chunks of 64, 64 and 22.
    ASSERT_EQ(50, pwrite(fileno(in), small.data(), 50, 100));
    run_file(key, counters, CipherMode::Encrypt, 64, in, file_sink(out), OnByte{});
    EXPECT_EQ(100u, counters.input_length);
    EXPECT_EQ(150u, counters.bytes_processed);
    EXPECT_EQ(run_through("abcde", small + small.substr(0, 50), CipherMode::Encrypt, 1).output,
              contents(out));
    std::fclose(in);
    std::fclose(out);
}

TEST(FileRun, UnmeasurableInputRunsToItsEnd) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const std::string plain = random_bytes(3000, 11);
    // 3000 bytes fit into an empty pipe, so this write returns although nobody reads yet.
    ASSERT_EQ(3000, write(fds[1], plain.data(), plain.size()));
    // Closed before the run: while a write end stays open, the reader waits for more instead of
    // seeing the end.
    close(fds[1]);
    std::FILE* in = fdopen(fds[0], "rb");
    std::FILE* out = std::tmpfile();
    RunningKey key = make_running_key("abcde");
    RunCounters counters = prepare_run(key, in);
    // A pipe cannot seek, so measure_length gives up at its first fseeko.
    EXPECT_EQ(unmeasured_length, counters.input_length);
    EXPECT_EQ(
        RunOutcome::Completed,
        run_file(key, counters, CipherMode::Encrypt, 1000, in, file_sink(out), OnByte{}).outcome);
    EXPECT_EQ(3000u, counters.bytes_processed);
    EXPECT_EQ(run_through("abcde", plain, CipherMode::Encrypt, 77).output, contents(out));
    std::fclose(in);
    std::fclose(out);
}

TEST(FileRun, ReadErrorEndsTheRunAsReadFailed) {
    // Reading a folder fails with EISDIR at the first read.
    std::FILE* in = std::fopen(".", "rb");
    ASSERT_NE(nullptr, in);
    std::FILE* out = std::tmpfile();
    RunningKey key = make_running_key("abcde");
    // The length measured on a folder is not checked, as it has no say here: a folder is neither a
    // regular file nor a pipe, so it is run in turn whatever the number.
    RunCounters counters = prepare_run(key, in);
    RunEnd end = run_file(key, counters, CipherMode::Encrypt, 1000, in, file_sink(out), OnByte{});
    EXPECT_EQ(RunOutcome::ReadFailed, end.outcome);
    EXPECT_EQ(EISDIR, end.system_error);
    EXPECT_EQ(0u, counters.bytes_processed);
    std::fclose(in);
    std::fclose(out);
}

// A run of plain through sink and progress, as run_file gave it.
struct RunTold {
    RunEnd end;
    RunCounters counters;
    std::uint64_t updates = 0;
    std::string output;
    std::vector<std::uint64_t> progress;  // the calls that were due
    // One number for each chunk transformed, in order; after a failed put on a run with two
    // threads there may be more of them than chunks put.
    std::vector<std::uint64_t> key_states;
};

// Takes chunks until the one numbered fail_at (from 1; 0: none), which
// fails with EIO.
struct FailingSink {
    // In a run with two threads, bytes and chunks are written by the calling thread and key_states
    // by the transforming one. They share no member, and run_from reads them only after run_file
    // has returned and that thread is gone.
    std::string bytes;
    std::size_t chunks = 0;
    std::size_t fail_at = 0;
    std::vector<std::uint64_t> key_states;  // as each chunk's transform left them
};

void note_key_state(void* context, const RunningKey& key, const RunCounters& counters) {
    auto& sink = *static_cast<FailingSink*>(context);
    // Of the feedback sum only the low byte is ever read: engines differ above it.
    std::uint64_t state = (key.feedback & 0xff) ^ (key.updates << 32) ^ counters.bytes_processed;
    // Folds the key bytes in by order, so two swapped bytes show as well; the unsigned product
    // simply wraps. Only numbers from the same chunk of two runs are compared.
    for (std::uint8_t byte : key.key_bytes) state = state * 1099511628211u ^ byte;
    sink.key_states.push_back(state);
}

bool put_until_failing(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& sink = *static_cast<FailingSink*>(context);
    // Counted before the comparison, so the first chunk is number 1 and a fail_at of 0 is never
    // met. The failing chunk is not appended: the output ends with the chunk before it.
    if (++sink.chunks == sink.fail_at) {
        errno = EIO;
        return false;
    }
    sink.bytes.append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

// A printer's progress: due every 100 000 bytes, as its quiet_until says;
// only the calls that are due are kept, the others may be left out.
struct DueProgress {
    std::vector<std::uint64_t> done;
    // Starts at 1 so that the first byte is due. The calls kept are then 1, 100001, 200001 and so
    // on: 32 of them for 3 MiB and 5 bytes, the last at 3100001.
    std::uint64_t quiet_until = 1;
};

void keep_due(void* context, std::uint64_t done, std::uint64_t) {
    auto& progress = *static_cast<DueProgress*>(context);
    if (done < progress.quiet_until) return;
    progress.done.push_back(done);
    progress.quiet_until = done + 100000;
}

// Memory is what forces a run in turn at any length: a stream from fmemopen has no file
// descriptor, so input_kind gives Other.
enum class Input { Memory, File, Pipe };

RunTold run_from(Input input, const std::string& plain, CipherMode mode, std::size_t buffer,
                 std::size_t fail_at) {
    std::FILE* in = nullptr;
    std::thread feeder;
    int fds[2] = {-1, -1};
    std::string copy = plain;  // fmemopen's buffer
    if (input == Input::Memory) {
        in = fmemopen(copy.data(), copy.size(), "rb");
    } else if (input == Input::File) {
        in = file_holding(plain);
    } else if (pipe(fds) == 0) {
        in = fdopen(fds[0], "rb");
        // A pipe holds far less than the megabytes sent, so writing them from this thread would
        // block before the run could read any. plain may be captured by reference because the
        // thread is joined before run_from returns.
        feeder = std::thread([&plain, fd = fds[1]] {
            // In uneven pieces, as another program would write them.
            for (std::size_t at = 0; at < plain.size();) {
                // If each write is taken whole, the pieces are 30000, 60000, 70000, 40000 and so
                // on, so the borders between them fall at odd places within the chunks.
                std::size_t piece = std::min<std::size_t>(plain.size() - at, 30000 + at % 50000);
                ssize_t put = write(fd, plain.data() + at, piece);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            // The run sees the end of its input only once this end is closed.
            close(fd);
        });
    }
    RunTold told;
    if (!in) return told;
    RunningKey key = make_running_key("beside key");
    told.counters = prepare_run(key, in);
    FailingSink sink{{}, 0, fail_at, {}};
    DueProgress progress;
    told.end = run_file(key, told.counters, mode, buffer, in,
                        ByteSink{put_until_failing, &sink, note_key_state},
                        OnByte{keep_due, &progress, &progress.quiet_until});
    std::fclose(in);  // a feeder still writing then fails and ends
    // Joined only after the fclose: after a failed put the feeder may be blocked on a full pipe,
    // and only closing the read end lets its write return. The other order would wait forever.
    if (feeder.joinable()) feeder.join();
    told.updates = key.updates;
    told.output = sink.bytes;
    told.progress = progress.done;
    told.key_states = sink.key_states;
    return told;
}

// A file of a megabyte or more, or a pipe, is transformed beside the reads
// and puts; an input in memory runs in turn. Both must give the same.
TEST(FileRun, TransformBesideGivesWhatARunInTurnGives) {
    struct Case {
        std::size_t length;
        std::size_t buffer;
        CipherMode mode;
        // For the case with put 9000 and chunks of 100, a file's slots hold 1024 chunks each, so
        // the failure falls in the ninth slot, when the ring of four has gone round twice. The run
        // must then report 900000 bytes processed and have put 899900.
        std::size_t fail_at;  // the chunk whose put fails; 0: none
    };
    const std::size_t mib = std::size_t{1} << 20;
    // The case that fails at put 58 depends on max_buffer_size: 57 chunks must fall short of
    // 3145733 bytes and 58 must cover them. If that constant changes, the number has to follow.
    const Case cases[] = {
        {3 * mib + 5, max_buffer_size, CipherMode::Encrypt, 0},
        {3 * mib + 5, 4096, CipherMode::Decrypt, 0},
        {mib, 7777, CipherMode::Encrypt, 0},                      // just long enough
        {2 * mib, 100, CipherMode::Decrypt, 0},                   // slots of many small chunks
        {3 * mib + 5, max_buffer_size, CipherMode::Encrypt, 1},   // the first put
        {3 * mib + 5, max_buffer_size, CipherMode::Encrypt, 30},  // in a later slot
        {3 * mib + 5, max_buffer_size, CipherMode::Decrypt, 58},  // the last, cut short
        {2 * mib, 100, CipherMode::Encrypt, 9000},
    };
    // A run that ends early leaves its pipe's writer to a closed pipe.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        std::string plain = random_bytes(c.length, static_cast<unsigned>(c.length + c.buffer));
        RunTold in_turn = run_from(Input::Memory, plain, c.mode, c.buffer, c.fail_at);
        ASSERT_EQ(c.fail_at ? RunOutcome::WriteFailed : RunOutcome::Completed, in_turn.end.outcome);
        // Where the process may run on one processor only, these inputs are run in turn as well,
        // and the comparison says nothing about the second thread.
        for (Input input : {Input::File, Input::Pipe}) {
            SCOPED_TRACE(std::to_string(c.length) + " bytes, chunks of " +
                         std::to_string(c.buffer) + ", put " + std::to_string(c.fail_at) +
                         " fails, " + (input == Input::File ? "file" : "pipe"));
            RunTold beside = run_from(input, plain, c.mode, c.buffer, c.fail_at);
            EXPECT_EQ(in_turn.end.outcome, beside.end.outcome);
            EXPECT_EQ(in_turn.end.system_error, beside.end.system_error);
            EXPECT_EQ(in_turn.counters.bytes_processed, beside.counters.bytes_processed);
            EXPECT_EQ(in_turn.updates, beside.updates);
            EXPECT_EQ(in_turn.progress, beside.progress);
            // Compared outside the macro, so that a mismatch does not print megabytes of bytes.
            EXPECT_TRUE(in_turn.output == beside.output);
            // Told after each chunk; beside a failed put, of later chunks too.
            ASSERT_LE(in_turn.key_states.size(), beside.key_states.size());
            // This form of std::equal takes its length from the first range alone; the size check
            // before it keeps it from reading past the end of the second.
            EXPECT_TRUE(std::equal(in_turn.key_states.begin(), in_turn.key_states.end(),
                                   beside.key_states.begin()));
            if (c.fail_at == 0) {
                EXPECT_EQ(in_turn.key_states.size(), beside.key_states.size());
            }
        }
    }
    // The handling of a signal belongs to the whole process, so it is put back for the tests that
    // follow.
    std::signal(SIGPIPE, previous);
}

}  // namespace
