// kiv's progress indicator: the summary line off a terminal, the automatic line on one,
// and the line written when SIGUSR1 or SIGALRM asks for it.

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::exists;
using testenv::read_file;

class Progress : public kivtest::KivTest
{
      protected:
	size_t size_of(const std::string &name) const
	{
		return static_cast<size_t>(testenv::stat_of(path(name)).st_size);
	}
};

// A size as the final and summary lines show it: bytes below 10000, else one decimal in
// the largest unit of 1024 that keeps it below 10000.
std::string nice(uint64_t v)
{
	char buf[64];
	if (v < 10000) {
		snprintf(buf, sizeof buf, "%u B", static_cast<unsigned>(v));
		return buf;
	}
	const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
	double d = static_cast<double>(v) / 1024.0;
	size_t u = 0;
	while (d > 9999.9 && u < 3) {
		d /= 1024.0;
		++u;
	}
	snprintf(buf, sizeof buf, "%.1f %s", d, units[u]);
	return buf;
}

// The sizes column of a final or summary line.
std::string sizes(uint64_t compressed, uint64_t uncompressed)
{
	const double ratio = uncompressed > 0 ? static_cast<double>(compressed) /
							static_cast<double>(uncompressed)
					      : 16.0;
	char buf[32];
	if (ratio > 9.999)
		snprintf(buf, sizeof buf, " > 9.999");
	else
		snprintf(buf, sizeof buf, " = %.3f", ratio);
	return nice(compressed) + " / " + nice(uncompressed) + buf;
}

// A whole progress line without its leading carriage return and its end.
std::string line(const std::string &percentage, const std::string &sizes_col,
		 const std::string &speed = "", const std::string &elapsed = "",
		 const std::string &remaining = "")
{
	char buf[256];
	snprintf(buf, sizeof buf, " %6s %35s   %9s %10s   %10s", percentage.c_str(),
		 sizes_col.c_str(), speed.c_str(), elapsed.c_str(), remaining.c_str());
	return buf;
}

// The five columns of a 79-column progress line, blanks trimmed; nullopt if the line does
// not have that layout.
std::optional<std::array<std::string, 5>> columns(const std::string &l)
{
	static const std::regex layout(
		" ([ -~]{6}) ([ -~]{35})   ([ -~]{9}) ([ -~]{10})   ([ -~]{10})");
	std::smatch m;
	if (!std::regex_match(l, m, layout))
		return std::nullopt;
	std::array<std::string, 5> cols;
	for (size_t i = 0; i < 5; ++i) {
		std::string c = m[i + 1];
		c.erase(0, c.find_first_not_of(' '));
		cols[i] = c;
	}
	return cols;
}

std::string regex_escape(const std::string &s)
{
	static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
	return std::regex_replace(s, special, R"(\$&)");
}

// Speed and elapsed time depend on the machine; they may follow the stable part of a
// summary line.
const std::string summary_tail = "(, [0-9.]+ [KMG]iB/s)?(, [0-9:]+)?\n";

