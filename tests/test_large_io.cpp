// The file layer gathers the coder's 8192-byte buffers into large writes and reads its
// source ahead: none of that may show but in the speed. What was decoded is out before
// each message about the file, a write error inside a gathered write is reported once,
// a signal leaves the reader with what was decoded, holes lie where they always did,
// and standard input keeps what kiv does not use.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr size_t unit = 8192; // the coder's buffer

// A /proc file of pid, or empty when it cannot be read (the process is gone).
std::string proc_file(int pid, const std::string &name)
{
	const int fd =
		open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

// Whether pid waits in write(fd, ...), from its /proc syscall line.
bool writing_to(int pid, int fd)
{
	std::istringstream line(proc_file(pid, "syscall"));
	std::string nr, arg;
	line >> nr >> arg;
	return nr == std::to_string(SYS_write) && arg == "0x" + std::to_string(fd);
}

// Whether a stopped pid was in user space or in a read, not writing.
bool stopped_outside_write(int pid)
{
	std::istringstream line(proc_file(pid, "syscall"));
	std::string nr;
	line >> nr;
	return nr == "-1" || nr == std::to_string(SYS_read);
}

// The bytes pid has written so far, from its /proc io counters.
size_t written_by(int pid)
{
	std::istringstream io(proc_file(pid, "io"));
	std::string key;
	size_t value = 0;
	while (io >> key >> value)
		if (key == "wchar:")
			return value;
	return 0;
}

void set_nonblocking(int fd, bool on)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Fills the pipe whose write end is fd until it takes nothing more. Returns the count.
size_t fill_pipe(int fd)
{
	set_nonblocking(fd, true);
	const std::string chunk(4096, '#');
	size_t filled = 0;
	for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;)
		filled += static_cast<size_t>(n);
	set_nonblocking(fd, false);
	return filled;
}

// Appends what can be read from fd now (non-blocking); false at its end.
bool drain(int fd, std::string &to)
{
	char buf[65536];
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			to.append(buf, static_cast<size_t>(n));
		else
			return n < 0 && (errno == EAGAIN || errno == EINTR);
	}
}

// What the coder hands over from the first chunks of a .kiv stream when it gets them
// 8192 bytes at a time: the full output buffers of the decoding so far.
size_t full_buffers_from(std::string_view input)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED), LZMA_OK);
	std::vector<uint8_t> out(unit);
	size_t handed = 0;
	strm.next_out = out.data();
	strm.avail_out = unit;
	for (size_t pos = 0; pos + unit <= input.size(); pos += unit) {
		strm.next_in = reinterpret_cast<const uint8_t *>(input.data()) + pos;
		strm.avail_in = unit;
		while (strm.avail_in > 0) {
			EXPECT_EQ(lzma_code(&strm, LZMA_RUN), LZMA_OK);
			if (strm.avail_out == 0) {
				handed += unit;
				strm.next_out = out.data();
				strm.avail_out = unit;
			}
		}
	}
	lzma_end(&strm);
	return handed;
}

// The map of a file's data: the offsets where data starts and where the hole after it
// starts, in turn.
std::vector<off_t> data_map(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	std::vector<off_t> map;
	for (off_t pos = 0;;) {
		const off_t data = lseek(fd, pos, SEEK_DATA);
		if (data < 0)
			break;
		const off_t hole = lseek(fd, data, SEEK_HOLE);
		map.insert(map.end(), {data, hole});
		pos = hole;
	}
	close(fd);
	return map;
}

class LargeIo : public kivtest::KivTest
{
      protected:
	void SetUp() override
	{
		KivTest::SetUp();
		if (proc_file(getpid(), "syscall").empty())
			GTEST_SKIP() << "no /proc/PID/syscall to see where kiv waits";
	}

	// One run whose first line on standard error waits: that pipe is full when kiv
	// starts. What was in the destination while kiv waited, then everything.
	struct Gated {
		std::string at_message; // the destination as it stood then
		std::string out;        // standard output, to its end (a pipe only)
		std::string err;        // standard error, without the filling
		proc::Result r;
	};

