/*
 * Drives a program in a private tmux server and reads back what it shows. Each Terminal starts one
 * server under its own socket name; keys go in through send-keys, and the screen, cursor and
 * formats come out through separate tmux commands run by run_command. Because those commands and
 * the pane's program run side by side, tests wait by polling: wait_for looks at the screen, and
 * wait_for_file can look for the status file that kept_alive writes last.
 */
#include "tests/tmux_terminal.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/program_runs.h"
#include "tests/scratch_files.h"

namespace {

int next_socket_number = 0;

}  // namespace

std::string settings_of(std::string stty_output) {
    for (char& c : stty_output)
        if (c == '\n' || c == ';') c = ' ';
    return " " + stty_output + " ";
}

// The blanks make whole words match: "echo" is found neither in "-echo" nor in "echoe".
bool has_mode(const std::string& settings, const std::string& flag) {
    // Blanks on both sides also when settings were not made by settings_of.
    return (" " + settings + " ").find(" " + flag + " ") != std::string::npos;
}

std::string pane_format(const Terminal& terminal, const std::string& format) {
    std::string text;
    run_command({"tmux", "-L", terminal.socket, "display", "-p", "-t", "0", format}, &text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void wait_for_keys_written(const Terminal& terminal) {
    // Only the round trip to the server matters; the pane's process id is thrown away.
    pane_format(terminal, "#{pane_pid}");
}

bool running_in_front(pid_t process) {
    std::string stat = read_file("/proc/" + std::to_string(process) + "/stat");
    // The name in parentheses may itself hold blanks or a ')', so the fields are counted from the
    // last one: in "42 (a) b) S 1 42 42 34816 42" state is S, and group and front are both 42. A
    // process that is gone has an empty record and gives false.
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0, front = 0;
    if (!(fields >> state >> parent >> group >> session >> tty >> front)) return false;
    return state != "T" && state != "t" && front == group;
}

std::string pane_settings(const Terminal& terminal) {
    std::string modes;
    run_command({"stty", "-a", "-F", pane_format(terminal, "#{pane_tty}")}, &modes);
    return settings_of(modes);
}

Terminal::Terminal(const std::string& dir_, const std::string& command, int rows) : dir(dir_) {
    // Process id and counter keep the servers apart, also when several test processes run side by
    // side.
    socket = "kvt-test-" + std::to_string(getpid()) + "-" + std::to_string(next_socket_number++);
    std::string config = dir + "/.tmux.conf";
    write_file(config, "set -g status off\nset -g default-terminal screen\n");
    int status = run_command({"tmux", "-L", socket, "-f", config, "new-session", "-d", "-x", "80",
                              "-y", std::to_string(rows), "-c", dir, command});
    if (status != 0) ADD_FAILURE() << "tmux did not start: " << status;
}

Terminal::~Terminal() {
    run_command({"tmux", "-L", socket, "kill-server"});
}

std::string pane_caught_up() {
    return R"sh(printf "\033]2;kvt-caught-up\007"; )sh"
           R"sh(until [ "$(tmux display -p -t "$TMUX_PANE" "#{pane_title}")" = kvt-caught-up ]; )sh"
           R"sh(do sleep 0.02; done)sh";
}

std::string kept_alive(const std::string& command) {
    // The status is saved in s first, because the commands that wait for tmux overwrite $?.
    return "sh -c '" + command + "; s=$?; " + pane_caught_up() +
           "; echo $s > status; exec sleep 600'";
}

void Terminal::answer(const std::string& text) const {
    type(text);
    send_keys({"Enter"});
}

// Needs at least five answers; at() throws on fewer. A failed ASSERT only leaves this method, so
// the calling test goes on unless it checks for the failure.
void Terminal::answer_five(const std::vector<std::string>& answers) const {
    const char* questions[] = {"(1) Please", "(2) Please", "(3) Cipher", "(4) Size", "Enter ('0'"};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait_for(questions[i])) << screen_text();
        answer(answers.at(i));
    }
    ASSERT_TRUE(wait_for("KEY:")) << screen_text();
}

void Terminal::send_keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> words = {"tmux", "-L", socket, "send-keys", "-t", "0"};
    words.insert(words.end(), keys.begin(), keys.end());
    run_command(words);
}

void Terminal::type(const std::string& text) const {
    run_command({"tmux", "-L", socket, "send-keys", "-t", "0", "-l", text});
}

std::vector<std::string> Terminal::screen() const {
    std::string text;
    run_command({"tmux", "-L", socket, "capture-pane", "-p", "-t", "0"}, &text);
    std::vector<std::string> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) rows.push_back(line);
    // Rows the capture lacks become empty strings, so row 24 can be indexed.
    rows.resize(25);
    return rows;
}

std::string Terminal::screen_text() const {
    std::string joined;
    for (const std::string& row : screen()) joined += row + "\n";
    return joined;
}

std::pair<int, int> Terminal::cursor() const {
    std::string text;
    run_command({"tmux", "-L", socket, "display", "-p", "-t", "0", "#{cursor_y},#{cursor_x}"},
                &text);
    int row = -1, column = -1;
    std::sscanf(text.c_str(), "%d,%d", &row, &column);
    return {row, column};
}

// Rows are joined by newlines, so a text broken across two rows is not found. With a timeout of 0
// it returns false without looking.
bool Terminal::wait_for(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (screen_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Terminal::wait_for_file(const std::string& path, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && status.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
