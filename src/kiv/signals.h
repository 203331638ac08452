// Termination signals: record them, stop in order, die by them at the end.
#pragma once

#include <atomic>
#include <csignal>

// Set by a termination signal; never reset. Atomic (and lock-free, so a handler may set
// it): the coder's threads read it too.
extern std::atomic<int> user_abort;

// Installs the handlers (leaving inherited SIG_IGN alone). Not in list mode.
void signals_init();

// Nesting critical sections: hold back termination and progress signals. errno is kept.
// Nothing on a thread that signals_thread_keep_blocked has set up.
void signals_block();
void signals_unblock();

// For a thread of the coder's own, first thing: every signal stays blocked on the calling
// thread, so that signals come to the main thread only, and the sections above change
// nothing on it.
void signals_thread_keep_blocked();

// On such a thread: takes a termination signal that came to it alone (SIGXFSZ after a
// write beyond the file size limit, SIGPIPE after a write to a pipe without a reader).
// Returns it, or 0 if none came. Signals that come to the process (SIGINT, SIGTERM, ...)
// are left to the main thread.
int signals_thread_take();

// Records sig as its handler would have when it came.
void signals_record(int sig);

// Between signals_block and signals_unblock, after testing what the handlers set: waits
// until fd (or other, if not -1) is readable or at its end, or a termination or progress
// signal has been handled.
void signals_wait_readable(int fd, int other = -1);

// Re-raises a caught termination signal; returns only if none was caught.
void signals_exit();
