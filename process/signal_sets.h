#pragma once
// The signals the process guards against: those whose default action ends
// the process and that can be caught (SIGXFSZ left out: it is ignored, so
// that a write past the file size limit fails and is reported), and the
// handled ones: those and SIGTSTP.

#include <csignal>

const sigset_t& ending_signals();
const sigset_t& handled_signals();

void block_handled_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t& previous);
