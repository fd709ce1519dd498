// The built program driven with piped answers: the dialogue, the fatal
// errors with their texts and statuses, and what becomes of both files.

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/file_run.h"
#include "tests/support.h"

namespace {

// The missing input would fail at the first open, yet all six questions stand before Error 1,
// which shows that nothing is opened until the last answer is in. The whole screen is compared, so
// one byte more or less fails the test.
TEST(Dialogue, AsksTheSixQuestionsInOrderBeforeOpeningAnything) {
    ScratchDir dir;
    ProgramRun run = run_kvt(dir.path, answer_lines("missing", "out", "1", "0", "1", "abcd"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner_text +
                  "(1) Please enter the input file name: "
                  "(2) Please enter the output file name: "
                  "(3) Cipher operation mode ( 1: encrypt, 2: decrypt ): "
                  "(4) Size of processing buffer (55,000 maximum): "
                  "(5) Delete input file <missing>?\n"
                  "    Default is to delete\n"
                  "    Enter ('0': delete, '1': retain): "
                  "(6) Please enter your KEY below (greater than 3 bytes, and less than 127 bytes)"
                  "KEY: "
                  "Error 1: Cannot open file <missing> for reading\n",
              run.screen);
    // The input is opened before the output is created, so a failure there leaves no output
    // behind.
    EXPECT_FALSE(file_exists(dir / "out"));
}

// One run of the program with a single expected ending. The message is matched against the end of
// the screen, so the questions before it need not be repeated.
struct FatalCase {
    const char* name;
    std::string answers;
    int status;
    std::string message;
    // This is about the file "out" in the scratch folder, whatever output name the answers give.
    // It is true for statuses 3 to 6, which come after the output has been created, and false for
    // 1, 2 and the /dev/full case.
    bool output_exists_empty;  // otherwise the output must not exist
};

// The cases also fix the order of the checks: input, output, mode, buffer size, keep, key. The
// first wrong one decides the status: a missing input with mode 7 ends with 1, and "every answer
// wrong" ends with 3 although its buffer size, keep and key are wrong too.
TEST(FatalErrors, EachEndsWithItsMessageAndStatus) {
    // Above 18446744073709551615, the largest unsigned 64-bit number, so it must be refused as out
    // of range and not wrap to some valid value. In the same way, the mode 65537 below would turn
    // into 1 if it were cut to 16 bits.
    const std::string nines = "99999999999999999999";
    const FatalCase cases[] = {
        {"missing input", answer_lines("missing", "out", "1", "0", "1", "abcd"), 1,
         "Error 1: Cannot open file <missing> for reading\n", false},
        {"directory as input", answer_lines("sub", "out", "1", "0", "1", "abcd"), 1,
         "Error 1: Cannot open file <sub> for reading\n", false},
        {"missing input and a wrong mode", answer_lines("missing", "out", "7", "0", "1", "abcd"), 1,
         "Error 1: Cannot open file <missing> for reading\n", false},
        {"output in a missing folder", answer_lines("in", "nowhere/out", "1", "0", "1", "abcd"), 2,
         "Error 2: Cannot create file <nowhere/out> for writing\n", false},
        {"output is a folder", answer_lines("in", "sub", "1", "0", "1", "abcd"), 2,
         "Error 2: Cannot create file <sub> for writing\n", false},
        {"empty mode", answer_lines("in", "out", "", "0", "1", "abcd"), 3,
         "Error 3: Unrecognized cipher mode\n", true},
        {"mode 3", answer_lines("in", "out", "3", "0", "1", "abcd"), 3,
         "Error 3: Unrecognized cipher mode\n", true},
        {"mode 65537", answer_lines("in", "out", "65537", "0", "1", "abcd"), 3,
         "Error 3: Unrecognized cipher mode\n", true},
        {"mode of twenty nines", answer_lines("in", "out", nines, "0", "1", "abcd"), 3,
         "Error 3: Unrecognized cipher mode\n", true},
        {"every answer wrong", answer_lines("in", "out", "0x1", "-5", "7", "ab"), 3,
         "Error 3: Unrecognized cipher mode\n", true},
        {"buffer 55001", answer_lines("in", "out", "1", "55001", "1", "abcd"), 4,
         "Error 4: Invalid internal buffer size\n", true},
        {"negative buffer", answer_lines("in", "out", "1", "-1", "1", "abcd"), 4,
         "Error 4: Invalid internal buffer size\n", true},
        {"buffer of twenty nines", answer_lines("in", "out", "1", nines, "1", "abcd"), 4,
         "Error 4: Invalid internal buffer size\n", true},
        {"buffer of minus twenty nines", answer_lines("in", "out", "1", "-" + nines, "1", "abcd"),
         4, "Error 4: Invalid internal buffer size\n", true},
        {"keep 2", answer_lines("in", "out", "2", "0", "2", "abcd"), 5,
         "Error 5: \aInvalid exist made on input file\n", true},
        {"keep -1", answer_lines("in", "out", "1", "0", "-1", "abcd"), 5,
         "Error 5: \aInvalid exist made on input file\n", true},
        {"key of 3", answer_lines("in", "out", "1", "0", "1", "abc"), 6,
         "Error 6: selected key is too short\n", true},
        {"input ends after the first answer", "in\n", 2,
         "Error 2: Cannot create file <> for writing\n", false},
        // Cut at its zero byte, each name would denote another file.
        {"input name with a zero byte",
         answer_lines(std::string("in\0x", 4), "out", "1", "0", "1", "abcd"), 1,
         "Error 1: Cannot open file <in> for reading\n", false},
        {"output name with a zero byte",
         answer_lines("in", std::string("out\0x", 5), "1", "0", "1", "abcd"), 2,
         "Error 2: Cannot create file <out> for writing\n", false},
        {"output cannot take a byte", answer_lines("in", "/dev/full", "1", "0", "0", "abcd"), 7,
         "\aError 7: write to file < /dev/full >\n\t  KVT processing aborted.", false},
    };
    for (const FatalCase& c : cases) {
        // A new folder for each case, so that no "out" from an earlier case can meet the existence
        // check.
        ScratchDir dir;
        // Written even for cases that name another input, so that the check for an unchanged "in"
        // holds for the whole table.
        write_file(dir / "in", hello);
        mkdir((dir / "sub").c_str(), 0755);
        ProgramRun run = run_kvt(dir.path, c.answers);
        EXPECT_EQ(c.status, run.status) << c.name;
        EXPECT_TRUE(ends_with(run.screen, c.message)) << c.name << ": " << run.screen;
        EXPECT_EQ(c.output_exists_empty, file_exists(dir / "out")) << c.name;
        if (c.output_exists_empty) {
            EXPECT_EQ("", read_file(dir / "out")) << c.name;
        }
        // The /dev/full case answers 0, delete, to the fifth question: a failed write must still
        // leave the input whole.
        EXPECT_EQ(hello, read_file(dir / "in")) << c.name;
        // A fatal error ends the program without a prompt in these words.
        EXPECT_EQ(std::string::npos, run.screen.find("Press any key")) << c.name;
    }
}

// Each refused answer is tried with and without an existing output. The program must open or
// create the file without emptying it, and may empty it only once mode, buffer size, keep and key
// have been accepted.
TEST(FatalErrors, ARefusedAnswerLeavesAnExistingOutputAsItWas) {
    struct RefusedCase {
        const char* name;
        std::string answers;
        int status;
    };
    const RefusedCase cases[] = {
        {"empty mode", answer_lines("in", "out", "", "0", "1", "abcd"), 3},
        {"buffer 55001", answer_lines("in", "out", "1", "55001", "1", "abcd"), 4},
        {"keep n", answer_lines("in", "out", "1", "0", "n", "abcd"), 5},
        {"key of 3", answer_lines("in", "out", "1", "0", "0", "abc"), 6},
    };
    // Also larger than 55000, the largest buffer size that the program accepts, so a whole buffer
    // written over the start would still leave old bytes to compare.
    const std::string old_contents(70000, 'o');  // more than one chunk of the run
    for (const RefusedCase& c : cases) {
        for (bool existed : {true, false}) {
            ScratchDir dir;
            write_file(dir / "in", hello);
            if (existed) write_file(dir / "out", old_contents);
            ProgramRun run = run_kvt(dir.path, c.answers);
            EXPECT_EQ(c.status, run.status) << c.name;
            // One that did not exist is created all the same, and left empty.
            ASSERT_TRUE(file_exists(dir / "out")) << c.name << existed;
            // The full contents are compared, so both a shortened file and an overwritten start
            // are caught.
            EXPECT_EQ(existed ? old_contents : "", read_file(dir / "out")) << c.name << existed;
            // In the "key of 3" case deletion was asked for, and the input must survive that as
            // well.
            EXPECT_EQ(hello, read_file(dir / "in")) << c.name;
        }
    }
}

// The whole file is compared with the known answer, so any of the 1000 old bytes left after the
// new ones would fail it.
TEST(CompleteRun, AnExistingLongerOutputIsEmptiedFirst) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    write_file(dir / "out", std::string(1000, 'o'));
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
}

// The five names reach one file by its plain name, through a dot, through a parent folder, by a
// hard link and by a symbolic link. Comparing the names as text would catch only the first; the
// files themselves have to be compared. If one got through, emptying the output would destroy the
// input before it was read.
TEST(FatalErrors, OutputThatIsTheInputUnderAnyNameIsRefused) {
    const char* names[] = {"in", "./in", "sub/../in", "hard", "soft"};
    for (const char* name : names) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        // The folder must exist for "sub/../in" to resolve, since the system looks up each part of
        // the path.
        mkdir((dir / "sub").c_str(), 0755);
        ASSERT_EQ(0, link((dir / "in").c_str(), (dir / "hard").c_str()));
        // A relative target counts from the link's own folder, so "in" here is the file beside it.
        ASSERT_EQ(0, symlink("in", (dir / "soft").c_str()));
        ProgramRun run = run_kvt(dir.path, answer_lines("in", name, "1", "0", "0", "abcd"));
        EXPECT_EQ(2, run.status) << name;
        EXPECT_TRUE(ends_with(
            run.screen, "Error 2: Cannot create file <" + std::string(name) + "> for writing\n"))
            << name;
        // Deletion was asked for too, so this shows that the input was neither emptied nor
        // removed.
        EXPECT_EQ(hello, read_file(dir / "in")) << name;
    }
}

