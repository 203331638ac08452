// kiv under real faults: full devices and file systems, file size limits, termination
// signals, a reader that goes away, sparse output, appending, missing standard
// descriptors and missing permissions.

#include <csignal>
#include <optional>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

class FaultsTest : public kivtest::KivTest
{
      protected:
	// Whether files in the scratch directory can have holes.
	bool holes_supported()
	{
		const std::string probe = path("hole-probe");
		const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (fd < 0)
			return false;
		const bool wrote = pwrite(fd, "x", 1, 1 << 20) == 1;
		close(fd);
		const bool holes = wrote && testenv::stat_of(probe).st_blocks * 512 < (1 << 20);
		unlink(probe.c_str());
		return holes;
	}
};

TEST_F(FaultsTest, StandardOutputOnFullDevice)
{
	const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (full < 0)
		GTEST_SKIP() << "no /dev/full";
	const std::string data = testenv::text_data(50000);
	file("a", data);
	file("a.kiv", fixture::kiv(data));
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-c", "a"}, std::vector<std::string>{"-dc", "a.kiv"}}) {
		SCOPED_TRACE(args.back());
		proc::Options o = options(args);
		o.stdout_fd = full;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: (stdout): Write error: No space left on device\n");
	}
	close(full);
	EXPECT_EQ(testenv::read_file(path("a")), data);
	EXPECT_EQ(testenv::read_file(path("a.kiv")), fixture::kiv(data));
}

TEST_F(FaultsTest, FullFileSystem)
{
	// A 1 MiB file system of our own in a private mount namespace; it disappears with
	// the namespace, so the shell reports what is left in it.
	std::string data;
	while (data.size() < (4u << 20))
		data += testenv::text_data(1000);
	const std::string compressed = fixture::kiv(data);
	ASSERT_LT(compressed.size(), 512u << 10);
	file("f.kiv", compressed);
	ASSERT_EQ(mkdir(path("mnt").c_str(), 0755), 0);
	const std::string script = "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99\n"
				   "cp \"$2\" \"$1\"/f.kiv || exit 98\n"
				   "cd \"$1\" || exit 97\n"
				   "\"$3\" -d f.kiv\n"
				   "echo rc=$?\n"
				   "ls -a\n"
				   "cmp -s f.kiv \"$2\" && echo source intact\n";
	const std::string kiv = testenv::program("kiv");
	proc::Options o;
	o.argv = {"/usr/bin/unshare", "-m",          "/bin/sh", "-c", script, "sh",
		  path("mnt"),        path("f.kiv"), kiv};
	o.env = {{"LC_ALL", "C"}};
	o.unset_env = {"KIV_OPT", "KIV_DEFAULTS"};
	const proc::Result r = proc::run(o);
	if (!r.exited(0))
		GTEST_SKIP() << "cannot mount a small file system (status " << r.status
			     << "): " << r.err;
	EXPECT_EQ(r.err, kiv + ": f: Write error: No space left on device\n");
	EXPECT_EQ(r.out, "rc=1\n.\n..\nf.kiv\nsource intact\n");
}

TEST_F(FaultsTest, FileSizeLimit)
{
	const std::string data = testenv::text_data(1 << 20);
	file("f.kiv", fixture::kiv(data));
	file("g", data);
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-d", "f.kiv", "next"},
	      std::vector<std::string>{"-0", "g", "next"}}) {
		SCOPED_TRACE(args[1]);
		file("next", "next file\n");
		proc::Options o = options(args);
		o.in_child = [] {
			const struct rlimit rl = {16384, 16384};
			setrlimit(RLIMIT_FSIZE, &rl);
		};
		const proc::Result r = proc::run(o);
		EXPECT_EQ(r.signal, SIGXFSZ) << "status " << r.status << ": " << r.err;
		const std::string dest = args[1] == "g" ? "g.kiv" : "f";
		const std::string src = args[1];
		// The write that crossed the limit failed with EFBIG.
		EXPECT_EQ(r.err, "kiv: " + dest + ": Write error: File too large\n");
		EXPECT_FALSE(testenv::exists(path(dest)));
		EXPECT_TRUE(testenv::exists(path(src)));
		EXPECT_FALSE(testenv::exists(path("next.kiv")));
		EXPECT_EQ(testenv::read_file(path("next")), "next file\n");
	}
	EXPECT_EQ(testenv::read_file(path("g")), data);
	EXPECT_EQ(fixture::decode(testenv::read_file(path("f.kiv"))), data);
}

