// The program on a real terminal emulator: tmux at exactly 80 x 25.

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

std::vector<std::string> dialogue_rows() {
    return {banner_title,
            banner_version,
            banner_notice,
            "",
            "(1) Please enter the input file name: in",
            "(2) Please enter the output file name: out",
            "(3) Cipher operation mode ( 1: encrypt, 2: decrypt ): 7",
            "(4) Size of processing buffer (55,000 maximum): 0",
            "(5) Delete input file <in>?",
            "    Default is to delete",
            "    Enter ('0': delete, '1': retain): 1",
            "(6) Please enter your KEY below (greater than 3 bytes, and less than 127 bytes)"};
}

TEST(Screen, DialogueThenAFatalErrorAfterTheScrolledKeyLine) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    terminal.answer_five({"in", "out", "7", "0", "1"});
    terminal.type("topsecret");

    std::vector<std::string> rows = terminal.screen();
    std::vector<std::string> expected = dialogue_rows();
    expected.resize(25);
    expected[24] = "KEY:";
    EXPECT_EQ(expected, rows);
    EXPECT_EQ(std::make_pair(24, 5), terminal.cursor());

    terminal.send_keys({"Enter"});
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("3\n", read_file(dir / "status"));
    // The key line's Enter scrolled the dialogue up one row; the error's own
    // line end scrolled once more.
    std::vector<std::string> after(expected.begin() + 2, expected.end());
    after.resize(25);
    after[23] = "Error 3: Unrecognized cipher mode";
    EXPECT_EQ(after, terminal.screen());
    EXPECT_EQ(std::make_pair(24, 0), terminal.cursor());
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("topsecret"));
}

std::string blanks(std::size_t count) {
    return std::string(count, ' ');
}

TEST(Screen, CompleteRunReportAndTheClearAfterTheLastKey) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    terminal.answer_five({"in", "out", "1", "0", "1"});
    terminal.answer("s3cr3tkey");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();

    std::vector<std::string> expected(25);
    expected[0] = banner_title;
    expected[1] = banner_version;
    expected[2] = banner_notice;
    expected[4] = "Mode: Encryption" + blanks(16) + " Internal buffer size: 55000";
    expected[5] = blanks(10) + "100%    14";
    expected[8] = "Internal keys generated: 15";
    expected[9] = "Input bytes read from file < in >: 14";
    expected[10] = "Output bytes written to file < out >: 14";
    expected[11] = std::string(78, '-');
    expected[13] = blanks(40) + "User feedback may be addressed to:";
    expected[14] = blanks(45) + "the kvt project's issue tracker,";
    expected[15] = blanks(45) + expected_contact_readme_line();
    expected[16] = blanks(45) + "\"Reporting problems\"";
    expected[17] = "Input file *** in *** NOT DELETED";
    expected[21] = "Output file < out >";
    expected[22] = "User key: << ********* >>";
    expected[24] = final_prompt;
    EXPECT_EQ(expected, terminal.screen());
    EXPECT_EQ(std::make_pair(24, 45), terminal.cursor());
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("s3cr3tkey"));

    terminal.type("q");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    EXPECT_EQ(std::vector<std::string>(25), terminal.screen());
    EXPECT_EQ(std::make_pair(0, 0), terminal.cursor());
}

TEST(Screen, WipeLinesBesideTheContactBlock) {
    ScratchDir dir;
    // What the right key decrypts into plain bytes, which may be wiped.
    write_file(dir / "in",
               run_through("abcd", std::string(3000, 'w'), CipherMode::Encrypt, 55000).output);
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    terminal.answer_five({"in", "out", "2", "100", ""});
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for("KEY (again):")) << terminal.screen_text();
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    std::vector<std::string> rows = terminal.screen();
    EXPECT_EQ("Mode: Decryption" + blanks(16) + " Internal buffer size: 100", rows[4]);
    // The output read back and proven before the wipe.
    EXPECT_EQ("Checking output file < out >", rows[6]);
    EXPECT_EQ(blanks(10) + "100%    3000", rows[7]);
    EXPECT_EQ("Deleting input file < in >", rows[12]);
    EXPECT_EQ(blanks(10) + "100%    3000" + blanks(18) + "User feedback may be addressed to:",
              rows[13]);
    EXPECT_EQ("Input file *** in *** DELETED", rows[17]);
    EXPECT_FALSE(file_exists(dir / "in"));
}

