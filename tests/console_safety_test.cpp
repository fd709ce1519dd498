// The console's part in the process's safety, seen from outside on tmux at
// 80 x 25: an ending signal while the user has stopped the terminal's output.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// A script for dash (which gives back no terminal modes of its own): the
// program's process id in "pid", its status in "status" and the terminal's
// modes after it in "stty", once tmux has taken in the program's last bytes.
std::string watched_run() {
    return "sh -c 'echo $$ > pid; exec \"$0\"' " + kvt_binary() + "\ns=$?\n" + pane_caught_up() +
           "\necho $s > status\nstty -a > stty\nexec sleep 600\n";
}

pid_t watched_pid(const Terminal& terminal, const ScratchDir& dir) {
    if (!terminal.wait_for_file(dir / "pid")) return -1;
    return static_cast<pid_t>(std::stol(read_file(dir / "pid")));
}

// Waits until the terminal's output is stopped (Ctrl-S taken): a write
// that may not wait then writes nothing. What it writes before, a NUL, the
// terminal shows as nothing; true if it stopped within a minute.
bool output_stopped(const std::string& tty) {
    int fd = open(tty.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool stopped = false;
    for (int i = 0; i < 6000 && !stopped; ++i) {
        stopped = write(fd, "", 1) < 0 && errno == EAGAIN;
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
    return stopped;
}

// With the output stopped, the handler's own writes (the scrolling region
// given back) would wait for Ctrl-Q and the signal would never end the
// program.
TEST(ConsoleSafety, EndingSignalWhileTheOutputIsStopped) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    write_file(dir / "run.sh", watched_run());
    // 30 rows, so that the program's scrolling region differs from the full one.
    Terminal terminal(dir.path, "dash run.sh", 30);
    pid_t pid = watched_pid(terminal, dir);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(terminal.wait_for("(1) Please")) << terminal.screen_text();
    if (!has_mode(pane_settings(terminal), "ixon"))
        GTEST_SKIP() << "the pane's terminal has no output flow control (ixon)";
    ASSERT_EQ("0,24", pane_format(terminal, "#{scroll_region_upper},#{scroll_region_lower}"));
    terminal.send_keys({"C-s"});
    ASSERT_TRUE(output_stopped(pane_format(terminal, "#{pane_tty}")))
        << "the terminal did not take the stop";

    kill(pid, SIGTERM);
    ASSERT_TRUE(terminal.wait_for_file(dir / "stty")) << "the program did not end";
    EXPECT_EQ(std::to_string(128 + SIGTERM) + "\n", read_file(dir / "status"));
    std::string stty = settings_of(read_file(dir / "stty"));
    EXPECT_TRUE(has_mode(stty, "echo")) << stty;
    EXPECT_TRUE(has_mode(stty, "icanon")) << stty;
    EXPECT_TRUE(has_mode(stty, "isig")) << stty;
    EXPECT_EQ("0,29", pane_format(terminal, "#{scroll_region_upper},#{scroll_region_lower}"));
}

}  // namespace

namespace {

// An interactive bash in the pane, which reads what the terminal gives it
// once the program has ended, as a user's shell does.
struct ShellPane {
    ScratchDir dir;
    Terminal terminal{dir.path, "env -i PATH=/usr/bin:/bin PS1='$ ' bash --norc --noprofile -i"};

    ShellPane() {
        write_file(dir / "in", "Hello, world!\n");
        EXPECT_TRUE(terminal.wait_for("$"));
        // The program's own process id in "pid", as it is the job itself.
        std::string command = "cd '";
        command += dir.path;
        command += "'; sh -c 'echo $$ > pid; exec \"$0\"' '";
        command += kvt_binary();
        command += "'";
        terminal.type(command);
        terminal.send_keys({"Enter"});
    }
};

// A key half typed when a signal ends the program never reaches the shell,
// which would show it and keep it in its history.
TEST(ConsoleSafety, HalfTypedKeyIsNotLeftForTheShell) {
    ShellPane pane;
    pane.terminal.answer_five({"in", "out", "1", "0", "1"});
    pane.terminal.type("SECRETKEY99");
    // The key's bytes are in the terminal's line, not yet read.
    wait_for_keys_written(pane.terminal);
    ASSERT_TRUE(pane.terminal.wait_for_file(pane.dir / "pid"));
    std::string pid = read_file(pane.dir / "pid");
    kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    ASSERT_TRUE(pane.terminal.wait_for("Terminated"));
    pane.terminal.type("echo typed-after");
    pane.terminal.send_keys({"Enter"});
    ASSERT_TRUE(pane.terminal.wait_for("typed-after\n$")) << pane.terminal.screen_text();
    EXPECT_EQ(std::string::npos, pane.terminal.screen_text().find("SECRETKEY99"))
        << pane.terminal.screen_text();
}

// Stopped, continued in the background and brought back: the program takes
// its modes again, and the key is not echoed.
TEST(ConsoleSafety, StoppedThenBackgroundThenForegroundKeepsTheKeyUnseen) {
    ShellPane pane;
    ASSERT_TRUE(pane.terminal.wait_for("(1) Please"));
    pane.terminal.answer("in");
    pane.terminal.answer("out");
    ASSERT_TRUE(pane.terminal.wait_for("(3) Cipher"));
    pane.terminal.send_keys({"C-z"});
    ASSERT_TRUE(pane.terminal.wait_for("Stopped"));
    pane.terminal.answer("bg");
    pane.terminal.answer("fg");
    // In front again: the shell no longer reads what is typed.
    ASSERT_TRUE(pane.terminal.wait_for_file(pane.dir / "pid"));
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(pane.dir / "pid")));
    for (int i = 0; i < 6000 && !running_in_front(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running_in_front(pid)) << pane.terminal.screen_text();
    for (const char* answer : {"1", "0", "1"}) pane.terminal.answer(answer);
    ASSERT_TRUE(pane.terminal.wait_for("KEY:"));
    pane.terminal.type("SECRETKEY99");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(std::string::npos, pane.terminal.screen_text().find("SECRETKEY99"))
        << pane.terminal.screen_text();
    pane.terminal.send_keys({"Enter"});
    ASSERT_TRUE(pane.terminal.wait_for("Press any key"));
    EXPECT_EQ(std::string::npos, pane.terminal.screen_text().find("SECRETKEY99"));
}

// Typed at the key prompt, the key is what the terminal's own line editing
// makes of the keys pressed, as it always was: Ctrl-H is a byte of the key
// where it is not the terminal's erase key.
TEST(ConsoleSafety, KeyTypedAtThePromptIsEditedOnlyByTheTerminal) {
    ScratchDir dir;
    write_file(dir / "in", "Hello, world!\n");
    std::string command = "'";
    command += kvt_binary();
    command += "'";
    Terminal terminal(dir.path, kept_alive(command));
    terminal.answer_five({"in", "out", "1", "0", "1"});
    terminal.type("KEYKEY12");
    terminal.send_keys({"C-h"});
    terminal.type("X");
    terminal.send_keys({"Enter"});
    ASSERT_TRUE(terminal.wait_for("Press any key"));
    terminal.send_keys({"x"});
    ASSERT_TRUE(terminal.wait_for_file(dir / "status"));
    // The same key, with its 0x08, by piped answers.
    write_file(dir / "answers", answer_lines("in", "piped", "1", "0", "1", "KEYKEY12\bX"));
    ProgramRun piped = run_kvt(dir.path, read_file(dir / "answers"));
    ASSERT_EQ(0, piped.status);
    EXPECT_EQ(read_file(dir / "piped"), read_file(dir / "out"));
}

}  // namespace
