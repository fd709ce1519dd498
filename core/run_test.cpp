// One run in this process, told to a reporter that records what it hears:
// the order of the steps, where a fault ends the run, and the input's fate.
#include "core/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string plain = "a letter that must reach the output whole\n";

// Keeps the events in the order they are told, so a test can compare the whole sequence or look
// for one entry. The two byte counts are kept apart from the events, since a callback for each
// byte would swamp the list.
struct Recorder : RunReporter {
    std::vector<std::string> events;
    std::uint64_t bytes_told = 0;
    std::uint64_t wiped_told = 0;

    // The context is the Recorder that run_progress handed over. Each call overwrites the count
    // instead of adding to it, so after the run it holds the last total told.
    static void on_run_byte(void* context, std::uint64_t done, std::uint64_t) {
        static_cast<Recorder*>(context)->bytes_told = done;
    }
    static void on_wipe_byte(void* context, std::uint64_t done, std::uint64_t) {
        static_cast<Recorder*>(context)->wiped_told = done;
    }

    void run_starting(const RunRequest&) override {
        events.push_back("run starting");
    }
    OnByte run_progress() override {
        // The callback carries a bare pointer to this recorder, so the recorder must stay in place
        // until the run returns.
        return {on_run_byte, this, nullptr};
    }
    void run_ended() override {
        events.push_back("run ended");
    }
    void run_fault(const Fault&, const RunResult&) override {
        events.push_back("fault");
    }
    void output_checked(const RunResult&) override {
        events.push_back("output checked");
    }
    void fate_starting(const RunResult&) override {
        events.push_back("fate starting");
    }
    WipeWatch wipe_watch() override {
        WipeWatch watch;
        // The lambda captures nothing and reaches the recorder through its argument, which is why
        // watch.context is set below; on_byte carries its own context.
        watch.starting = [](void* context) {
            static_cast<Recorder*>(context)->events.push_back("wipe starting");
        };
        watch.on_byte = {on_wipe_byte, this, nullptr};
        watch.finishing = [](void* context) {
            static_cast<Recorder*>(context)->events.push_back("wipe finishing");
        };
        watch.context = this;
        return watch;
    }
    void fate_settled(const RunResult&) override {
        events.push_back("fate settled");
    }
};

struct Paths {
    // Declared before the two names because members are initialised in declaration order and both
    // names are built from dir.
    ScratchDir dir;
    std::string in = dir / "in";
    std::string out = dir / "out";
};

// The request borrows the character pointers of paths.in and paths.out, so paths must outlive it
// and its strings must not change meanwhile. Fields not set here keep their defaults, among them
// Encrypt and replace = false.
RunRequest request_for(const Paths& paths, OutputWay way, bool delete_input) {
    RunRequest request;
    request.input = {paths.in.c_str()};
    request.output = {paths.out.c_str()};
    request.output_way = way;
    // The 42 bytes of plain make six buffers of 7, so the data does not fit in one.
    request.buffer_size = 7;
    request.delete_input = delete_input;
    return request;
}

RunResult run_with_key(const RunRequest& request, Recorder& recorder) {
    // A writable array, since TypedKey holds a plain char pointer; the length 4 leaves out the
    // terminating null.
    char key[] = "abcd";
    return run_one(request, {key, 4, false}, recorder);
}

TEST(RunOne, StepsComeInTheirOrderAndTheInputGoesLast) {
    for (OutputWay way : {OutputWay::InPlace, OutputWay::NewFile}) {
        // New paths for each way: an output left by an earlier pass would make NewFile end with
        // OutputExists, as replace is false.
        Paths paths;
        write_file(paths.in, plain);
        Recorder recorder;
        RunResult result = run_with_key(request_for(paths, way, true), recorder);
        // The whole list is compared, so a repeated step, a missing one or an added "fault" fails
        // the test too.
        const std::vector<std::string> expected = {
            "run starting",  "run ended",      "output checked", "fate starting",
            "wipe starting", "wipe finishing", "fate settled"};
        EXPECT_EQ(expected, recorder.events);
        // Checked besides ended_at, because a run that reaches InputFate can still carry the doubt
        // that kept its input.
        EXPECT_FALSE(result.fault.has_value());
        EXPECT_EQ(RunStep::InputFate, result.ended_at);
        EXPECT_EQ(WipeResult::Deleted, result.fate.result);
        EXPECT_EQ(plain.size(), recorder.bytes_told);
        EXPECT_EQ(plain.size(), recorder.wiped_told);
        EXPECT_EQ(plain.size(), result.counters.bytes_processed);
        EXPECT_EQ(4u, result.key.length);
        EXPECT_FALSE(file_exists(paths.in));
        EXPECT_EQ(run_through("abcd", plain, CipherMode::Encrypt, 7).output, read_file(paths.out));
    }
}

