// The output check and the wipe's checks in this process, on real files:
// each way the input or the output can change between the run and the wipe.
#include "core/wipe.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipher/file_run.h"
#include "core/output_check.h"
#include "tests/support.h"

namespace {

const std::string plain = "the bytes that must not be lost\n";

// A complete run from dir/in to dir/out, checked as the report does.
struct RunOnDisk {
    ScratchDir dir;
    RunFiles files;
    RunCounters counters;
    OutputVerdict verdict;

    std::string input() const {
        return dir / "in";
    }
    std::string output() const {
        return dir / "out";
    }

    // With long_ago, the input's modification time is set far back before
    // the run opens it, so that any write of the wipe moves it.
    explicit RunOnDisk(bool read_failed = false, const std::string& content = plain,
                       bool long_ago = false) {
        write_file(input(), content);
        if (long_ago) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
            EXPECT_EQ(0, utimensat(AT_FDCWD, input().c_str(), times, 0));
        }
        std::string in = input(), out = output();
        MaybeFault fault = open_files({in.c_str()}, {out.c_str()}, files, {false, true});
        EXPECT_FALSE(fault.has_value());
        EXPECT_FALSE(empty_output(files).has_value());
        RunningKey key = make_running_key("abcd");
        counters = prepare_run(key, files.input_stream);
        EXPECT_EQ(RunOutcome::Completed,
                  run_file(key, counters, CipherMode::Encrypt, 7, files.input_stream,
                           file_sink(files.output_stream), {})
                      .outcome);
        verdict = check_output(files, counters, read_failed);
    }
    ~RunOnDisk() {
        close_files(files);
    }
};

TEST(OutputCheck, CompleteRunStandsInForTheInput) {
    RunOnDisk run;
    EXPECT_TRUE(run.verdict.regular);
    EXPECT_TRUE(run.verdict.synced);
    EXPECT_EQ(static_cast<std::int64_t>(plain.size()), run.verdict.length);
    EXPECT_FALSE(run.verdict.doubt.has_value());
}

TEST(OutputCheck, DoubtsThatKeepTheInput) {
    {
        RunOnDisk run(true);
        EXPECT_EQ(ErrorId::InputReadFailed, run.verdict.doubt);
    }
    {
        RunOnDisk run;
        // Cut short behind the run's back: the length no longer matches.
        ASSERT_EQ(0, ftruncate(fileno(run.files.output_stream), 3));
        run.verdict = check_output(run.files, run.counters, false);
        EXPECT_EQ(3, run.verdict.length);
        EXPECT_EQ(ErrorId::LengthsDiffer, run.verdict.doubt);
    }
}

TEST(OutputCheck, DeviceOutputHasNoLengthOfItsOwn) {
    ScratchDir dir;
    write_file(dir / "in", plain);
    std::string in = dir / "in";
    RunFiles files;
    ASSERT_FALSE(open_files({in.c_str()}, {"/dev/null"}, files, {false, true}).has_value());
    RunningKey key = make_running_key("abcd");
    RunCounters counters = prepare_run(key, files.input_stream);
    run_file(key, counters, CipherMode::Encrypt, 100, files.input_stream,
             file_sink(files.output_stream), {});
    OutputVerdict verdict = check_output(files, counters, false);
    EXPECT_FALSE(verdict.regular);
    EXPECT_FALSE(verdict.synced);
    EXPECT_EQ(static_cast<std::int64_t>(plain.size()), verdict.length);
    EXPECT_FALSE(verdict.doubt.has_value());
    close_files(files);
}