	// Runs kiv with args. Standard output is a pipe read here, or the file stdout_path
	// when that is given; dest_path is the destination to look at (standard output's
	// when empty).
	Gated run_gated(const std::vector<std::string> &args, const std::string &stdout_path = "",
			const std::string &dest_path = "")
	{
		Gated g;
		proc::Options o = options(args);
		int err[2], out[2] = {-1, -1};
		EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
		const size_t filling = fill_pipe(err[1]);
		o.stderr_fd = err[1];
		int out_file = -1;
		if (stdout_path.empty()) {
			EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
			o.stdout_fd = out[1];
		} else {
			out_file = open(stdout_path.c_str(),
					O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			o.stdout_fd = out_file;
		}
		const int pid = proc::spawn(o, path("spawn.out"), path("spawn.err"));
		close(err[1]);
		if (out[1] >= 0)
			close(out[1]);
		if (out_file >= 0)
			close(out_file);
		if (out[0] >= 0)
			set_nonblocking(out[0], true);

		const auto deadline = Clock::now() + std::chrono::seconds(60);
		while (!writing_to(pid, STDERR_FILENO) && Clock::now() < deadline) {
			if (out[0] >= 0)
				drain(out[0], g.out);
			siginfo_t info{};
			waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
			if (info.si_pid == pid)
				break; // ended without a message
			usleep(200);
		}
		EXPECT_TRUE(writing_to(pid, STDERR_FILENO)) << "kiv wrote no message";
		if (out[0] >= 0)
			drain(out[0], g.out);
		if (!dest_path.empty())
			g.at_message = testenv::read_file(dest_path);
		else if (!stdout_path.empty())
			g.at_message = testenv::read_file(stdout_path);
		else
			g.at_message = g.out;

		// Now let it go on to its end.
		std::string err_all;
		set_nonblocking(err[0], true);
		for (bool out_open = out[0] >= 0, err_open = true; out_open || err_open;) {
			std::vector<pollfd> fds;
			if (out_open)
				fds.push_back({out[0], POLLIN, 0});
			if (err_open)
				fds.push_back({err[0], POLLIN, 0});
			poll(fds.data(), fds.size(), 1000);
			if (out_open)
				out_open = drain(out[0], g.out);
			if (err_open)
				err_open = drain(err[0], err_all);
		}
		close(err[0]);
		if (out[0] >= 0)
			close(out[0]);
		g.r = proc::wait(pid);
		g.err = err_all.substr(std::min(filling, err_all.size()));
		if (!stdout_path.empty())
			g.out = testenv::read_file(stdout_path);
		return g;
	}
};

// Damage, a memory limit, data behind the end and a warning, each after more than one
// gathered write: to a pipe, to standard output as a file and to a file of kiv's own,
// the destination holds all that was decoded before the message when the message comes.
TEST_F(LargeIo, OutputIsOutBeforeEachMessage)
{
	const std::string first = testenv::text_data(700000, 1);
	const std::string second = testenv::text_data(300000, 2);
	const std::string whole = fixture::kiv(first + second);
	std::string corrupt = whole;
	corrupt[corrupt.size() * 3 / 4] ^= 0x55;

	struct Case {
		std::string what;
		std::string packed;
		std::vector<std::string> options;
		std::string err; // after "kiv: f.kiv: "
		int status;
		std::string out = {};  // all of standard output, if known
		size_t at_message = 0; // what of it is out at the message; 0: all of it
	};
	const std::vector<Case> cases = {
		{"truncated",
		 fixture::truncated(whole, whole.size() * 6 / 10),
		 {},
		 "Unexpected end of input\n",
		 1},
		{"corrupt", corrupt, {}, "Compressed data is corrupt\n", 1},
		{"data behind the end",
		 fixture::lzma_alone(first + second) + "garbage",
		 {},
		 "Compressed data is corrupt\n",
		 1,
		 first + second},
		{"memory limit in the second stream",
		 fixture::kiv(first, LZMA_CHECK_CRC64, 1) +
			 fixture::kiv(second, LZMA_CHECK_CRC64, 6),
		 {"--memlimit-decompress=5MiB"},
		 "Memory usage limit reached\nkiv: 9 MiB of memory is required. The limit is 5 "
		 "MiB.\n",
		 1,
		 first},
		// Coding goes on: only whole buffers of the first stream are out at the warning.
		{"unsupported check in the second stream",
		 fixture::kiv(first, LZMA_CHECK_CRC32) +
			 fixture::with_check_id(fixture::kiv(second, LZMA_CHECK_CRC32), 2),
		 {},
		 "Unsupported type of integrity check; not verifying file integrity\n",
		 2,
		 first + second,
		 first.size() / unit * unit},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("f.kiv", c.packed);
		const std::string err = "kiv: f.kiv: " + c.err;

		std::vector<std::string> args = c.options;
		args.insert(args.end(), {"-dc", "f.kiv"});
		const Gated piped = run_gated(args);
		EXPECT_TRUE(piped.r.exited(c.status)) << piped.r.signal;
		EXPECT_EQ(piped.err, err);
		if (!c.out.empty()) {
			EXPECT_TRUE(piped.out == c.out) << piped.out.size();
		}
		const size_t expected = c.at_message != 0 ? c.at_message : piped.out.size();
		// Later than two writes to a file, which gathers more than a pipe.
		ASSERT_GT(expected, 2 * (256u << 10)) << "the message must come late";
		EXPECT_EQ(piped.at_message.size(), expected);
		EXPECT_TRUE(piped.at_message == piped.out.substr(0, expected));

		const Gated to_file = run_gated(args, path("out"));
		EXPECT_TRUE(to_file.r.exited(c.status));
		EXPECT_EQ(to_file.err, err);
		EXPECT_TRUE(to_file.out == piped.out) << to_file.out.size();
		EXPECT_TRUE(to_file.at_message == piped.at_message) << to_file.at_message.size();

		args = c.options;
		args.insert(args.end(), {"-dk", "f.kiv"});
		const Gated own = run_gated(args, "", path("f"));
		EXPECT_TRUE(own.r.exited(c.status));
		EXPECT_EQ(own.err, err);
		EXPECT_TRUE(own.at_message == piped.at_message) << own.at_message.size();
		EXPECT_EQ(testenv::exists(path("f")), c.status == 2);
		unlink(path("f").c_str());
	}
}

// A file size limit that falls inside a gathered write: the write is cut short, the rest
// fails with EFBIG, reported once; the file is removed, and standard output as a file
// keeps exactly what fitted. A full device fails the first write.
TEST_F(LargeIo, WriteErrorInsideAGatheredWrite)
{
	const std::string data = testenv::text_data(1 << 20);
	const std::string noise = testenv::random_data(1 << 20);
	file("f.kiv", fixture::kiv(data));
	file("g", noise);
	constexpr rlim_t limit = 100000;
	struct Case {
		std::vector<std::string> args;
		std::string err;
		std::string removed; // the destination kiv made, gone afterwards
		std::string source;  // what standard output got the start of
	};
	const std::vector<Case> cases = {
		{{"-dk", "f.kiv"}, "kiv: f: Write error: File too large\n", "f", ""},
		{{"-0", "-k", "g"}, "kiv: g.kiv: Write error: File too large\n", "g.kiv", ""},
		{{"-dc", "f.kiv"}, "kiv: (stdout): Write error: File too large\n", "", data},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		proc::Options o = options(c.args);
		int out = -1;
		if (!c.source.empty()) {
			out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
				   0644);
			o.stdout_fd = out;
		}
		o.in_child = [] {
			signal(SIGXFSZ, SIG_IGN);
			const struct rlimit rl = {limit, limit};
			setrlimit(RLIMIT_FSIZE, &rl);
		};
		const proc::Result r = proc::run(o);
		if (out >= 0)
			close(out);
		EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal;
		EXPECT_EQ(r.err, c.err);
		if (!c.removed.empty()) {
			EXPECT_FALSE(testenv::exists(path(c.removed)));
		}
		if (!c.source.empty()) {
			EXPECT_TRUE(testenv::read_file(path("out")) == c.source.substr(0, limit));
		}
	}