// Off a terminal, -v gives one summary line per file, led by its name, with no
// percentage when the file succeeded and no name lines.
TEST_F(Progress, SummaryLineOffTerminal)
{
	file("z", std::string(1 << 20, '\0'));
	file("e", "");
	file("r", testenv::random_data(65536));
	file("p", "plain");
	ASSERT_TRUE(kiv({"-k", "z"}).exited(0));
	const size_t z_kiv = size_of("z.kiv");

	struct Case {
		std::vector<std::string> args;
		std::optional<std::string> in;
		std::vector<std::string> lines; // without the timing tail; empty: computed
	};
	const std::string z_line = sizes(z_kiv, 1 << 20);
	const std::vector<Case> cases = {
		{{"-tv", "z.kiv"}, std::nullopt, {"z.kiv: " + z_line}},
		{{"-dcv", "z.kiv"}, std::nullopt, {"z.kiv: " + z_line}},
		{{"-cv", "z"}, std::nullopt, {"z: " + z_line}},
		{{"-v"}, std::string(1 << 20, '\0'), {"(stdin): " + z_line}},
		// Nothing to divide by: shown as above the largest ratio.
		{{"-kv", "e"}, std::nullopt, {"e: 32 B / 0 B > 9.999"}},
		{{"-kv", "r"}, std::nullopt, {}},
		// Each file has its own counts, also after a copied one.
		{{"-dcfv", "p", "z.kiv"},
		 std::nullopt,
		 {"p: 5 B / 5 B = 1.000", "z.kiv: " + z_line}},
		{{"-dcfv", "z.kiv", "p"},
		 std::nullopt,
		 {"z.kiv: " + z_line, "p: 5 B / 5 B = 1.000"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.front() + " " + c.args.back());
		unlink(path("e.kiv").c_str());
		unlink(path("r.kiv").c_str());
		const proc::Result r = kiv(c.args, c.in);
		EXPECT_TRUE(r.exited(0)) << r.err;
		std::vector<std::string> want = c.lines;
		if (want.empty()) {
			const std::string name = c.args.back();
			want = {name + ": " + sizes(size_of(name + ".kiv"), size_of(name))};
		}
		std::string pattern;
		for (const std::string &l : want)
			pattern += regex_escape(l) + summary_tail;
		EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err;
	}
}

// A file that fails is summed up with how far it got, before its message (which completes
// the summary) and again at its end; one that fails before any output gets no line.
TEST_F(Progress, SummaryOfFailedFiles)
{
	const std::string packed = fixture::kiv(testenv::text_data(1 << 20));
	file("t.kiv", fixture::truncated(packed, packed.size() / 2));
	std::string r = kiv({"-dv", "t.kiv"}).err;
	const std::string head = "t.kiv: 99.9 %, " + nice(packed.size() / 2) + " / ";
	const std::regex summary(regex_escape(head) + "[0-9.]+ KiB = 0\\.[0-9]{3}" + summary_tail);
	const std::string message = "kiv: t.kiv: Unexpected end of input\n";
	const size_t msg = r.find(message);
	ASSERT_NE(msg, std::string::npos) << r;
	const std::string before = r.substr(0, msg);
	const std::string after = r.substr(msg + message.size());
	EXPECT_TRUE(std::regex_match(before, summary)) << r;
	EXPECT_TRUE(std::regex_match(after, summary)) << r;
	EXPECT_FALSE(exists(path("t")));

	// The first byte of LZMA1 data must be zero: decoding fails before any output.
	std::string lzma = fixture::lzma_alone(testenv::text_data(100000));
	lzma[13] = '\xff';
	file("x.lzma", lzma);
	for (bool pty : {false, true}) {
		SCOPED_TRACE(pty ? "terminal" : "pipe");
		proc::Options o = options({"-dv", "x.lzma"});
		o.pty_stderr = pty;
		const proc::Result res = proc::run(o);
		EXPECT_TRUE(res.exited(1));
		EXPECT_EQ(res.err,
			  pty ? "x.lzma (1/1)\r\nkiv: x.lzma: Compressed data is corrupt\r\n"
			      : "kiv: x.lzma: Compressed data is corrupt\n");
	}
}

// The summary or final line that a message completes first does not change the figures
// of the message, which the number texts of both would share: the memory line of a
// block beyond the limit, and what --salvage lost.
TEST_F(Progress, MessagesKeepTheirFiguresAfterALine)
{
	const std::string data = testenv::text_data(20000, 3);
	const std::string packed = fixture::kiv_mt(data, 5000);
	const std::vector<fixture::block_span> spans = fixture::blocks_of(packed);
	ASSERT_EQ(spans.size(), 4u);
	std::string damaged = packed;
	const size_t at = spans[2].offset + spans[2].header_size + 20;
	damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
	file("damaged.kiv", damaged);
	// The second block's header declares a dictionary of 4 GiB - 1.
	const std::string huge = fixture::with_lzma2_dict_byte(packed, spans[1].offset, 40);
	file("huge.kiv", huge);

	const std::string lost = "kiv: damaged.kiv: Lost 5000 bytes at uncompressed offset 10000 "
				 "(compressed offset " +
				 std::to_string(spans[2].offset) + ", " +
				 std::to_string(spans[2].total_size) +
				 " bytes): Compressed data is corrupt";
	const std::string memory = "kiv: 4097 MiB of memory is required. The limit is 64 MiB.";
	for (bool pty : {false, true}) {
		for (const char *threads : {"-T1", "-T4"}) {
			SCOPED_TRACE(std::string(pty ? "terminal " : "pipe ") + threads);
			proc::Options o = options({"-dcv", "--salvage", threads, "damaged.kiv"});
			o.pty_stderr = pty;
			proc::Result r = proc::run(o);
			EXPECT_TRUE(r.exited(1));
			EXPECT_NE(r.err.find(lost), std::string::npos) << r.err;

			o = options({"-dcv", "-M", "64MiB", threads, "huge.kiv"});
			o.pty_stderr = pty;
			r = proc::run(o);
			EXPECT_TRUE(r.exited(1));
			EXPECT_NE(r.err.find(memory), std::string::npos) << r.err;
		}
	}
}

// With -v on a terminal a short file shows no running line, only its final line: 100 %,
// the exact sizes, and empty time columns.
TEST_F(Progress, FinalLineOnTerminal)
{
	file("z", std::string(1 << 20, '\0'));
	file("e", "");
	ASSERT_TRUE(kiv({"-k", "z", "e"}).exited(0));
	const std::string z_final = "\r" + line("100 %", sizes(size_of("z.kiv"), 1 << 20)) + "\r\n";
	const std::string e_final = "\r" + line("100 %", sizes(size_of("e.kiv"), 0)) + "\r\n";
	struct Case {
		std::vector<std::string> args;
		std::optional<std::string> in;
		std::string err;
	};
	const std::vector<Case> cases = {
		{{"-cv", "z"}, std::nullopt, "z (1/1)\r\n" + z_final},
		{{"-tv", "z.kiv", "e.kiv"},
		 std::nullopt,
		 "z.kiv (1/2)\r\n" + z_final + "\r\ne.kiv (2/2)\r\n" + e_final},
		// The size of standard input is unknown, yet a finished file is complete.
		{{"-v"}, std::string(1 << 20, '\0'), z_final},
		{{"-c", "z"}, std::nullopt, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.front() + " " + c.args.back());
		proc::Options o = options(c.args);
		o.stdin_data = c.in;
		o.pty_stderr = true;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, c.err);
	}
}