TEST(OpenFiles, RefusesWithTheFileItConcerns) {
    ScratchDir dir;
    write_file(dir / "in", plain);
    std::string in = dir / "in", missing = dir / "missing", linked = dir / "linked";
    ASSERT_EQ(0, link(in.c_str(), linked.c_str()));
    struct Case {
        const char* label;
        FileName input;
        FileName output;
        ErrorId expected;
    };
    const Case cases[] = {
        {"missing input", {missing.c_str()}, {"/dev/null"}, ErrorId::CannotOpenInput},
        {"input name too long", {in.c_str(), true}, {"/dev/null"}, ErrorId::CannotOpenInput},
        {"folder as input", {dir.path.c_str()}, {"/dev/null"}, ErrorId::CannotOpenInput},
        {"output is the input", {in.c_str()}, {in.c_str()}, ErrorId::OutputIsInput},
        {"output is a link to it", {in.c_str()}, {linked.c_str()}, ErrorId::OutputIsInput},
        {"output name too long",
         {in.c_str()},
         {missing.c_str(), true},
         ErrorId::CannotCreateOutput},
    };
    for (const Case& c : cases) {
        RunFiles files;
        MaybeFault fault = open_files(c.input, c.output, files, {false, true});
        ASSERT_TRUE(fault.has_value()) << c.label;
        EXPECT_EQ(c.expected, fault->id) << c.label;
        if (fault->id == ErrorId::CannotOpenInput || fault->id == ErrorId::CannotCreateOutput) {
            EXPECT_NE(0, fault->system_error) << c.label;
        }
        close_files(files);
        EXPECT_EQ(plain, read_file(in)) << c.label;
        EXPECT_FALSE(file_exists(missing)) << c.label;
    }
}

void append_to(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, file);
    std::fputs(bytes.c_str(), file);
    std::fclose(file);
}