TEST_F(FaultsTest, TerminationSignalDuringFile)
{
	// Incompressible data at the default preset takes seconds: the signal comes long
	// before the end.
	const std::string data = testenv::random_data(16 << 20);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		const std::optional<proc::Result> r = interrupted(
			{"big", "next"}, "big.kiv", static_cast<off_t>(data.size() / 2), sig, [&] {
				unlink(path("big.kiv").c_str());
				unlink(path("next.kiv").c_str());
				file("big", data);
				file("next", "next file\n");
			});
		ASSERT_TRUE(r);
		EXPECT_EQ(r->signal, sig) << "status " << r->status;
		EXPECT_EQ(r->err, "");
		EXPECT_FALSE(testenv::exists(path("big.kiv")));
		EXPECT_EQ(testenv::read_file(path("big")), data);
		EXPECT_FALSE(testenv::exists(path("next.kiv")));
		EXPECT_EQ(testenv::read_file(path("next")), "next file\n");
	}
}

// Feeds standard input through a pipe in two parts and signals kiv while it waits for
// the second part.
TEST_F(FaultsTest, SignalWhileReadingStandardInput)
{
	const std::string first = testenv::text_data(65536, 1);
	const std::string second = testenv::text_data(65536, 2);
	struct Case {
		std::string what;
		int sig;
		bool ignored_by_parent;
		bool completes;
	};
	const std::vector<Case> cases = {
		{"SIGINT handled", SIGINT, false, false},
		{"SIGINT ignored by the parent", SIGINT, true, true},
		{"SIGTERM ignored by the parent", SIGTERM, true, true},
		// Progress requests interrupt the read, which is then retried.
		{"SIGUSR1", SIGUSR1, false, true},
		{"SIGALRM", SIGALRM, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		// "missing" would give an error message if it were started.
		proc::Options o = options({"-c", "-", "missing"});
		o.stdin_fd = p[0];
		if (c.ignored_by_parent) {
			const int sig = c.sig;
			o.in_child = [sig] { signal(sig, SIG_IGN); };
		}
		const int pid = proc::spawn(o, path("out"), path("err"));
		ASSERT_EQ(write(p[1], first.data(), first.size()),
			  static_cast<ssize_t>(first.size()));
		// Wait until kiv has taken all of it: it is then in its coding loop.
		for (int pending = 1; pending > 0;) {
			ASSERT_EQ(ioctl(p[0], FIONREAD, &pending), 0);
			if (pending > 0)
				usleep(500);
		}
		ASSERT_EQ(kill(pid, c.sig), 0);
		if (c.completes) {
			ASSERT_EQ(write(p[1], second.data(), second.size()),
				  static_cast<ssize_t>(second.size()));
		}
		close(p[1]);
		close(p[0]);
		const proc::Result r = proc::wait(pid);
		if (c.completes) {
			EXPECT_TRUE(r.exited(1)) << r.signal;
			std::string err = testenv::read_file(path("err"));
			// A progress request is answered with the file's name and one line.
			if (!c.ignored_by_parent) {
				const size_t end = err.find("\r\n");
				ASSERT_EQ(err.rfind("(stdin) (1/2)\n\r", 0), 0u) << err;
				ASSERT_NE(end, std::string::npos) << err;
				err.erase(0, end + 2);
			}
			EXPECT_EQ(err, "kiv: missing: No such file or directory\n");
			EXPECT_EQ(fixture::decode(testenv::read_file(path("out"))), first + second);
		} else {
			EXPECT_EQ(r.signal, c.sig) << "status " << r.status;
			EXPECT_EQ(testenv::read_file(path("err")), "");
		}
	}
}

// A reader that goes away ends the process by SIGPIPE, without a write error and before
// the next name. With SIGPIPE inherited as ignored the process cannot die by it, so the
// truncated output must still show: a write error, exit status 1, the next name tried.
TEST_F(FaultsTest, ReaderGoesAway)
{
	file("big.kiv", fixture::kiv(testenv::text_data(4 << 20)));
	for (const bool sigpipe_ignored : {false, true}) {
		SCOPED_TRACE(sigpipe_ignored ? "SIGPIPE ignored" : "SIGPIPE default");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		proc::Options o = options({"-dc", "big.kiv", "missing"});
		o.stdout_fd = p[1];
		if (sigpipe_ignored)
			o.in_child = [] { signal(SIGPIPE, SIG_IGN); };
		const int pid = proc::spawn(o, path("out"), path("err"));
		close(p[1]);
		char buf[1024];
		ASSERT_GT(read(p[0], buf, sizeof buf), 0);
		close(p[0]);
		const proc::Result r = proc::wait(pid);
		if (sigpipe_ignored) {
			EXPECT_TRUE(r.exited(1)) << "signal " << r.signal;
			EXPECT_EQ(testenv::read_file(path("err")),
				  "kiv: (stdout): Write error: Broken pipe\n"
				  "kiv: missing: No such file or directory\n");
		} else {
			EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
			EXPECT_EQ(testenv::read_file(path("err")), "");
		}
		EXPECT_TRUE(testenv::exists(path("big.kiv")));
	}
}

TEST_F(FaultsTest, SparseOutput)
{
	if (!holes_supported())
		GTEST_SKIP() << "the file system of " << dir() << " does not keep holes";

	struct Case {
		std::string what;
		std::string data;
		std::vector<std::string> options;
		bool expect_holes;
		std::string packed = {}; // empty: one block made by fixture::kiv
	};
	const std::string mixed =
		std::string(8192, 'a') + std::string(5 * 8192, '\0') + std::string(100, 'b');
	const std::vector<Case> cases = {
		{"100000 zero bytes", std::string(100000, '\0'), {}, true},
		{"16384 zero bytes: ends in a hole", std::string(16384, '\0'), {}, false},
		{"a hole between data", mixed, {}, true},
		{"zeros not filling whole buffers", std::string(8191, '\0') + "x", {}, false},
		{"no-sparse", std::string(100000, '\0'), {"--no-sparse"}, false},
		{"threads",
		 std::string(1 << 20, '\0') + "x",
		 {"-T4"},
		 true,
		 fixture::kiv_mt(std::string(1 << 20, '\0') + "x", 256 << 10)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("z.kiv", c.packed.empty() ? fixture::kiv(c.data) : c.packed);
		unlink(path("z").c_str());
		std::vector<std::string> args = c.options;
		args.insert(args.end(), {"-d", "z.kiv"});
		const proc::Result r = kiv(args);
		ASSERT_TRUE(r.exited(0)) << r.err;
		const struct stat st = testenv::stat_of(path("z"));
		EXPECT_EQ(st.st_size, static_cast<off_t>(c.data.size()));
		EXPECT_TRUE(testenv::read_file(path("z")) == c.data);
		if (c.expect_holes) {
			EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(c.data.size()));
		}
		if (c.options == std::vector<std::string>{"--no-sparse"}) {
			EXPECT_GE(st.st_blocks * 512, static_cast<blkcnt_t>(c.data.size()));
		}
	}
}

TEST_F(FaultsTest, StandardOutputAsRegularFile)
{
	const std::string data =
		std::string(100, 'd') + std::string(100000, '\0') + std::string(8192 * 3, '\0');
	file("z.kiv", fixture::kiv(data));
	struct Case {
		std::string what;
		std::string before; // the file's contents before kiv writes to it
		int flags;
		off_t offset; // where the descriptor stands when kiv starts
		std::string want;
	};
	const std::string old(300000, 'x');
	const std::vector<Case> cases = {
		{"appended", "header\n", O_APPEND, 0, "header\n" + data},
		{"at the end", "header\n", 0, 7, "header\n" + data},
		// Holes would leave the old bytes visible: everything must be written.
		{"over old contents", old, 0, 0, data + old.substr(data.size())},
		{"in the middle", old, 0, 1000,
		 old.substr(0, 1000) + data + old.substr(1000 + data.size())},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("out", c.before);
		const int fd = open(path("out").c_str(), O_WRONLY | O_CLOEXEC | c.flags);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(lseek(fd, c.offset, SEEK_SET), c.offset);
		proc::Options o = options({"-dc", "z.kiv"});
		o.stdout_fd = fd;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, c.flags & O_APPEND);
		close(fd);
		EXPECT_TRUE(testenv::read_file(path("out")) == c.want);
		EXPECT_EQ(testenv::read_file(path("out")).size(), c.want.size());
	}

	// The zeros a damaged file gave before its end stay in front of the next file's
	// output, as they do on a pipe.
	const std::string zeros = fixture::kiv(std::string(65536, '\0'));
	file("cut.kiv", fixture::truncated(zeros, zeros.size() - 20));
	file("t.kiv", fixture::kiv("tail"));
	const proc::Result piped = kiv({"-dc", "cut.kiv", "t.kiv"});
	ASSERT_TRUE(piped.exited(1));
	ASSERT_EQ(piped.out, std::string(65536, '\0') + "tail");
	file("out", "");
	const int fd = open(path("out").c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	proc::Options o = options({"-dc", "cut.kiv", "t.kiv"});
	o.stdout_fd = fd;
	const proc::Result r = proc::run(o);
	close(fd);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, piped.err);
	EXPECT_TRUE(testenv::read_file(path("out")) == piped.out);
	EXPECT_EQ(testenv::read_file(path("out")).size(), piped.out.size());
}