// On a terminal the line is redrawn once a second while the input trickles in; a message
// first completes it, and the file's final line follows the message.
TEST_F(Progress, AutomaticLineAndMessage)
{
	const std::string packed = fixture::kiv(testenv::random_data(256 << 10));
	const std::string cut = packed.substr(0, 200 << 10);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	proc::Options o = options({"-dv"});
	o.stdin_fd = p[0];
	o.pty_stderr = true;
	std::thread feeder([&] {
		testenv::write_all(p[1], cut.substr(0, 64 << 10));
		testenv::wait_drained(p[1]);
		usleep(1500 * 1000);
		testenv::write_all(p[1], cut.substr(64 << 10, 64 << 10));
		testenv::wait_drained(p[1]);
		usleep(300 * 1000);
		testenv::write_all(p[1], cut.substr(128 << 10));
		close(p[1]);
	});
	const proc::Result r = proc::run(o);
	feeder.join();
	close(p[0]);
	EXPECT_TRUE(r.exited(1));

	const std::regex whole("(\r[^\r\n]{79}\r)+\r[^\r\n]{79}\r\n"
			       "kiv: \\(stdin\\): Unexpected end of input\r\n"
			       "\r[^\r\n]{79}\r\n");
	ASSERT_TRUE(std::regex_match(r.err, whole)) << r.err;

	const std::regex one("\r([^\r\n]{79})");
	std::vector<std::array<std::string, 5>> lines;
	for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), one);
	     it != std::sregex_iterator(); ++it) {
		const auto cols = columns((*it)[1]);
		ASSERT_TRUE(cols) << (*it)[1];
		lines.push_back(*cols);
	}
	ASSERT_GE(lines.size(), 3u);
	const std::regex running_sizes(
		"[0-9]+\\.[0-9] MiB / [0-9]+\\.[0-9] MiB [=>] [0-9]\\.[0-9]{3}");
	const std::regex final_sizes("[0-9.]+ KiB / [0-9.]+ KiB [=>] [0-9]\\.[0-9]{3}");
	for (size_t i = 0; i < lines.size(); ++i) {
		SCOPED_TRACE(i);
		const bool running = i + 2 < lines.size();
		// The size of standard input is unknown, so no share and no estimate.
		EXPECT_EQ(lines[i][0], "--- %");
		EXPECT_TRUE(std::regex_match(lines[i][1], running ? running_sizes : final_sizes))
			<< lines[i][1];
		EXPECT_EQ(lines[i][2], "");
		EXPECT_TRUE(std::regex_match(lines[i][3], std::regex("(0:0[0-9])?")))
			<< lines[i][3];
		EXPECT_EQ(lines[i][4], "");
	}
	// The line before the message and the one after it tell the same.
	EXPECT_EQ(lines[lines.size() - 2][1], lines.back()[1]);
}