TEST(Screen, KeyPressedDuringTheRunEndsTheFinalWait) {
    ScratchDir dir;
    write_file(dir / "in", std::string(32 << 20, 'r'));
    // Where strace can follow the program, it stops the program after the
    // run's first read of the input (the second read: the first, before
    // the run, takes the input's last bytes), so that the key comes while
    // the run goes on however slow the test is; elsewhere the run's length
    // must outlast the typing.
    const bool traced = can_trace_program();
    const std::string trace = dir / "trace";
    // Leak checking cannot run under ptrace, and nothing here leaks.
    const std::string command = traced ? "env ASAN_OPTIONS=detect_leaks=0 strace -f -o " + trace +
                                             " -P " + dir / "in" + " -e trace=read -e " +
                                             stop_after("read", "2") + " " + kvt_binary()
                                       : kvt_binary();
    Terminal terminal(dir.path, kept_alive(command));
    terminal.answer_five({"in", "out", "1", "0", "1"});
    terminal.answer(std::string(200, 'k'));
    ASSERT_TRUE(terminal.wait_for("Mode: Encryption")) << terminal.screen_text();
    if (traced) {
        ASSERT_TRUE(wait_for_stops(trace, 1)) << terminal.screen_text();
    }
    // Typed while the run is still going; it must be neither lost nor needed again.
    ASSERT_EQ(std::string::npos, terminal.screen_text().find(final_prompt));
    terminal.type("q");
    if (traced) {
        wait_for_keys_written(terminal);
        const pid_t program = stopped_in_trace(trace);
        ASSERT_GT(program, 0);
        kill(program, SIGCONT);
    }
    ASSERT_TRUE(terminal.wait_for_file(dir / "status", 120000));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    EXPECT_EQ(std::vector<std::string>(25), terminal.screen());
}

std::string scrolling_region(const Terminal& terminal) {
    std::string text;
    run_command({"tmux", "-L", terminal.socket, "display", "-p", "-t", "0",
                 "#{scroll_region_upper},#{scroll_region_lower}"},
                &text);
    return text;
}

// The settings that stty -a wrote to the file.
std::string stty_words(const std::string& path) {
    return settings_of(read_file(path));
}

// Waits until the pane's terminal has every flag set as given ("-echo", say),
// as stty reads it from outside; true if it did within a minute (a deadline
// for a hang only).
bool wait_for_pane_modes(const Terminal& terminal, const std::vector<std::string>& flags) {
    std::string tty;
    run_command({"tmux", "-L", terminal.socket, "display", "-p", "-t", "0", "#{pane_tty}"}, &tty);
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string modes;
        run_command({"stty", "-a", "-F", tty}, &modes);
        const std::string settings = settings_of(modes);
        bool all = true;
        for (const std::string& flag : flags) all = all && has_mode(settings, flag);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Screen, CtrlCAtTheKeyPromptGivesTheTerminalBack) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, "sh -c 'trap : INT; " + kvt_binary() +
                                    "; echo $? > status; stty -a > stty; exec sleep 600'");
    terminal.answer_five({"in", "out", "1", "0", "1"});
    terminal.type("abc");
    terminal.send_keys({"C-c"});
    ASSERT_TRUE(terminal.wait_for_file(dir / "stty"));
    EXPECT_EQ("130\n", read_file(dir / "status"));
    std::string stty = stty_words(dir / "stty");
    EXPECT_TRUE(has_mode(stty, "echo")) << stty;
    EXPECT_TRUE(has_mode(stty, "icanon")) << stty;
    EXPECT_TRUE(has_mode(stty, "isig")) << stty;
}