// The program's standard input is .answers and its standard output .screen:
// written into, either would take the screen's texts into the output or the
// run's own answers.
TEST(FatalErrors, OutputThatIsAStandardStreamsFileIsRefused) {
    // run_kvt sends standard output to .screen and standard input from .answers, so the first
    // three names lead to one file and the last two to the other.
    const char* names[] = {".screen", "/dev/stdout", "/proc/self/fd/1", ".answers", "/dev/stdin"};
    for (const char* name : names) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        const std::string answers = answer_lines("in", name, "1", "0", "0", "abcd");
        ProgramRun run = run_kvt(dir.path, answers);
        EXPECT_EQ(2, run.status) << name;
        EXPECT_TRUE(ends_with(
            run.screen, "Error 2: Cannot create file <" + std::string(name) + "> for writing\n"))
            << name << ": " << run.screen;
        // The banner still at position 0 shows that .screen was not emptied when it was named as
        // the output.
        EXPECT_EQ(0u, run.screen.find(banner_text)) << name;
        EXPECT_EQ(hello, read_file(dir / "in")) << name;
        // The answers file must be unchanged byte for byte, which rules out both emptying and
        // writing.
        EXPECT_EQ(answers, read_file(dir / ".answers")) << name;
    }
}

// The answers come from standard input: as the input, it would lose to the
// answer reader what that reader has taken, and give it what the run reads.
TEST(FatalErrors, InputThatIsTheAnswersStreamIsRefused) {
    // Three ways to the same open file: two through the descriptor and one by the name that
    // run_kvt gave it.
    const char* names[] = {"/dev/stdin", "/proc/self/fd/0", ".answers"};
    for (const char* name : names) {
        ScratchDir dir;
        ProgramRun run = run_kvt(dir.path, answer_lines(name, "out", "1", "0", "1", "abcd"));
        EXPECT_EQ(1, run.status) << name;
        EXPECT_TRUE(ends_with(
            run.screen, "Error 1: Cannot open file <" + std::string(name) + "> for reading\n"))
            << name << ": " << run.screen;
        // The refusal comes before the output is created, as with a missing input.
        EXPECT_FALSE(file_exists(dir / "out")) << name;
    }
}

