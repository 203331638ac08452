// Runs a program as a child process and collects what it did: the one process helper
// that every test goes through.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proc
{

// Keys typed on the pseudo-terminal once it has shown a text.
struct PtyStep {
	std::string shown; // looked for after the text of the step before (empty: at once)
	std::string keys;
};

struct Options {
	std::vector<std::string> argv;          // argv[0] is the program path (absolute)
	std::optional<std::string> argv0;       // name the child sees as argv[0], if different
	std::map<std::string, std::string> env; // set in the child (over the test's environment)
	std::vector<std::string> unset_env;     // removed in the child
	bool clean_env = false; // start from an empty environment (PATH, LANG=C kept)
	std::string cwd;        // working directory, empty = the test's
	std::optional<std::string> stdin_data; // bytes fed on a pipe; nullopt = /dev/null
	int stdin_fd = -1;                     // descriptor to use as stdin instead (not closed)
	int stdout_fd = -1;                    // descriptor to use as stdout instead of a pipe
	int stderr_fd = -1;                    // descriptor to use as stderr instead of a pipe
	std::vector<int> close_fds;            // of 0, 1, 2: closed in the child before exec
	bool pty_stdin = false;                // a pseudo-terminal as standard input
	bool pty_stdout = false;               // ... as standard output (its text is returned)
	bool pty_stderr = false;               // ... as standard error (its text is returned)
	std::string pty_input;                 // typed on the pseudo-terminal once the child runs
	std::vector<PtyStep> pty_steps;        // then typed in turn, each when its text is shown
	std::function<void()> in_child;        // runs in the child just before exec
	int timeout_seconds = 60;              // the child is killed with SIGKILL after this
};

struct Result {
	int status = -1; // exit status, or -1 when killed by a signal
	int signal = 0;  // terminating signal, 0 when it exited
	std::string out; // standard output (or the pty's text)
	std::string err; // standard error (or the pty's text)
	bool timed_out = false;

	bool exited(int code) const { return signal == 0 && status == code; }
};

// Runs the program and waits for it. Never throws for a failing child; aborts the test
// process only if fork itself fails.
Result run(const Options &opts);

// Convenience: run argv with the given stdin bytes.
Result run(std::vector<std::string> argv, std::optional<std::string> stdin_data = std::nullopt);

// Starts the child and returns its pid without waiting; its stdout and stderr go to
// the given files (paths). For tests that signal a running process.
int spawn(const Options &opts, const std::string &out_path, const std::string &err_path);

// Waits for a spawned child and returns how it ended (out and err are left empty).
Result wait(int pid, int timeout_seconds = 60);

} // namespace proc
