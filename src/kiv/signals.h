// Termination signals: record them, stop in order, die by them at the end.
#pragma once

#include <csignal>

// Set by a termination signal; never reset.
extern volatile sig_atomic_t user_abort;

// Installs the handlers (leaving inherited SIG_IGN alone). Not in list mode.
void signals_init();

// Nesting critical sections: hold back termination and progress signals. errno is kept.
void signals_block();
void signals_unblock();

// Re-raises a caught termination signal; returns only if none was caught.
void signals_exit();
