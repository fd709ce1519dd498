// The console's part in the process's safety, seen from outside on tmux at
// 80 x 25: an ending signal while the user has stopped the terminal's output.

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

// A script for dash (which gives back no terminal modes of its own): the
// program's process id in "pid", its status in "status" and the terminal's
// modes after it in "stty".
std::string watched_run() {
    return "sh -c 'echo $$ > pid; exec \"$0\"' " + kvt_binary() +
           "\necho $? > status\nstty -a > stty\nexec sleep 600\n";
}

pid_t watched_pid(const Terminal& terminal, const ScratchDir& dir) {
    if (!terminal.wait_for_file(dir / "pid")) return -1;
    return static_cast<pid_t>(std::stol(read_file(dir / "pid")));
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
    // Nothing shows that the terminal has taken the stop, which tmux has
    // written by now; a moment for the terminal's input side to act on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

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