TEST(Screen, ScrollingConfinedToTheFrameOnATallerTerminalAndGivenBack) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()), 30);
    terminal.answer_five({"in", "out", "1", "0", "1"});
    EXPECT_EQ("0,24\n", scrolling_region(terminal));
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for(final_prompt));
    // The key line scrolled rows 0 to 24 only: the prompt stands on row 24.
    EXPECT_EQ(final_prompt, terminal.screen()[24]);
    terminal.type("q");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0,29\n", scrolling_region(terminal));
}

TEST(Screen, CtrlZAndFgKeepTheKeyUnseen) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, "env PS1='$ ' bash --norc --noprofile -i");
    ASSERT_TRUE(terminal.wait_for("$"));
    terminal.answer(kvt_binary());
    terminal.answer_five({"in", "out", "1", "0", "1"});
    terminal.send_keys({"C-z"});
    ASSERT_TRUE(terminal.wait_for("Stopped")) << terminal.screen_text();
    terminal.answer("stty -a > stty");
    ASSERT_TRUE(terminal.wait_for_file(dir / "stty"));
    std::string stty = stty_words(dir / "stty");
    EXPECT_TRUE(has_mode(stty, "echo")) << stty;
    EXPECT_TRUE(has_mode(stty, "icanon")) << stty;

    terminal.answer("fg");
    // The program has the terminal again once it reads the key line without
    // echo (the shell's own line editor reads without echo and without icanon).
    ASSERT_TRUE(wait_for_pane_modes(terminal, {"icanon", "-echo"})) << terminal.screen_text();
    terminal.answer("unseenkey");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    EXPECT_EQ(std::string::npos, terminal.screen_text().find("unseenkey"));
    EXPECT_EQ("User key: << ********* >>", terminal.screen()[22]);
}

std::string pane_title(const Terminal& terminal) {
    std::string title;
    run_command({"tmux", "-L", terminal.socket, "display", "-p", "-t", "0", "#{pane_title}"},
                &title);
    return title;
}

// A name may hold any byte but '/' and zero: written raw, one could set the
// window's title or clear the screen.
TEST(Screen, ControlCharactersOfANameAreShownAsQuestionMarks) {
    ScratchDir dir;
    const std::string name = "a\x1b]2;taken\x07z\x1b[2J\x7f";
    write_file(dir / name, "Hello, world!\n");
    write_file(dir / "answers", answer_lines(name, "out", "1", "0", "1", "abcd"));
    Terminal terminal(dir.path, kept_alive(kvt_binary() + " < answers"));
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    const std::string shown = "a?]2;taken?z?[2J?";
    std::string screen = terminal.screen_text();
    EXPECT_NE(std::string::npos, screen.find("Input bytes read from file < " + shown + " >: 14"))
        << screen;
    EXPECT_NE(std::string::npos, screen.find("Input file *** " + shown + " *** NOT DELETED"))
        << screen;
    EXPECT_NE(std::string::npos, screen.find(banner_version)) << "the screen was cleared";
    EXPECT_EQ(std::string::npos, pane_title(terminal).find("taken")) << pane_title(terminal);
    EXPECT_EQ("Hello, world!\n", read_file(dir / name));
}

// Answers pasted into the pane at once, as tmux pastes a buffer.
void paste(const Terminal& terminal, const std::string& text) {
    run_command({"tmux", "-L", terminal.socket, "set-buffer", "-b", "answers", text});
    run_command({"tmux", "-L", terminal.socket, "paste-buffer", "-d", "-b", "answers", "-t", "0"});
}

// The pane's screen and all its scrollback.
std::string pane_and_scrollback(const Terminal& terminal) {
    std::string text;
    run_command({"tmux", "-L", terminal.socket, "capture-pane", "-p", "-S", "-1000", "-t", "0"},
                &text);
    return text;
}

// All six answers pasted as soon as the first question shows: the terminal
// has the key long before its question, yet it is on neither the screen nor
// in the scrollback, and each shown answer stands after its question as if
// typed there.
TEST(Screen, PastedAnswersShowAsTypedAndTheKeyNowhere) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    ASSERT_TRUE(terminal.wait_for("(1) Please")) << terminal.screen_text();
    paste(terminal, "in\nout\n7\n0\n1\npastedkey\n");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("3\n", read_file(dir / "status"));
    std::vector<std::string> after = dialogue_rows();
    after.erase(after.begin(), after.begin() + 2);
    after.resize(25);
    after[22] = "KEY:";
    after[23] = "Error 3: Unrecognized cipher mode";
    EXPECT_EQ(after, terminal.screen());
    EXPECT_EQ(std::string::npos, pane_and_scrollback(terminal).find("pastedkey"));
}

