#pragma once
// What the process does for its own safety, once and before anything else.

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed; makes the
// process non-dumpable with a core size limit of 0; gives every signal whose
// default action ends the process a handler that clears the registered
// secrets (process/secrets.h) and gives the terminal back (once the console
// has taken it) before the signal ends the process, and SIGTSTP one that
// gives it back before the stop and takes it again after; ignores SIGXFSZ;
// and clears the secrets and gives the terminal back at exit. Dispositions
// other than the default (ignored by the parent, or a sanitizer's handler)
// are kept. Later calls do nothing.
void guard_process();

// Whether descriptor fd (0, 1 or 2) was closed when guard_process found it:
// /dev/null stands there now, which must not pass for the data's input or
// output.
bool standard_descriptor_was_closed(int fd);

// How the handlers give the terminal back and take it again, set by the
// console once it takes the terminal: give_back and take_again are
// async-signal-safe and never wait on the terminal; release gives it back
// for good at exit, after what is still queued.
struct TerminalHooks {
    void (*give_back)() = nullptr;
    void (*take_again)() = nullptr;
    void (*release)() = nullptr;
};

void set_terminal_hooks(const TerminalHooks& hooks);