TEST_F(FaultsTest, ClosedStandardDescriptors)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	const std::string data = testenv::text_data(30000);
	struct Case {
		std::vector<int> closed;
		std::vector<std::string> args;
		int status;
		std::string err;
		bool makes_a_kiv;
	};
	const std::vector<Case> cases = {
		// Standard output is /dev/null opened for reading: writing to it fails.
		{{1}, {"-c", "a"}, 1, "kiv: (stdout): Write error: Bad file descriptor\n", false},
		{{1},
		 {"--help"},
		 1,
		 "kiv: Writing to standard output failed: Bad file descriptor\n",
		 false},
		// The destination must not become descriptor 1.
		{{1}, {"a"}, 0, "", true},
		{{0, 1, 2}, {"a"}, 0, "", true},
		// Standard input is /dev/null opened for writing: reading it fails.
		{{0}, {"-c"}, 1, "kiv: (stdin): Read error: Bad file descriptor\n", false},
		{{0}, {"a"}, 0, "", true},
		// A message that cannot be written turns the status into an error.
		{{2}, {"a"}, 0, "", true},
		{{2}, {"dir"}, 1, "", false},
	};
	for (const Case &c : cases) {
		std::string what;
		for (int fd : c.closed)
			what += std::to_string(fd) + " ";
		SCOPED_TRACE("closed " + what + c.args.back());
		file("a", data, 0640);
		unlink(path("a.kiv").c_str());
		proc::Options o = options(c.args);
		o.close_fds = c.closed;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(c.status)) << r.status << " " << r.signal;
		EXPECT_EQ(r.err, c.err);
		if (c.makes_a_kiv) {
			ASSERT_TRUE(testenv::exists(path("a.kiv")));
			EXPECT_FALSE(testenv::exists(path("a")));
			EXPECT_EQ(fixture::decode(testenv::read_file(path("a.kiv"))), data);
			EXPECT_EQ(testenv::stat_of(path("a.kiv")).st_mode & 07777, 0640u);
		} else {
			EXPECT_EQ(testenv::read_file(path("a")), data);
			EXPECT_FALSE(testenv::exists(path("a.kiv")));
		}
	}
}

TEST_F(FaultsTest, DestinationDirectoryNotWritable)
{
	// Root passes every permission check: the child becomes nobody.
	const uid_t nobody = 65534;
	ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
	file("ro/f", "some data\n");
	ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
	proc::Options o = options({"ro/f"});
	o.in_child = [] {
		if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
			_exit(125);
	};
	const proc::Result r = proc::run(o);
	if (r.exited(125))
		GTEST_SKIP() << "cannot become an ordinary user";
	EXPECT_TRUE(r.exited(1)) << r.status;
	EXPECT_EQ(r.err, "kiv: ro/f.kiv: Permission denied\n");
	EXPECT_EQ(testenv::read_file(path("ro/f")), "some data\n");
	EXPECT_FALSE(testenv::exists(path("ro/f.kiv")));
}

} // namespace