TEST(Screen, PastedAnswersRunToTheEndWithTheKeyUnseen) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    ASSERT_TRUE(terminal.wait_for("(1) Please")) << terminal.screen_text();
    paste(terminal, "in\nout\n1\n0\n1\npastedkey\n");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    EXPECT_EQ("User key: << ********* >>", terminal.screen()[22]);
    terminal.type("q");
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    EXPECT_EQ(hello.size(), read_file(dir / "out").size());
    EXPECT_EQ(std::string::npos, pane_and_scrollback(terminal).find("pastedkey"));
}

// Slips mended with erase and kill: the answers hold the mended text, and
// the rows look as if it had been typed right away.
TEST(Screen, ErasedAndKilledSlipsLeaveTheRowAsTypedRight) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    Terminal terminal(dir.path, kept_alive(kvt_binary()));
    ASSERT_TRUE(terminal.wait_for("(1) Please")) << terminal.screen_text();
    terminal.type("ix");
    terminal.send_keys({"BSpace"});
    terminal.type("n");
    terminal.send_keys({"Enter"});
    ASSERT_TRUE(terminal.wait_for("(2) Please")) << terminal.screen_text();
    terminal.type("wrong name");
    terminal.send_keys({"C-u"});
    terminal.answer("out");
    ASSERT_TRUE(terminal.wait_for("(3) Cipher")) << terminal.screen_text();
    std::vector<std::string> rows = terminal.screen();
    EXPECT_EQ("(1) Please enter the input file name: in", rows[4]);
    EXPECT_EQ("(2) Please enter the output file name: out", rows[5]);
    EXPECT_EQ(std::make_pair(6, 54), terminal.cursor());
    terminal.answer("1");
    ASSERT_TRUE(terminal.wait_for("(4) Size")) << terminal.screen_text();
    terminal.answer("0");
    ASSERT_TRUE(terminal.wait_for("Enter ('0'")) << terminal.screen_text();
    terminal.answer("1");
    ASSERT_TRUE(terminal.wait_for("KEY:")) << terminal.screen_text();
    terminal.answer("abcd");
    ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
    rows = terminal.screen();
    EXPECT_EQ("Input bytes read from file < in >: 14", rows[9]);
    EXPECT_EQ("Output file < out >", rows[21]);
    EXPECT_EQ(hello_under_abcd_hex, bytes_to_hex(read_file(dir / "out")));
}

// 0x9B is a C1 control, the start of a control sequence, in 8-bit character
// sets: shown as '?' in the C locale, it cannot swallow the rest of the line.
TEST(Screen, C1ControlOfANameIsShownAsAQuestionMarkInTheCLocale) {
    ScratchDir dir;
    const std::string name =
        "c1\x9b"
        "31mred";
    write_file(dir / name, "Hello, world!\n");
    write_file(dir / "answers", answer_lines(name, "out", "1", "0", "1", "abcd"));
    Terminal terminal(dir.path, kept_alive("env LC_ALL=C " + kvt_binary() + " < answers"));
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    EXPECT_EQ("0\n", read_file(dir / "status"));
    std::string screen = terminal.screen_text();
    EXPECT_NE(std::string::npos, screen.find("Input bytes read from file < c1?31mred >: 14"))
        << screen;
    EXPECT_NE(std::string::npos, screen.find("Input file *** c1?31mred *** NOT DELETED")) << screen;
}