	const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (full < 0)
		GTEST_SKIP() << "no /dev/full";
	proc::Options o = options({"-dc", "f.kiv"});
	o.stdout_fd = full;
	const proc::Result r = proc::run(o);
	close(full);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: (stdout): Write error: No space left on device\n");
}

// Standard input on a pipe that the test feeds: what kiv decoded from the input so far
// reaches the pipe it writes to while it waits for more (whoever sends the input may be
// waiting for that output), in whole buffers as ever. SIGINT then ends kiv, and the
// reader has all of it.
TEST_F(LargeIo, OutputReachesTheReaderWhileInputWaits)
{
	const std::string data = testenv::text_data(4 << 20);
	const std::string packed = fixture::kiv(data);
	const std::string sent = packed.substr(0, 30 * unit);
	const size_t expected = full_buffers_from(sent);
	ASSERT_GT(expected % (64u << 10), 0u) << "the last gathered write must be partial";

	int in[2], out[2];
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	proc::Options o = options({"-dc"});
	o.stdin_fd = in[0];
	o.stdout_fd = out[1];
	const int pid = proc::spawn(o, path("spawn.out"), path("err"));
	close(in[0]);
	close(out[1]);
	set_nonblocking(out[0], true);
	// Fed while the output is read: it does not fit into the pipes.
	std::thread feeder([&] { testenv::write_all(in[1], sent); });

	std::string got;
	const auto deadline = Clock::now() + std::chrono::seconds(30);
	while (got.size() < expected && Clock::now() < deadline) {
		drain(out[0], got);
		usleep(500);
	}
	feeder.join();
	EXPECT_EQ(got.size(), expected) << "kiv kept decoded output while it waited";
	usleep(50000);
	drain(out[0], got);
	EXPECT_EQ(got.size(), expected);
	ASSERT_EQ(kill(pid, SIGINT), 0);
	set_nonblocking(out[0], false);
	while (drain(out[0], got)) {
	}
	close(out[0]);
	close(in[1]);
	const proc::Result r = proc::wait(pid);
	EXPECT_EQ(r.signal, SIGINT) << r.status;
	EXPECT_EQ(testenv::read_file(path("err")), "");
	EXPECT_EQ(got.size(), expected);
	EXPECT_TRUE(got == data.substr(0, got.size()));
}