// SIGUSR1 and SIGALRM from outside ask for one line at any verbosity, on a line of its
// own and after the file's name; the run goes on and succeeds.
TEST_F(Progress, LineOnRequest)
{
	const std::string data = testenv::random_data(256 << 10);
	const std::string packed = fixture::kiv(data);
	ASSERT_EQ(mkfifo(path("in.kiv").c_str(), 0644), 0);
	struct Case {
		std::string what;
		std::vector<std::string> args;
		int sig;
		bool named; // read from the FIFO in.kiv rather than standard input
		bool verbose;
	};
	const std::vector<Case> cases = {
		{"SIGUSR1", {"-dc", "in.kiv"}, SIGUSR1, true, false},
		{"SIGALRM with -qq", {"-dcqq", "in.kiv"}, SIGALRM, true, false},
		{"SIGUSR1 with -v", {"-dcv", "in.kiv"}, SIGUSR1, true, true},
		{"SIGUSR1 on standard input", {"-dc"}, SIGUSR1, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		proc::Options o = options(c.args);
		int p[2] = {-1, -1};
		if (!c.named) {
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			o.stdin_fd = p[0];
		}
		const int pid = proc::spawn(o, path("out"), path("err"));
		int fd = p[1];
		if (c.named) {
			// The FIFO opens once kiv opens it, and its handlers are in place by then.
			for (int i = 0; i < 60000 && fd < 0; ++i) {
				fd = open(path("in.kiv").c_str(),
					  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				if (fd < 0)
					usleep(500);
			}
			ASSERT_GE(fd, 0);
			ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
		}
		testenv::write_all(fd, packed.substr(0, 64 << 10));
		testenv::wait_drained(fd);
		ASSERT_EQ(kill(pid, c.sig), 0);
		testenv::write_all(fd, packed.substr(64 << 10));
		close(fd);
		if (p[0] >= 0)
			close(p[0]);
		const proc::Result r = proc::wait(pid);
		EXPECT_TRUE(r.exited(0)) << r.signal;
		EXPECT_EQ(read_file(path("out")), data);

		std::string err = read_file(path("err"));
		if (c.named) {
			ASSERT_EQ(err.rfind("in.kiv (1/1)\n", 0), 0u) << err;
			err.erase(0, 13);
		}
		ASSERT_TRUE(err.size() >= 82 && err[0] == '\r' && err.substr(80, 2) == "\r\n")
			<< err;
		const auto cols = columns(err.substr(1, 79));
		ASSERT_TRUE(cols) << err;
		EXPECT_EQ((*cols)[0], "--- %");
		EXPECT_TRUE(std::regex_match(
			(*cols)[1],
			std::regex(
				"[0-9]+\\.[0-9] MiB / [0-9]+\\.[0-9] MiB [=>] [0-9]\\.[0-9]{3}")))
			<< (*cols)[1];
		EXPECT_EQ((*cols)[2], "");
		EXPECT_EQ((*cols)[4], "");
		err.erase(0, 82);
		if (c.verbose) {
			const std::string summary = "in.kiv: " + sizes(packed.size(), data.size());
			EXPECT_TRUE(std::regex_match(
				err, std::regex(regex_escape(summary) + summary_tail)))
				<< err;
		} else {
			EXPECT_EQ(err, "");
		}
	}
}

// How far the stopped child pid has read the file path, from the offset of its descriptor
// in /proc; the file's largest size if it has none open.
off_t read_offset(int pid, const std::string &path)
{
	const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	for (const auto &e : std::filesystem::directory_iterator(fds)) {
		std::error_code ec;
		if (std::filesystem::read_symlink(e.path(), ec) != path)
			continue;
		const std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" +
						   e.path().filename().string());
		return static_cast<off_t>(std::stoll(info.substr(info.find(':') + 1)));
	}
	return std::numeric_limits<off_t>::max();
}

// A child that the test stops gets a process group of its own: in the group of a test
// process that is itself orphaned (as under a test runner that starts each test in a new
// session), the kernel would hang up a stopped member when another member exits.
proc::Options stoppable(proc::Options o)
{
	o.in_child = [] { setpgid(0, 0); };
	return o;
}

// After more than eight seconds on a file of known size every column is filled: the share
// of the input, the sizes, the speed, the elapsed time and the estimate of what remains.
TEST_F(Progress, AllColumnsOfALongRun)
{
	const size_t size = 12 << 20;
	file("big", testenv::random_data(size));
	const int pid = proc::spawn(stoppable(options({"-c0", "big"})), path("out"), path("err"));
	// Stopped once past the first MiB: the wall clock runs on, the input does not.
	bool stopped = false;
	for (int i = 0; i < 600000 && !stopped; ++i) {
		struct stat st;
		if (stat(path("out").c_str(), &st) == 0 && st.st_size >= (1 << 20))
			stopped = kill(pid, SIGSTOP) == 0;
		else
			usleep(100);
	}
	ASSERT_TRUE(stopped);
	ASSERT_EQ(kill(pid, SIGUSR1), 0);
	usleep(8500 * 1000);
	ASSERT_EQ(kill(pid, SIGCONT), 0);
	const proc::Result r = proc::wait(pid);
	EXPECT_TRUE(r.exited(0)) << r.signal;
	EXPECT_GT(size_of("out"), size);

	std::string err = read_file(path("err"));
	if (err.empty())
		GTEST_SKIP() << "kiv had finished before it was stopped";
	ASSERT_EQ(err.rfind("big (1/1)\n\r", 0), 0u) << err;
	ASSERT_EQ(err.size(), 10u + 82u) << err;
	ASSERT_EQ(err.substr(err.size() - 2), "\r\n");
	const auto cols = columns(err.substr(11, 79));
	ASSERT_TRUE(cols) << err;

	std::smatch m;
	ASSERT_TRUE(std::regex_match((*cols)[1], m,
				     std::regex("([0-9]+\\.[0-9]) MiB / ([0-9]+\\.[0-9]) MiB "
						"[=>] [0-9]\\.[0-9]{3}")))
		<< (*cols)[1];
	const double in_mib = std::stod(m[2]);
	EXPECT_GE(in_mib, 0.5);
	// The share is taken with 99.9 for the whole, so that it never reads 100.
	const double expected_pct = in_mib / 12.0 * 99.9;
	ASSERT_TRUE(std::regex_match((*cols)[0], m, std::regex("([0-9]+\\.[0-9]) %")))
		<< (*cols)[0];
	EXPECT_NEAR(std::stod(m[1]), expected_pct, 0.5);

	EXPECT_TRUE(std::regex_match((*cols)[2], std::regex("[0-9]+(\\.[0-9])? [KMG]iB/s")))
		<< (*cols)[2];
	ASSERT_TRUE(std::regex_match((*cols)[3], m, std::regex("([0-9]+):([0-5][0-9])")))
		<< (*cols)[3];
	EXPECT_GE(std::stoi(m[1]) * 60 + std::stoi(m[2]), 8);
	EXPECT_TRUE(std::regex_match(
		(*cols)[4], std::regex("[0-9]+ (s|min [0-9]+ s|min|h [0-9]+ min|h|d [0-9]+ "
				       "h|d)")))
		<< (*cols)[4];
}

} // namespace