// A time no write of this test's gives a file.
void set_old_mtime(const std::string& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST(Wipe, EveryChangeBeforeTheWipeKeepsTheInput) {
    struct Case {
        const char* label;
        std::function<void(const RunOnDisk&)> change;
        WipeResult result;
        std::optional<ErrorId> cause;
        bool input_untouched;  // still holds the plain bytes under its name
    };
    const Case cases[] = {
        {"nothing changed", [](const RunOnDisk&) {}, WipeResult::Deleted, std::nullopt, false},
        {"input grew", [](const RunOnDisk& run) { append_to(run.input(), "more"); },
         WipeResult::Refused, ErrorId::InputSizeChanged, false},
        {"input replaced",
         [](const RunOnDisk& run) {
             write_file(run.dir / "new", plain);
             ASSERT_EQ(0, rename((run.dir / "new").c_str(), run.input().c_str()));
         },
         WipeResult::Refused, ErrorId::InputReplaced, true},
        {"input written to", [](const RunOnDisk& run) { set_old_mtime(run.input()); },
         WipeResult::Refused, ErrorId::InputChanged, true},
        {"output removed", [](const RunOnDisk& run) { unlink(run.output().c_str()); },
         WipeResult::Refused, ErrorId::OutputRemoved, true},
        {"output written to", [](const RunOnDisk& run) { append_to(run.output(), "x"); },
         WipeResult::Refused, ErrorId::OutputChanged, true},
        {"input name now a folder",
         [](const RunOnDisk& run) {
             ASSERT_EQ(0, rename(run.input().c_str(), (run.dir / "moved").c_str()));
             ASSERT_EQ(0, mkdir(run.input().c_str(), 0700));
         },
         WipeResult::NotOpened, std::nullopt, false},
        {"input name now a FIFO",
         [](const RunOnDisk& run) {
             ASSERT_EQ(0, rename(run.input().c_str(), (run.dir / "moved").c_str()));
             ASSERT_EQ(0, mkfifo(run.input().c_str(), 0600));
         },
         WipeResult::NotOpened, std::nullopt, false},
    };
    for (const Case& c : cases) {
        RunOnDisk run;
        ASSERT_FALSE(run.verdict.doubt.has_value()) << c.label;
        c.change(run);
        WipeOutcome fate = wipe_input(run.input().c_str(), false, run.counters, run.files,
                                      run.verdict.synced_status, {});
        EXPECT_EQ(c.result, fate.result) << c.label;
        EXPECT_EQ(c.cause, fate.cause) << c.label;
        EXPECT_EQ(nullptr, run.files.output_stream) << c.label << ": the output is closed";
        if (c.result == WipeResult::Deleted) {
            EXPECT_FALSE(file_exists(run.input())) << c.label;
        }
        if (c.result == WipeResult::NotOpened) {
            EXPECT_NE(0, fate.system_error) << c.label;
            EXPECT_EQ(plain, read_file(run.dir / "moved")) << c.label;
        }
        if (c.input_untouched) {
            EXPECT_EQ(plain, read_file(run.input())) << c.label;
        }
    }
}

// Another descriptor is another program to the kernel's leases: each one
// opened since the run keeps the input, with the file it opened named,
// when nothing else tells what it did. Where this file system grants no
// leases there is nothing to see.
TEST(Wipe, AnotherOpenSinceTheRunKeepsTheInput) {
    {
        RunOnDisk probe;
        if (probe.files.input_lease != Lease::Held || probe.files.output_lease != Lease::Held)
            GTEST_SKIP() << "this file system grants no leases";
    }
    struct Case {
        const char* label;
        const char* file;  // "in" or "out"
        int flags;
        bool stays_open;  // through the wipe's checks, or closed at once
        ErrorId cause;
    };
    const Case cases[] = {
        // A reader breaks no read lease, but refuses the wipe's write lease.
        {"input still open for reading", "in", O_RDONLY, true, ErrorId::InputOpenedElsewhere},
        {"input opened for writing", "in", O_WRONLY, false, ErrorId::InputOpenedElsewhere},
        {"output opened for reading", "out", O_RDONLY, false, ErrorId::OutputOpenedElsewhere},
        {"output opened for writing", "out", O_WRONLY, false, ErrorId::OutputOpenedElsewhere},
    };
    for (const Case& c : cases) {
        RunOnDisk run;
        int other = open((run.dir / c.file).c_str(), c.flags);
        ASSERT_LE(0, other) << c.label;
        if (!c.stays_open) close(other);
        WipeOutcome fate = wipe_input(run.input().c_str(), false, run.counters, run.files,
                                      run.verdict.synced_status, {});
        if (c.stays_open) close(other);
        EXPECT_EQ(WipeResult::Refused, fate.result) << c.label;
        EXPECT_EQ(c.cause, fate.cause) << c.label;
        EXPECT_EQ(plain, read_file(run.input())) << c.label;
    }
}

TEST(Wipe, KeptInputTakesNoLease) {
    ScratchDir dir;
    write_file(dir / "in", plain);
    std::string in = dir / "in", out = dir / "out";
    RunFiles files;
    ASSERT_FALSE(open_files({in.c_str()}, {out.c_str()}, files, {false, false}).has_value());
    EXPECT_EQ(Lease::None, files.input_lease);
    EXPECT_EQ(Lease::None, files.output_lease);
    EXPECT_EQ(F_UNLCK, fcntl(fileno(files.input_stream), F_GETLEASE));
    close_files(files);
}

// A second run onto an output in use is refused, whether the table of
// locks or the lock itself tells it; a reader's lock is no run's.
TEST(OpenFiles, OutputLockedByAnotherRunIsRefused) {
    RunOnDisk first;
    std::string other = first.dir / "other", out = first.output();
    write_file(other, plain);
    RunFiles second;
    MaybeFault fault = open_files({other.c_str()}, {out.c_str()}, second, {false, false});
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(ErrorId::OutputInUse, fault->id);
    close_files(second);
    close_files(first.files);

    int reader = open(out.c_str(), O_RDONLY);
    ASSERT_LE(0, reader);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(reader, F_OFD_SETLK, &lock));
    RunFiles third;
    EXPECT_FALSE(open_files({other.c_str()}, {out.c_str()}, third, {false, false}).has_value());
    close_files(third);
    close(reader);
}

TEST(Wipe, KeptInputIsNotOpened) {
    RunOnDisk run;
    int starts = 0;
    WipeWatch watch;
    watch.starting = [](void* context) { ++*static_cast<int*>(context); };
    watch.context = &starts;
    WipeOutcome fate = wipe_input(run.input().c_str(), true, run.counters, run.files,
                                  run.verdict.synced_status, watch);
    EXPECT_EQ(WipeResult::Kept, fate.result);
    EXPECT_EQ(0, starts);
    EXPECT_EQ(plain, read_file(run.input()));
}