// The fixed expected bytes catch a change in the cipher that encrypts and decrypts consistently
// but no longer reads older files. The way back alone would not show it.
TEST(CompleteRun, EncryptsToTheKnownAnswerAndDecryptsBack) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    EXPECT_TRUE(ends_with(run.screen, final_prompt));

    // The buffer size is now 1 where the first run had 0, so the result must not depend on how the
    // data is cut into chunks. This run replaces .answers and .screen in the folder, but the first
    // screen is already held in run.
    run = run_kvt(dir.path, answer_lines("out", "back", "2", "1", "1", "abcd"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(hello, read_file(dir / "back"));
}

// Leading blanks and a plus sign are skipped, and whatever follows the digits is ignored: "2abc"
// counts as 2 and "1.5" as 1. Each case feeds the input that fits its mode, so a misread mode
// gives the wrong output or an error.
TEST(CompleteRun, ModeAnswersAsTheNumberTheyStartWith) {
    const std::string cipher = hex_to_bytes(hello_under_abcd_hex);
    struct ModeCase {
        const char* answer;
        std::string input;
        std::string output;
    };
    const ModeCase cases[] = {
        {" 2", cipher, hello},  {"+2", cipher, hello},  {"2abc", cipher, hello},
        {"1.5", hello, cipher}, {"\t1", hello, cipher},
    };
    for (const ModeCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", c.input);
        // The buffer size is left empty here, which must be accepted and not end in Error 4.
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", c.answer, "", "1", "abcd"));
        EXPECT_EQ(0, run.status) << c.answer;
        // Compared as hex so that a failure prints readable text and not raw cipher bytes.
        EXPECT_EQ(bytes_to_hex(c.output), bytes_to_hex(read_file(dir / "out"))) << c.answer;
    }
}

// Each case pairs the key as typed with the part that must take effect. Of the 600 bytes typed in
// the third case, 511 and then 89, only the first 511 count; blanks around a key belong to it.
TEST(CompleteRun, KeyLengths) {
    struct KeyCase {
        std::string typed;
        std::string used;
    };
    const KeyCase cases[] = {
        {"abcd", "abcd"},
        {std::string(200, 'k'), std::string(200, 'k')},
        {std::string(511, 'm') + std::string(89, 'n'), std::string(511, 'm')},
        {"  key with blanks  ", "  key with blanks  "},
    };
    for (const KeyCase& c : cases) {
        ScratchDir dir;
        write_file(dir / "in", hello);
        ProgramRun run = run_kvt(dir.path, answer_lines("in", "out", "1", "0", "1", c.typed));
        EXPECT_EQ(0, run.status) << c.typed.size();
        // The expected bytes come from run_through under the used key, so a key cut at another
        // length, or stripped of its blanks, gives a different output.
        EXPECT_EQ(
            bytes_to_hex(run_through(c.used, hello, CipherMode::Encrypt, max_buffer_size).output),
            bytes_to_hex(read_file(dir / "out")))
            << c.typed.size();
    }
}

// Written out by hand because answer_lines ends its lines with a bare line feed. A carriage return
// left in place would make the input name "in\r", which does not exist, and the key five bytes
// long, which would change the output.
TEST(CompleteRun, WindowsLineEndsInTheAnswers) {
    ScratchDir dir;
    write_file(dir / "in", hello);
    ProgramRun run = run_kvt(dir.path, "in\r\nout\r\n1\r\n0\r\n1\r\nabcd\r\n");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
}

TEST(CompleteRun, FifoInputIsRead) {
    ScratchDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
    // Opening a FIFO for writing blocks until a reader opens it, so the writer has to be a process
    // of its own.
    pid_t writer = fork();
    if (writer == 0) {
        write_file(dir / "fifo", hello);
        // Ends the child here; otherwise it would go on through the rest of the test as a second
        // copy.
        _exit(0);
    }
    ProgramRun run = run_kvt(dir.path, answer_lines("fifo", "out", "1", "0", "0", "abcd"));
    waitpid(writer, nullptr, 0);
    // Never wiped: the deletion asked is not done.
    EXPECT_EQ(8, run.status);
    // Status 8 concerns only the deletion: the output is complete all the same.
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
    EXPECT_TRUE(file_exists(dir / "fifo"));
}

}  // namespace
