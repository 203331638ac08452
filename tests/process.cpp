#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace proc
{
namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void child_fail(const char *what)
{
	// Only async-signal-safe calls here: this runs between fork and exec.
	const char *reason = strerror(errno);
	(void)!write(2, "process helper: ", 16);
	(void)!write(2, what, strlen(what));
	(void)!write(2, ": ", 2);
	(void)!write(2, reason, strlen(reason));
	(void)!write(2, "\n", 1);
	_exit(127);
}

std::vector<std::string> child_environment(const Options &opts)
{
	std::map<std::string, std::string> env;
	if (opts.clean_env) {
		env["PATH"] = "/usr/bin:/bin";
		env["LANG"] = "C";
	} else {
		for (char **e = environ; *e != nullptr; ++e) {
			const std::string entry = *e;
			const size_t eq = entry.find('=');
			if (eq != std::string::npos)
				env[entry.substr(0, eq)] = entry.substr(eq + 1);
		}
	}
	for (const auto &name : opts.unset_env)
		env.erase(name);
	for (const auto &[name, value] : opts.env)
		env[name] = value;

	// The leak checker's stop-the-world step can wait forever, under load, for a child
	// that leads its own session on a terminal; leaks are still checked in every run
	// without a terminal, which takes the same code paths.
	if (opts.pty_stdin || opts.pty_stdout || opts.pty_stderr) {
		std::string &asan = env["ASAN_OPTIONS"];
		asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
	}

	std::vector<std::string> out;
	for (const auto &[name, value] : env)
		out.push_back(name + "=" + value);
	return out;
}

struct Child {
	int pid = -1;
	int in_w = -1;  // parent's end of the stdin pipe
	int out_r = -1; // parent's end of the stdout pipe
	int err_r = -1; // parent's end of the stderr pipe
	int pty_m = -1; // pty master
};

// Forks and execs; in the child, stdout and stderr go to out_fd and err_fd when those
// are given (spawn), otherwise to pipes.
Child start(const Options &opts, int out_fd, int err_fd)
{
	const bool want_pty = opts.pty_stdin || opts.pty_stdout || opts.pty_stderr;
	int pty_master = -1, pty_slave = -1;
	if (want_pty) {
		if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) {
			perror("openpty");
			abort();
		}
		// The child gets the slave as 0, 1 or 2 only, through dup2.
		fcntl(pty_master, F_SETFD, FD_CLOEXEC);
		fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
	}

	int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
	if (opts.stdin_data && pipe2(in_pipe, O_CLOEXEC) != 0)
		abort();
	if (out_fd < 0 && opts.stdout_fd < 0 && pipe2(out_pipe, O_CLOEXEC) != 0)
		abort();
	if (err_fd < 0 && opts.stderr_fd < 0 && pipe2(err_pipe, O_CLOEXEC) != 0)
		abort();

	// Everything the child needs is built before fork.
	std::vector<std::string> env_strings = child_environment(opts);
	std::vector<char *> envp;
	for (auto &s : env_strings)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	std::vector<std::string> args = opts.argv;
	if (opts.argv0)
		args[0] = *opts.argv0;
	std::vector<char *> argv;
	for (auto &s : args)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	const std::string path = opts.argv.at(0);

	fflush(nullptr);
	const int pid = fork();
	if (pid < 0) {
		perror("fork");
		abort();
	}

	if (pid == 0) {
		// Signals the test process ignores or blocks must not leak into the child.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGXFSZ})
			signal(sig, SIG_DFL);

		if (want_pty) {
			setsid();
			ioctl(pty_slave, TIOCSCTTY, 0);
		}

		int fd0 = -1;
		if (opts.pty_stdin)
			fd0 = pty_slave;
		else if (opts.stdin_fd >= 0)
			fd0 = opts.stdin_fd;
		else if (opts.stdin_data)
			fd0 = in_pipe[0];
		else
			fd0 = open("/dev/null", O_RDONLY | O_CLOEXEC);
		const int fd1 = opts.pty_stdout       ? pty_slave
				: opts.stdout_fd >= 0 ? opts.stdout_fd
				: out_fd >= 0         ? out_fd
						      : out_pipe[1];
		const int fd2 = opts.pty_stderr       ? pty_slave
				: opts.stderr_fd >= 0 ? opts.stderr_fd
				: err_fd >= 0         ? err_fd
						      : err_pipe[1];

		// dup into high numbers first so that the three dup2 calls cannot clobber
		// each other's sources.
		const int t0 = fcntl(fd0, F_DUPFD_CLOEXEC, 10);
		const int t1 = fcntl(fd1, F_DUPFD_CLOEXEC, 10);
		const int t2 = fcntl(fd2, F_DUPFD_CLOEXEC, 10);
		if (t0 < 0 || t1 < 0 || t2 < 0)
			child_fail("dup");
		if (dup2(t0, 0) < 0 || dup2(t1, 1) < 0 || dup2(t2, 2) < 0)
			child_fail("dup2");

		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
			child_fail("chdir");

		if (opts.in_child)
			opts.in_child();

		for (int fd : opts.close_fds)
			close(fd);

		execve(path.c_str(), argv.data(), envp.data());
		child_fail(path.c_str());
	}

	Child c;
	c.pid = pid;
	if (in_pipe[0] >= 0) {
		close(in_pipe[0]);
		c.in_w = in_pipe[1];
	}
	if (out_pipe[1] >= 0) {
		close(out_pipe[1]);
		c.out_r = out_pipe[0];
	}
	if (err_pipe[1] >= 0) {
		close(err_pipe[1]);
		c.err_r = err_pipe[0];
	}
	if (want_pty) {
		close(pty_slave);
		c.pty_m = pty_master;
	}
	return c;
}