TEST(Wipe, TellsItsStartAndEveryByte) {
    RunOnDisk run;
    struct Seen {
        int starts = 0;
        std::uint64_t last_done = 0;
        std::uint64_t calls = 0;
    } seen;
    WipeWatch watch;
    watch.starting = [](void* context) { ++static_cast<Seen*>(context)->starts; };
    watch.context = &seen;
    watch.on_byte = {[](void* context, std::uint64_t done, std::uint64_t total) {
                         auto* s = static_cast<Seen*>(context);
                         EXPECT_EQ(s->last_done + 1, done);
                         EXPECT_EQ(plain.size(), total);
                         s->last_done = done;
                         ++s->calls;
                     },
                     &seen, nullptr};
    WipeOutcome fate = wipe_input(run.input().c_str(), false, run.counters, run.files,
                                  run.verdict.synced_status, watch);
    EXPECT_EQ(WipeResult::Deleted, fate.result);
    EXPECT_EQ(1, seen.starts);
    EXPECT_EQ(plain.size(), seen.calls);
}

bool ending_signal_held() {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1;
}

// The word that a signal may leave the input partly overwritten is due just
// before the first bytes reach the file: not sooner (a signal before it
// leaves the input whole), not later, and once, for a file shorter than the
// stream's buffer (written by the flush) and for one of several buffers.
// From that word until the first write has returned, and from the word's
// end until the unlink, an ending signal waits, so that it can never find
// the word with the input whole, nor the overwritten input under its name
// with no word.
TEST(Wipe, TellsWhenTheFirstBytesGoToTheFile) {
    for (std::size_t length : {plain.size(), std::size_t{200000}}) {
        SCOPED_TRACE(length);
        RunOnDisk run(false, std::string(length, 'p'), true);
        struct Seen {
            std::string input;
            int overwriting = 0;
            bool file_untouched = false;
            std::uint64_t handed = 0;
            std::uint64_t handed_then = 0;
            bool held_at_overwriting = false;
            bool held_at_finishing = false;
            bool held_in_third_buffer = true;
        } seen;
        seen.input = run.input();
        WipeWatch watch;
        watch.context = &seen;
        watch.on_byte = {[](void* context, std::uint64_t done, std::uint64_t) {
                             auto* s = static_cast<Seen*>(context);
                             s->handed = done;
                             // Past the second buffer's look, the first write
                             // is long done.
                             if (done == 131073) s->held_in_third_buffer = ending_signal_held();
                         },
                         &seen, nullptr};
        watch.finishing = [](void* context) {
            static_cast<Seen*>(context)->held_at_finishing = ending_signal_held();
        };
        watch.overwriting = [](void* context) {
            auto* s = static_cast<Seen*>(context);
            ++s->overwriting;
            // stat only: an open would break the wipe's lease.
            struct stat now {};
            s->file_untouched =
                stat(s->input.c_str(), &now) == 0 && now.st_mtim.tv_sec == 1000000000;
            s->handed_then = s->handed;
            s->held_at_overwriting = ending_signal_held();
        };
        WipeOutcome fate = wipe_input(run.input().c_str(), false, run.counters, run.files,
                                      run.verdict.synced_status, watch);
        EXPECT_EQ(WipeResult::Deleted, fate.result);
        EXPECT_EQ(1, seen.overwriting);
        EXPECT_TRUE(seen.file_untouched);
        // The whole first buffer is in the stream by then.
        EXPECT_EQ(std::min<std::uint64_t>(length, 65536), seen.handed_then);
        EXPECT_TRUE(seen.held_at_overwriting);
        EXPECT_TRUE(seen.held_at_finishing);
        if (length > 131072) {
            EXPECT_FALSE(seen.held_in_third_buffer);
        }
        EXPECT_FALSE(ending_signal_held());
    }
}

}  // namespace