// A file that grows while it is read has more input than its size promised: its share is
// then unknown rather than above 100.
TEST_F(Progress, InputBeyondTheAnnouncedSize)
{
	auto wait_out = [&](off_t size) {
		for (int i = 0; i < 600000; ++i) {
			struct stat st;
			if (stat(path("out").c_str(), &st) == 0 && st.st_size >= size)
				return true;
			usleep(100);
		}
		return false;
	};
	// kiv is to be stopped before it has read to the end, and asked for its line before
	// it has read what was added. On a busy machine it may be too quick for either: such
	// a try tells nothing and is made again.
	std::string err;
	for (int attempt = 0; attempt < 10 && err.empty(); ++attempt) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		file("g", testenv::random_data(1 << 20, 1));
		const int pid =
			proc::spawn(stoppable(options({"-c0", "g"})), path("out"), path("err"));
		ASSERT_TRUE(wait_out(64 << 10));
		const bool early = kivtest::stop(pid) && read_offset(pid, path("g")) < (1 << 20);
		if (early) {
			const std::string more = testenv::random_data(3 << 20, 2);
			const int fd = open(path("g").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
			ASSERT_GE(fd, 0);
			testenv::write_all(fd, more);
			close(fd);
		}
		kill(pid, SIGCONT);
		if (early) {
			ASSERT_TRUE(wait_out((3 << 20) / 2));
			ASSERT_EQ(kill(pid, SIGUSR1), 0);
		}
		const proc::Result r = proc::wait(pid);
		EXPECT_TRUE(r.exited(0)) << r.signal;
		if (early)
			err = read_file(path("err"));
	}
	ASSERT_EQ(err.rfind("g (1/1)\n\r", 0), 0u) << err;
	ASSERT_EQ(err.size(), 8u + 82u) << err;
	const auto cols = columns(err.substr(9, 79));
	ASSERT_TRUE(cols) << err;
	EXPECT_EQ((*cols)[0], "--- %");
	EXPECT_EQ((*cols)[4], "");
}