// SIGINT while kiv decodes, not writing, with output gathered for the next write: before
// it dies by the signal, kiv writes what it had gathered, so the reader gets more than
// had been written when the signal came, in whole buffers. (The signal falls where it
// falls: in some of the tries the gathered output may have been just written.)
TEST_F(LargeIo, InterruptWritesWhatWasGathered)
{
	const std::string data = testenv::text_data(16 << 20);
	file("big.kiv", fixture::kiv(data));
	int caught = 0;
	int beyond_a_write = 0;
	// On a busy machine kiv may finish before it is caught outside a write: such a try
	// tells nothing and is made again.
	for (int attempt = 0; attempt < 64 && caught < 8; ++attempt) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		int out[2];
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		proc::Options o = options({"-dc", "big.kiv"});
		o.stdout_fd = out[1];
		const int pid = proc::spawn(o, path("spawn.out"), path("err"));
		close(out[1]);
		set_nonblocking(out[0], true);

		// Stopped after the first MiB, where it is not writing.
		std::string got;
		size_t written = 0;
		bool stopped = false;
		bool ended = false;
		const auto deadline = Clock::now() + std::chrono::seconds(30);
		while (!stopped && !ended && Clock::now() < deadline) {
			drain(out[0], got);
			if (got.size() < (1u << 20)) {
				usleep(100);
				continue;
			}
			kill(pid, SIGSTOP);
			siginfo_t info;
			waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
			ended = info.si_code != CLD_STOPPED;
			stopped = !ended && stopped_outside_write(pid);
			if (stopped) {
				written = written_by(pid);
				kill(pid, SIGINT);
			}
			kill(pid, SIGCONT);
		}
		set_nonblocking(out[0], false);
		while (drain(out[0], got)) {
		}
		close(out[0]);
		const proc::Result r = proc::wait(pid);
		if (!stopped) {
			ASSERT_TRUE(ended) << "kiv was never caught outside a write";
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(got == data);
			continue;
		}
		++caught;
		EXPECT_EQ(r.signal, SIGINT) << r.status;
		EXPECT_EQ(testenv::read_file(path("err")), "");
		EXPECT_GE(got.size(), written);
		EXPECT_EQ(got.size() % unit, 0u);
		EXPECT_TRUE(got == data.substr(0, got.size()));
		if ((got.size() - written) % (64u << 10) != 0)
			++beyond_a_write;
	}
	EXPECT_EQ(caught, 8) << "kiv ended before it was caught outside a write, every time";
	EXPECT_GT(beyond_a_write, 0) << "what was gathered never reached the reader";
}

