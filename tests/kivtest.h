// The fixtures of the suites: the programs of the build run in the scratch directory
// under their plain names, in the C locale; kiv with no option variables from the test's
// environment.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"

namespace kivtest
{

// What kiv says when the raw format is used without filter options.
inline const std::string raw_preset_note =
	"kiv: Using a preset in raw mode is discouraged.\n"
	"kiv: The exact options of the presets may vary between software versions.\n";

// Options for running the program prog of the build as plain "prog" with args in dir, in
// the C locale.
inline proc::Options program_options(const std::string &prog, const std::vector<std::string> &args,
				     const std::string &dir)
{
	proc::Options o;
	o.argv = {testenv::program(prog)};
	o.argv.insert(o.argv.end(), args.begin(), args.end());
	o.argv0 = prog;
	o.env = {{"LC_ALL", "C"}};
	o.cwd = dir;
	return o;
}

// Polls until path exists while the spawned child pid runs. Returns true if it appeared
// first; false if the child ended before (it is then reaped, its wait status in *ended)
// or nothing happened within the timeout.
inline bool wait_for_path(int pid, const std::string &path, int *ended, int timeout_seconds = 60)
{
	const auto deadline =
		std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
	while (std::chrono::steady_clock::now() < deadline) {
		if (testenv::exists(path))
			return true;
		if (waitpid(pid, ended, WNOHANG) == pid)
			return false;
		usleep(500);
	}
	return false;
}

// Stops the spawned child pid (SIGSTOP) and waits until it is stopped: true; false if it
// had ended first, left for proc::wait.
inline bool stop(int pid)
{
	kill(pid, SIGSTOP);
	siginfo_t info = {};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
	       info.si_code == CLD_STOPPED;
}

// How a try to signal a program while it writes a file went.
enum class midway {
	signalled, // caught with less than the given size written: the signal came then
	too_late,  // it had ended, or written that much, when it was caught: the try tells
		   // nothing (on a busy machine that happens) and is left for proc::wait
	not_begun, // it ended before path appeared (reaped, its wait status in *ended) or
		   // nothing happened within the wait
};

// Waits until the spawned child pid has created path, stops it there (SIGSTOP), and sends
// it sig if path is still shorter than below, so that the program has more to write when
// the signal reaches it; then lets it go on. below should be far from the file's final
// size, so that what the program holds unwritten does not count.
inline midway signal_midway(int pid, const std::string &path, off_t below, int sig, int *ended)
{
	if (!wait_for_path(pid, path, ended))
		return midway::not_begun;
	if (!stop(pid))
		return midway::too_late;
	struct stat st;
	const bool early = stat(path.c_str(), &st) == 0 && st.st_size < below;
	if (early)
		kill(pid, sig);
	kill(pid, SIGCONT);
	return early ? midway::signalled : midway::too_late;
}

class ProgramTest : public testenv::TempDirTest
{
      protected:
	// Runs prog with args in the scratch directory, with in on a pipe as standard input
	// (none: /dev/null) and standard output into stdout_fd if it is not -1.
	proc::Result run_program(const std::string &prog, const std::vector<std::string> &args,
				 std::optional<std::string> in = std::nullopt,
				 int stdout_fd = -1) const
	{
		proc::Options o = program_options(prog, args, dir());
		o.stdin_data = std::move(in);
		o.stdout_fd = stdout_fd;
		return proc::run(o);
	}

	// Writes data to name in the scratch directory; returns its name there.
	std::string file(const std::string &name, const std::string &data, mode_t mode = 0644)
	{
		testenv::write_file(path(name), data, mode);
		return name;
	}
};

class KivTest : public ProgramTest
{
      protected:
	// Options for running kiv with args in the scratch directory.
	proc::Options options(const std::vector<std::string> &args) const
	{
		proc::Options o = program_options("kiv", args, dir());
		o.unset_env = {"KIV_OPT", "KIV_DEFAULTS"};
		return o;
	}

	proc::Result kiv(const std::vector<std::string> &args,
			 std::optional<std::string> in = std::nullopt) const
	{
		proc::Options o = options(args);
		o.stdin_data = std::move(in);
		return proc::run(o);
	}

	// A file that refused command lines must leave as it is.
	void make_witness() { testenv::write_file(path("witness"), "keep me\n"); }
	void expect_witness_untouched()
	{
		EXPECT_EQ(testenv::read_file(path("witness")), "keep me\n");
		EXPECT_FALSE(testenv::exists(path("witness.kiv")));
		EXPECT_FALSE(testenv::exists(path("witness.lzma")));
	}

	// A command line that, given the file "witness" too, must end with status 1, write
	// nothing to standard output and exactly err to standard error, and leave the
	// witness alone.
	struct Refusal {
		std::vector<std::string> args;
		std::string err;
	};
	void expect_refusals(const std::vector<Refusal> &cases)
	{
		make_witness();
		for (const Refusal &c : cases) {
			SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
			std::vector<std::string> args = c.args;
			args.push_back("witness");
			const proc::Result r = kiv(args);
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, c.err);
			expect_witness_untouched();
		}
	}