// Where the dialogue cannot be seen whole, it is refused with a line and
// status 64 before any question and before the terminal's modes are touched:
// a screen smaller than 80 x 25, and answers typed at a terminal whose
// questions would go to a file.
TEST(Screen, DialogueRefusedOnASmallTerminalOrWithItsOutputElsewhere) {
    struct Case {
        const char* setting;   // run in the pane before kvt
        const char* redirect;  // of kvt's standard output
        const char* words;
    };
    const Case cases[] = {
        {"stty rows 20", "",
         "kvt: the dialogue needs a terminal of at least 80 x 25; this one is "
         "80 x 20 (enlarge it and start again, or use the command line: kvt "
         "--help)"},
        {"stty cols 60", "", "this one is 60 x 25"},
        {"true", " > log",
         "kvt: the dialogue needs standard output on the terminal it is typed "
         "at; to write elsewhere, use the command line (kvt --help)"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string script = std::string(c.setting) + "\nstty -g > before\n'";
        script += kvt_binary();
        script += "'";
        script += c.redirect;
        script +=
            "\ns=$?\n" + pane_caught_up() +
            "\necho $s > status.part\nstty -g > after\nmv status.part status\nexec sleep 600\n";
        write_file(dir / "run.sh", script);
        Terminal terminal(dir.path, "sh run.sh");
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << c.setting;
        std::string screen = terminal.screen_text();
        EXPECT_EQ("64\n", read_file(dir / "status")) << c.setting;
        // The line may wrap on a narrow screen: compared without line ends.
        std::string joined;
        for (char ch : screen)
            if (ch != '\n') joined += ch;
        EXPECT_NE(std::string::npos, joined.find(c.words)) << screen;
        EXPECT_EQ(std::string::npos, screen.find("(1) Please")) << screen;
        EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after")) << c.setting;
        if (*c.redirect) {
            EXPECT_EQ("", read_file(dir / "log"));
        }
    }
}

// TERM=dumb: the questions and the report as plain lines, without a single
// control sequence, typed or piped answers alike.
TEST(Screen, DumbTerminalGetsPlainLines) {
    for (bool piped : {false, true}) {
        ScratchDir dir;
        write_file(dir / "in", "Hello, world!\n");
        write_file(dir / "answers", "in\nout\n1\n0\n1\nabcd\n");
        std::string script = "while [ ! -e go ]; do sleep 0.05; done\nTERM=dumb '";
        script += kvt_binary();
        script += piped ? "' < answers" : "'";
        script += "\necho $? > status\nexec sleep 600\n";
        write_file(dir / "run.sh", script);
        Terminal terminal(dir.path, "sh run.sh");
        ASSERT_EQ(0, run_command({"tmux", "-L", terminal.socket, "pipe-pane", "-t", "0", "-o",
                                  "cat > '" + dir / "bytes" + "'"}));
        write_file(dir / "go", "");
        if (!piped) {
            terminal.answer_five({"in", "out", "1", "0", "1"});
            terminal.answer("abcd");
        }
        ASSERT_TRUE(terminal.wait_for(final_prompt)) << terminal.screen_text();
        terminal.type("q");
        ASSERT_TRUE(terminal.wait_for_file(dir / "status")) << terminal.screen_text();
        EXPECT_EQ("0\n", read_file(dir / "status"));
        // What tmux has taken in, its pipe's reader writes to the file a
        // little later: the bytes up to the program's end.
        const std::string last_line = "\r\n" + final_prompt;
        std::string bytes;
        for (int i = 0;
             i < 6000 && (bytes = read_file(dir / "bytes")).find(last_line) == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(std::string::npos, bytes.find('\x1b')) << bytes;
        std::string answer_at_end = piped ? "\r\n" : "in\r\n";
        for (const std::string& line :
             {"\r\n(1) Please enter the input file name: " + answer_at_end,
              std::string("\r\n(6) Please enter your KEY below (greater than 3 bytes, and less "
                          "than 127 bytes)\r\nKEY: "),
              std::string("\r\nInternal keys generated: 15\r\n"),
              std::string("\r\nOutput file < out >\r\n"),
              std::string("\r\nInput file *** in *** NOT DELETED\r\n"), "\r\n" + final_prompt})
            EXPECT_NE(std::string::npos, bytes.find(line)) << piped << ": " << line << "\n"
                                                           << bytes;
        EXPECT_EQ("14", std::to_string(read_file(dir / "out").size()));
    }
}

}  // namespace