// A reader that takes nothing: kiv waits in a write, and one SIGINT ends it; the pipe
// holds no more than it took.
// So too with files coded side by side, whose output the main thread writes: also the
// output of the files after the first stays unwritten.
TEST_F(LargeIo, InterruptWithAStalledReader)
{
	file("big.kiv", fixture::kiv(testenv::text_data(4 << 20)));
	file("big2.kiv", fixture::kiv(testenv::text_data(4 << 20, 2)));
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-dc", "big.kiv"},
	      std::vector<std::string>{"-T2", "-dc", "big.kiv", "big2.kiv"}}) {
		SCOPED_TRACE(args.front());
		int out[2];
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		const size_t capacity = static_cast<size_t>(fcntl(out[0], F_GETPIPE_SZ));
		proc::Options o = options(args);
		o.stdout_fd = out[1];
		const int pid = proc::spawn(o, path("spawn.out"), path("err"));
		close(out[1]);
		const auto deadline = Clock::now() + std::chrono::seconds(30);
		while (!writing_to(pid, STDOUT_FILENO) && Clock::now() < deadline)
			usleep(500);
		ASSERT_TRUE(writing_to(pid, STDOUT_FILENO));
		ASSERT_EQ(kill(pid, SIGINT), 0);
		const proc::Result r = proc::wait(pid, 10);
		EXPECT_EQ(r.signal, SIGINT) << r.status;
		std::string got;
		set_nonblocking(out[0], true);
		drain(out[0], got);
		close(out[0]);
		EXPECT_LE(got.size(), capacity);
		EXPECT_TRUE(got == testenv::text_data(4 << 20).substr(0, got.size()));
	}
}

