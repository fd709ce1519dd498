#pragma once
// The terminal on tmux: a pane of exactly 80 x 25 to type into and read
// back, a pane kept alive after its command, and the pane's terminal modes.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// What stty -a prints, its settings separated by blanks only, with a blank
// before the first and after the last.
std::string settings_of(std::string stty_output);
// Whether settings (as settings_of gives them) hold flag ("echo", "-icanon").
bool has_mode(const std::string& settings, const std::string& flag);

// Shell words (no single quote among them, for a script in one) that wait
// until tmux has taken in everything written to the pane before them: they
// set the pane's title, which comes after the program's last bytes, and
// poll until tmux shows it. Once a file written after them exists, the
// pane's screen is the program's last.
std::string pane_caught_up();

// A shell command that runs command in a pane and keeps the pane alive after
// it, so that its last screen and its status (in the file "status", written
// once tmux has drawn that screen) can be read.
std::string kept_alive(const std::string& command);

// A tmux server of its own with one pane of 80 columns and 25 rows (unless
// told otherwise), without a status line.
struct Terminal {
    std::string socket;
    std::string dir;
    Terminal(const std::string& dir, const std::string& command, int rows = 25);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void send_keys(const std::vector<std::string>& keys) const;  // tmux key names
    void type(const std::string& text) const;                    // literal text
    std::vector<std::string> screen() const;  // rows 0 to 24, trailing blanks dropped
    std::string screen_text() const;          // the rows joined by '\n'
    std::pair<int, int> cursor() const;       // (row, column)
    // Waits until text appears on the screen (or until timeout, a deadline
    // for a hang: a sanitizer build on a loaded machine is slow); true if it did.
    bool wait_for(const std::string& text, int timeout_ms = 60000) const;
    // Waits until the file exists and is not empty.
    bool wait_for_file(const std::string& path, int timeout_ms = 60000) const;
    // Types an answer line and its Enter.
    void answer(const std::string& text) const;
    // Types the first five answers, each once its question shows, and waits
    // for the key prompt.
    void answer_five(const std::vector<std::string>& answers) const;
};

// Returns once tmux has written the keys sent before to the pane's
// terminal: a command of its own comes after them through tmux's server,
// which writes a pane's keys out before it takes the next command.
void wait_for_keys_written(const Terminal& terminal);

// Whether the process runs (is not stopped) as the job in front of its
// terminal, as /proc tells.
bool running_in_front(pid_t process);

// The tmux format's value for the terminal's pane (e.g. "#{pane_tty}").
std::string pane_format(const Terminal& terminal, const std::string& format);
// The pane's terminal modes as stty reads them from outside, as settings_of.
std::string pane_settings(const Terminal& terminal);