// Writes keys to the pseudo-terminal's master fd; false if it cannot take them.
bool type_keys(int fd, const std::string &keys)
{
	for (size_t typed = 0; typed < keys.size();) {
		const ssize_t n = write(fd, keys.data() + typed, keys.size() - typed);
		if (n < 0 && errno != EINTR)
			return false;
		if (n > 0)
			typed += static_cast<size_t>(n);
	}
	return true;
}

void decode_status(int wstatus, Result &r)
{
	if (WIFEXITED(wstatus)) {
		r.status = WEXITSTATUS(wstatus);
		r.signal = 0;
	} else if (WIFSIGNALED(wstatus)) {
		r.status = -1;
		r.signal = WTERMSIG(wstatus);
	}
}

// Waits for pid until the deadline, killing it when the deadline passes.
void reap(int pid, Clock::time_point deadline, Result &r)
{
	for (;;) {
		int wstatus;
		const int got = waitpid(pid, &wstatus, WNOHANG);
		if (got == pid) {
			decode_status(wstatus, r);
			return;
		}
		if (got < 0 && errno != EINTR)
			return;
		if (Clock::now() >= deadline) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			if (waitpid(pid, &wstatus, 0) == pid)
				decode_status(wstatus, r);
			return;
		}
		usleep(2000);
	}
}

} // namespace

Result run(const Options &opts)
{
	signal(SIGPIPE, SIG_IGN); // a child that stops reading must not kill the test
	Child c = start(opts, -1, -1);
	Result r;
	const auto deadline = Clock::now() + std::chrono::seconds(opts.timeout_seconds);

	// Keys typed ahead wait in the terminal's input queue until the child reads them.
	if (c.pty_m >= 0)
		type_keys(c.pty_m, opts.pty_input);

	// What the terminal has shown, and how far the steps have looked into it.
	std::string screen;
	size_t seen = 0;
	size_t step = 0;
	const auto type_steps = [&] {
		while (c.pty_m >= 0 && step < opts.pty_steps.size()) {
			const PtyStep &s = opts.pty_steps[step];
			const size_t at = screen.find(s.shown, seen);
			if (at == std::string::npos)
				return;
			seen = at + s.shown.size();
			if (!type_keys(c.pty_m, s.keys))
				return;
			++step;
		}
	};
	type_steps();

	const std::string input = opts.stdin_data.value_or("");
	size_t written = 0;
	if (c.in_w >= 0) {
		fcntl(c.in_w, F_SETFL, O_NONBLOCK);
		if (input.empty()) {
			close(c.in_w);
			c.in_w = -1;
		}
	}

	while (c.in_w >= 0 || c.out_r >= 0 || c.err_r >= 0 || c.pty_m >= 0) {
		std::vector<pollfd> fds;
		for (int fd : {c.out_r, c.err_r, c.pty_m})
			if (fd >= 0)
				fds.push_back({fd, POLLIN, 0});
		if (c.in_w >= 0)
			fds.push_back({c.in_w, POLLOUT, 0});

		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - Clock::now());
		if (left.count() <= 0) {
			r.timed_out = true;
			kill(c.pid, SIGKILL);
			break;
		}
		if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}

		for (const pollfd &p : fds) {
			if (p.revents == 0)
				continue;
			if (p.fd == c.in_w) {
				const ssize_t n = write(c.in_w, input.data() + written,
							input.size() - written);
				if (n > 0)
					written += static_cast<size_t>(n);
				if (n < 0 && errno != EAGAIN) // the child closed its stdin
					written = input.size();
				if (written == input.size()) {
					close(c.in_w);
					c.in_w = -1;
				}
				continue;
			}
			char buf[65536];
			const ssize_t n = read(p.fd, buf, sizeof buf);
			if (n > 0) {
				if (p.fd == c.out_r)
					r.out.append(buf, static_cast<size_t>(n));
				else if (p.fd == c.err_r)
					r.err.append(buf, static_cast<size_t>(n));
				else {
					if (opts.pty_stdout)
						r.out.append(buf, static_cast<size_t>(n));
					if (opts.pty_stderr)
						r.err.append(buf, static_cast<size_t>(n));
					screen.append(buf, static_cast<size_t>(n));
					type_steps();
				}
			} else if (n == 0 || errno != EINTR) {
				// EOF, or EIO on a pty whose slave side is gone
				close(p.fd);
				if (p.fd == c.out_r)
					c.out_r = -1;
				else if (p.fd == c.err_r)
					c.err_r = -1;
				else
					c.pty_m = -1;
			}
		}
	}

	for (int fd : {c.in_w, c.out_r, c.err_r, c.pty_m})
		if (fd >= 0)
			close(fd);
	reap(c.pid, deadline + std::chrono::seconds(r.timed_out ? 5 : 0), r);
	return r;
}

Result run(std::vector<std::string> argv, std::optional<std::string> stdin_data)
{
	Options opts;
	opts.argv = std::move(argv);
	opts.stdin_data = std::move(stdin_data);
	return run(opts);
}

int spawn(const Options &opts, const std::string &out_path, const std::string &err_path)
{
	const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out_fd < 0 || err_fd < 0)
		abort();
	Options o = opts;
	o.stdin_data.reset(); // spawned children get /dev/null or stdin_fd
	Child c = start(o, out_fd, err_fd);
	close(out_fd);
	close(err_fd);
	return c.pid;
}

Result wait(int pid, int timeout_seconds)
{
	Result r;
	reap(pid, Clock::now() + std::chrono::seconds(timeout_seconds), r);
	return r;
}

} // namespace proc
