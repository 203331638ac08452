#include "signals.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <pthread.h>

#include "message.h"
#include "progress.h"

std::atomic<int> user_abort = 0;
static_assert(std::atomic<int>::is_always_lock_free);

namespace
{

constexpr std::array termination_sigs = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

volatile sig_atomic_t exit_signal = 0;

struct signals_state {
	sigset_t hooked_signals;
	sigset_t handled; // the termination signals with our handler (not left ignored)
	bool signals_are_initialized = false;
	size_t signals_block_count = 0;
};
signals_state S;

// A thread that keeps every signal blocked: the sections change nothing on it.
thread_local bool keeps_blocked = false;

void signal_handler(int sig)
{
	// A later signal overwrites the number, so signals_exit raises the last one caught.
	exit_signal = sig;
	user_abort = 1;
}

} // namespace

void signals_init()
{
	sigemptyset(&S.hooked_signals);
	for (int sig : termination_sigs)
		sigaddset(&S.hooked_signals, sig);
	for (const int *sig = message_progress_sigs; *sig != 0; ++sig)
		sigaddset(&S.hooked_signals, *sig);

	struct sigaction sa;
	sa.sa_handler = &signal_handler;
	sa.sa_mask = S.hooked_signals;
	// No SA_RESTART: an interrupted read, write or open must fail with EINTR so that
	// the loop around it looks at user_abort.
	sa.sa_flags = 0;

	sigemptyset(&S.handled);
	for (int sig : termination_sigs) {
		struct sigaction old;
		// A signal the parent set to be ignored stays ignored.
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		if (sigaction(sig, &sa, nullptr) != 0)
			message_signal_handler();
		sigaddset(&S.handled, sig);
	}

	S.signals_are_initialized = true;
}

void signals_block()
{
	if (S.signals_are_initialized && !keeps_blocked) {
		if (S.signals_block_count++ == 0) {
			const int saved_errno = errno;
			pthread_sigmask(SIG_BLOCK, &S.hooked_signals, nullptr);
			errno = saved_errno;
		}
	}
}

void signals_unblock()
{
	if (S.signals_are_initialized && !keeps_blocked) {
		if (--S.signals_block_count == 0) {
			const int saved_errno = errno;
			pthread_sigmask(SIG_UNBLOCK, &S.hooked_signals, nullptr);
			errno = saved_errno;
		}
	}
}

void signals_thread_keep_blocked()
{
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	keeps_blocked = true;
}

int signals_thread_take()
{
	if (!S.signals_are_initialized)
		return 0;
	sigset_t pending;
	if (sigpending(&pending) != 0)
		return 0;
	const timespec now = {0, 0};
	// Only those that a write raises in the writing thread: the pending set holds the
	// process's signals too, and one taken here would never reach the main thread's
	// handler (a SIGINT taken by a thread that had just finished a small file let the
	// large file beside it run to its end).
	for (int sig : {SIGXFSZ, SIGPIPE}) {
		if (sigismember(&pending, sig) != 1)
			continue;
		sigset_t one;
		sigemptyset(&one);
		sigaddset(&one, sig);
		// Blocked, an ignored signal is kept pending all the same: it is dropped here.
		if (sigtimedwait(&one, nullptr, &now) == sig && sigismember(&S.handled, sig) == 1)
			return sig;
	}
	return 0;
}

void signals_record(int sig)
{
	signal_handler(sig);
}

void signals_wait_readable(int fd, int other)
{
	struct pollfd p[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
	const nfds_t n = other != -1 ? 2 : 1;
	if (!S.signals_are_initialized) {
		(void)poll(p, n, -1);
		return;
	}
	// The signals held back since the caller looked are let in during the wait only: one
	// that came in between ends it at once.
	sigset_t during;
	pthread_sigmask(SIG_SETMASK, nullptr, &during);
	for (int sig = 1; sig < NSIG; ++sig)
		if (sigismember(&S.hooked_signals, sig) == 1)
			sigdelset(&during, sig);
	const int saved_errno = errno;
	(void)ppoll(p, n, nullptr, &during);
	errno = saved_errno;
}

void signals_exit()
{
	const int sig = exit_signal;
	if (sig != 0) {
		struct sigaction sa;
		sa.sa_handler = SIG_DFL;
		sigfillset(&sa.sa_mask);
		sa.sa_flags = 0;
		// Without the default action back in place, raise would just run signal_handler again.
		sigaction(sig, &sa, nullptr);
		raise(sig);
	}
}