	// Runs kiv with args, made ready by setup before each try, and sends it sig while it
	// is stopped with appears (a path in the scratch directory) shorter than below. A try
	// in which kiv had ended, or written that much, when it was caught tells nothing (on a
	// busy machine that happens): it is made again, up to ten times. The result's err is
	// what kiv wrote to standard error; none, after a failure is added, if it was never
	// caught so.
	std::optional<proc::Result> interrupted(const std::vector<std::string> &args,
						const std::string &appears, off_t below, int sig,
						const std::function<void()> &setup)
	{
		for (int attempt = 0; attempt < 10; ++attempt) {
			setup();
			const int pid = proc::spawn(options(args), path("out"), path("err"));
			int ended = 0;
			const midway m = signal_midway(pid, path(appears), below, sig, &ended);
			if (m == midway::not_begun) {
				kill(pid, SIGKILL);
				proc::wait(pid);
				ADD_FAILURE() << appears << " never appeared; wait status " << ended
					      << ": " << testenv::read_file(path("err"));
				return std::nullopt;
			}
			proc::Result r = proc::wait(pid);
			r.err = testenv::read_file(path("err"));
			if (m == midway::signalled)
				return r;
			EXPECT_TRUE(r.exited(0)) << r.signal << ": " << r.err;
		}
		ADD_FAILURE() << "kiv was never caught before the middle of " << appears;
		return std::nullopt;
	}

	// Writes data to name in the scratch directory; returns its absolute path.
	std::string file(const std::string &name, const std::string &data, mode_t mode = 0644)
	{
		testenv::write_file(path(name), data, mode);
		return path(name);
	}
};

// Whether a program's standard error holds a report of AddressSanitizer or
// UndefinedBehaviorSanitizer.
inline bool sanitizer_report(const std::string &err)
{
	return err.find("Sanitizer") != std::string::npos ||
	       err.find("runtime error:") != std::string::npos;
}

// Makes large allocations fail in the child, as when memory runs out: in a sanitizer
// build one allocation beyond 64 MiB (the fuzzer's cap); elsewhere anything beyond an
// address space of 1 GiB.
inline void cap_allocations(proc::Options &o)
{
	o.env["ASAN_OPTIONS"] = "allocator_may_return_null=1:max_allocation_size_mb=64";
#ifndef __SANITIZE_ADDRESS__
	o.in_child = [] {
		const rlimit limit = {UINT64_C(1) << 30, UINT64_C(1) << 30};
		setrlimit(RLIMIT_AS, &limit);
	};
#endif
}

// A system call to make fail, by its number and the position of its file offset among
// its arguments.
struct failing_call {
	int nr;
	unsigned offset_arg;
};

// Makes the calls fail with error err in the child where their offset is at least from
// (the program loader's reads of the libraries come before), through a seccomp filter set
// just before exec, after what o.in_child does. Where the filter cannot be set, the
// child exits with status 126 before exec: the caller should skip.
inline void fail_syscalls(proc::Options &o, const std::vector<failing_call> &calls, uint32_t from,
			  int err)
{
#if defined(__x86_64__)
	constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
	constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
	constexpr uint32_t arch = 0; // no filter: the child exits with 126
#endif
	const uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
	std::vector<sock_filter> prog = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	for (const failing_call &c : calls) {
		// Both are little-endian: the low word of an argument comes first.
		const uint32_t low =
			offsetof(seccomp_data, args) + static_cast<uint32_t>(8 * c.offset_arg);
		const std::vector<sock_filter> test = {
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.nr), 0, 6),
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low + 4),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low),
			BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, from, 0, 1),
			BPF_STMT(BPF_RET | BPF_K, fail),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		prog.insert(prog.end(), test.begin(), test.end());
	}
	prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	o.in_child = [before = o.in_child, prog = std::move(prog)]() mutable {
		if (before)
			before();
		const sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
		if (arch == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
		    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
			_exit(126);
	};
}

// A program's standard error without the sanitizer's notices of allocations it refused
// under a cap (max_allocation_size_mb), which are no report.
inline std::string without_refused_allocations(const std::string &err)
{
	std::string out;
	for (size_t from = 0; from < err.size();) {
		const size_t end = std::min(err.find('\n', from), err.size() - 1) + 1;
		const std::string_view line(err.data() + from, end - from);
		if (line.find("AddressSanitizer failed to allocate") == std::string_view::npos)
			out += line;
		from = end;
	}
	return out;
}

// How a spawned child ended: 0..255 the exit status, -1 killed by a signal.
inline int exit_code(int wstatus)
{
	return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs the child of o with its standard output and error into the files out_path and
// err_path, and sets *bytes_read to what its read calls got in all (rchar of its
// /proc/PID/io, read before it is reaped; 0 where the system does not tell).
inline proc::Result run_counting_reads(const proc::Options &o, const std::string &out_path,
				       const std::string &err_path, uint64_t *bytes_read)
{
	const int pid = proc::spawn(o, out_path, err_path);
	siginfo_t info;
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
	       errno == EINTR) {
	}
	*bytes_read = 0;
	if (FILE *io = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
		char key[32];
		unsigned long long value;
		while (fscanf(io, "%31[^:]: %llu\n", key, &value) == 2)
			if (std::string_view(key) == "rchar")
				*bytes_read = value;
		fclose(io);
	}
	proc::Result r = proc::wait(pid);
	r.out = testenv::read_file(out_path);
	r.err = testenv::read_file(err_path);
	return r;
}

} // namespace kivtest
