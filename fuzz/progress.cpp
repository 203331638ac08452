// Fuzz driver of the progress indicator on a terminal:
//   fuzz_progress ARGS... FILE
// runs kiv ARGS FILE with standard error on a pseudo-terminal (standard input and output
// on /dev/null) and, from the first line kiv writes there until it ends, asks for a
// progress line every millisecond (SIGUSR1), as a user would with the one-second timer.
// Besides a crash or a sanitizer report, a finding is a terminal left in the middle of a
// progress line: what kiv writes there must end with a newline. The terminal's text is
// copied to standard output.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "spawn.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Runs the command of o with standard error on a new pseudo-terminal, asking for
// progress as above; returns how it ended, with the terminal's text as err.
proc::Result run_on_terminal(const proc::Options &o)
{
	std::vector<std::string> env_strings;
	for (char **e = environ; *e != nullptr; ++e) {
		const std::string entry = *e;
		const std::string name = entry.substr(0, entry.find('='));
		if (name != "KIV_OPT" && name != "KIV_DEFAULTS" && !o.env.contains(name) &&
		    name != "ASAN_OPTIONS")
			env_strings.push_back(entry);
	}
	for (const auto &[name, value] : o.env)
		env_strings.push_back(name + "=" + value);
	// The leak checker's stop-the-world step can hang in a session leader on a terminal.
	const char *asan = getenv("ASAN_OPTIONS");
	env_strings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
			      (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0");
	std::vector<char *> envp;
	for (std::string &s : env_strings)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	std::vector<std::string> args = o.argv;
	args[0] = *o.argv0;
	std::vector<char *> argv;
	for (std::string &s : args)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	int master = -1;
	fflush(nullptr);
	const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	if (pid < 0) {
		perror("forkpty");
		abort();
	}
	if (pid == 0) {
		// Raw: the bytes kiv writes arrive as written.
		termios t;
		if (tcgetattr(2, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(2, TCSANOW, &t);
		}
		const int null = open("/dev/null", O_RDWR);
		if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
			_exit(127);
		o.in_child();
		execve(o.argv[0].c_str(), argv.data(), envp.data());
		_exit(127);
	}

	proc::Result r;
	const auto deadline = Clock::now() + std::chrono::seconds(o.timeout_seconds);
	for (;;) {
		pollfd p = {master, POLLIN, 0};
		const int ready = poll(&p, 1, r.err.empty() ? 100 : 1);
		if (ready < 0 && errno != EINTR)
			break;
		if (ready > 0) {
			char buf[4096];
			const ssize_t n = read(master, buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break; // EIO: the terminal's other side is closed
			r.err.append(buf, static_cast<size_t>(n));
		}
		if (Clock::now() > deadline) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		if (!r.err.empty())
			kill(pid, SIGUSR1);
	}
	close(master);

	int wstatus = 0;
	while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(wstatus))
		r.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		r.signal = WTERMSIG(wstatus);
	return r;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s KIV_ARGUMENTS... FILE\n", argv[0]);
		return 2;
	}
	const proc::Options o = spawn_kiv_options(spawn_args(argc, argv));
	spawn_ready();

	const proc::Result r = run_on_terminal(o);
	fwrite(r.err.data(), 1, r.err.size(), stdout);
	spawn_check(r, "kiv");
	if (!r.err.empty() && r.err.back() != '\n') {
		fprintf(stderr, "the terminal is left in a progress line:\n%s\n", r.err.c_str());
		abort();
	}
	return r.status;
}