// Holes where whole zero buffers lie at multiples of 8192, as kiv always made them: the
// map of data and holes equals that of a file written buffer by buffer, to a file of
// kiv's own and to standard output, with and without threads.
TEST_F(LargeIo, HolesLieWhereTheyAlwaysDid)
{
	const auto zeros = [](size_t n) { return std::string(n, '\0'); };
	const std::string mixed =
		testenv::text_data(100000) + zeros(300000) + testenv::text_data(unit, 2) +
		zeros(3 * unit) + testenv::text_data(5000, 3) + zeros(1 << 20) + "x" +
		zeros(200000) + testenv::text_data(70000, 4) + zeros(10 * unit + 100);
	const std::string ending_in_a_hole = testenv::text_data(200000) + zeros(56 * unit);

	for (const std::string &data : {mixed, ending_in_a_hole}) {
		SCOPED_TRACE(data.size());
		// Buffer by buffer: zero buffers skipped, the last byte written when the file
		// ends in a hole.
		const int ref =
			open(path("ref").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(ref, 0);
		bool in_hole = false;
		for (size_t pos = 0; pos < data.size(); pos += unit) {
			const size_t n = std::min(unit, data.size() - pos);
			in_hole =
				n == unit && std::all_of(data.begin() + pos, data.begin() + pos + n,
							 [](char ch) { return ch == 0; });
			if (!in_hole) {
				ASSERT_EQ(
					pwrite(ref, data.data() + pos, n, static_cast<off_t>(pos)),
					static_cast<ssize_t>(n));
			}
		}
		if (in_hole) {
			ASSERT_EQ(pwrite(ref, "", 1, static_cast<off_t>(data.size()) - 1), 1);
		}
		close(ref);
		const std::vector<off_t> want = data_map(path("ref"));
		if (want.size() <= 2)
			GTEST_SKIP() << "the file system of " << dir() << " does not keep holes";

		for (const std::string &packed :
		     {fixture::kiv(data), fixture::kiv_mt(data, 256 << 10)}) {
			file("z.kiv", packed);
			unlink(path("z").c_str());
			proc::Result r = kiv({"-T4", "-dk", "z.kiv"});
			ASSERT_TRUE(r.exited(0)) << r.err;
			EXPECT_TRUE(testenv::read_file(path("z")) == data);
			EXPECT_EQ(data_map(path("z")), want);

			const int out = open(path("out").c_str(),
					     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			proc::Options o = options({"-dc", "z.kiv"});
			o.stdout_fd = out;
			r = proc::run(o);
			close(out);
			ASSERT_TRUE(r.exited(0)) << r.err;
			EXPECT_TRUE(testenv::read_file(path("out")) == data);
			EXPECT_EQ(data_map(path("out")), want);
		}
	}
}

// Where reading 8192 bytes at a time leaves standard input when a .lzma stream ends in
// input, with one byte more read to look behind a stream that ends a buffer.
off_t consumed_by_stream(std::string_view input)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_alone_decoder(&strm, UINT64_MAX), LZMA_OK);
	std::vector<uint8_t> out(1 << 20);
	size_t pos = 0;
	for (lzma_ret ret = LZMA_OK; ret == LZMA_OK;) {
		if (strm.avail_in == 0) {
			const size_t n = std::min(unit, input.size() - pos);
			strm.next_in = reinterpret_cast<const uint8_t *>(input.data()) + pos;
			strm.avail_in = n;
			pos += n;
		}
		strm.next_out = out.data();
		strm.avail_out = out.size();
		ret = lzma_code(&strm, LZMA_RUN);
		if (ret == LZMA_STREAM_END && strm.avail_in == 0)
			++pos;
	}
	lzma_end(&strm);
	return static_cast<off_t>(pos);
}

// Standard input as a regular file: kiv leaves its offset where reading 8192 bytes at a
// time takes it, so that what comes after stays for the next reader of the descriptor.
TEST_F(LargeIo, StandardInputKeepsWhatIsNotUsed)
{
	const std::string data = testenv::text_data(100000);
	const std::string behind = fixture::lzma_alone(data) + data;
	struct Case {
		std::string what;
		std::string input;
		std::vector<std::string> args;
		off_t offset;
	};
	const std::vector<Case> cases = {
		// Only the first buffer is needed to see that.
		{"not compressed", data, {"-t"}, unit},
		{"data behind the end", behind, {"-dc"}, consumed_by_stream(behind)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("in", c.input);
		const int in = open(path("in").c_str(), O_RDONLY | O_CLOEXEC);
		proc::Options o = options(c.args);
		o.stdin_fd = in;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1)) << r.err;
		EXPECT_EQ(lseek(in, 0, SEEK_CUR), c.offset);
		close(in);
	}
}

} // namespace