TEST(RunOne, TheTypedKeyIsClearedOnlyWhenAsked) {
    for (bool clear : {false, true}) {
        Paths paths;
        write_file(paths.in, plain);
        char key[] = "abcd";
        Recorder recorder;
        // Calls run_one directly because the test must look at the key array afterwards, and
        // run_with_key keeps its own out of reach.
        run_one(request_for(paths, OutputWay::NewFile, false), {key, 4, clear}, recorder);
        // Both strings are built with a count of 4, so null bytes are compared as content instead
        // of ending the text.
        EXPECT_EQ(clear ? std::string(4, '\0') : std::string("abcd"), std::string(key, 4));
    }
}

// Each fault ends the run at its step, is told once, and leaves the input,
// and no half-made output under the output's name.
TEST(RunOne, AFaultEndsTheRunAtItsStep) {
    struct Case {
        const char* label;
        // Runs after the default request is built, so a case can create files and override single
        // fields. A case that creates no input leaves the path missing.
        void (*arrange)(Paths& paths, RunRequest& request);
        RunStep step;
        ErrorId id;
        // The errno expected with the fault, or 0 where the run refuses by its own rule and no
        // system call failed.
        int system_error;
    };
    const Case cases[] = {
        {"no input", [](Paths&, RunRequest&) {}, RunStep::Opening, ErrorId::CannotOpenInput,
         ENOENT},
        {"an existing output not to be replaced",
         [](Paths& paths, RunRequest& request) {
             write_file(paths.in, plain);
             write_file(paths.out, "older");
             // InPlace would accept the existing file and empty it later; only a new file with
             // replace left false is refused here.
             request.output_way = OutputWay::NewFile;
         },
         RunStep::Opening, ErrorId::OutputExists, 0},
        {"the output is the input",
         [](Paths& paths, RunRequest& request) {
             write_file(paths.in, plain);
             // The output is opened without truncation, so the refusal comes while the input still
             // has its bytes, which the loop below confirms.
             request.output = {paths.in.c_str()};
         },
         RunStep::Opening, ErrorId::OutputIsInput, 0},
        {"an unfit request",
         [](Paths& paths, RunRequest& request) {
             // The input has to exist, or its own fault would be told before the unfit request.
             write_file(paths.in, plain);
             request.unfit = ErrorId::BadMode;
         },
         RunStep::Opening, ErrorId::BadMode, 0},
        {"a full device",
         [](Paths& paths, RunRequest& request) {
             write_file(paths.in, plain);
             // This device opens normally and fails each write with ENOSPC, so the fault appears
             // at Running and not at Opening.
             request.output = {"/dev/full"};
         },
         RunStep::Running, ErrorId::OutputWriteFailed, ENOSPC},
    };
    for (const Case& c : cases) {
        Paths paths;
        // Deletion is asked in every case, so an input that survives shows that the fault stopped
        // the run before the wipe.
        RunRequest request = request_for(paths, OutputWay::InPlace, true);
        c.arrange(paths, request);
        Recorder recorder;
        RunResult result = run_with_key(request, recorder);
        // An assertion that stops the test, since the next lines dereference the fault.
        ASSERT_TRUE(result.fault.has_value()) << c.label;
        EXPECT_EQ(c.id, result.fault->id) << c.label;
        EXPECT_EQ(c.system_error, result.fault->system_error) << c.label;
        EXPECT_EQ(c.step, result.ended_at) << c.label;
        EXPECT_EQ(1, std::count(recorder.events.begin(), recorder.events.end(), "fault"))
            << c.label;
        EXPECT_EQ(recorder.events.end(),
                  std::find(recorder.events.begin(), recorder.events.end(), "fate starting"))
            << c.label;
        // The case without an input never wrote the file, so there is nothing to compare.
        if (c.id != ErrorId::CannotOpenInput) {
            EXPECT_EQ(plain, read_file(paths.in)) << c.label;
        }
        if (c.id == ErrorId::OutputExists) {
            EXPECT_EQ("older", read_file(paths.out)) << c.label;
        }
    }
}

TEST(RunOne, TheInputIsKeptWhenTheOutputCannotStandInForIt) {
    struct Case {
        const char* label;
        // Null keeps the output path from request_for.
        const char* output;
        bool delete_input;
        KeptBecause kept;
    };
    const Case cases[] = {
        {"deletion not asked", nullptr, false, KeptBecause::NotAsked},
        {"a device as the output", "/dev/null", true, KeptBecause::OutputNotFile},
    };
    for (const Case& c : cases) {
        Paths paths;
        write_file(paths.in, plain);
        RunRequest request = request_for(paths, OutputWay::InPlace, c.delete_input);
        if (c.output) request.output = {c.output};
        Recorder recorder;
        RunResult result = run_with_key(request, recorder);
        EXPECT_FALSE(result.fault.has_value()) << c.label;
        EXPECT_EQ(c.kept, result.kept) << c.label;
        EXPECT_EQ(WipeResult::Kept, result.fate.result) << c.label;
        EXPECT_EQ(plain, read_file(paths.in)) << c.label;
        // Looks for the wipe and not for "fate starting", which is told whether or not a wipe was
        // asked for.
        EXPECT_EQ(recorder.events.end(),
                  std::find(recorder.events.begin(), recorder.events.end(), "wipe starting"))
            << c.label;
    }
}

}  // namespace
