// Several files coded at once (-T with more than one file): the same bytes, messages,
// exit status and files left as one by one, for every thread count; memory limits that
// keep files waiting; a signal and a write error with files in flight.

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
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

namespace fs = std::filesystem;
using testenv::exists;
using testenv::read_file;

constexpr uid_t nobody = 65534;

// Exits 125 if the child cannot become nobody.
void become_nobody()
{
	if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
		_exit(125);
}

// What a directory holds, by path below it: "dir MODE", "fifo", "link TARGET",
// "file MODE SIZE HASH" (of the contents, which are too long to show).
using tree = std::map<std::string, std::string>;

tree snapshot(const std::string &top)
{
	tree t;
	for (auto it = fs::recursive_directory_iterator(top);
	     it != fs::recursive_directory_iterator(); ++it) {
		const fs::path &p = it->path();
		const std::string rel = p.lexically_relative(top).string();
		struct stat st;
		lstat(p.c_str(), &st);
		const std::string mode = std::to_string(st.st_mode & 07777);
		if (S_ISLNK(st.st_mode))
			t[rel] = "link " + fs::read_symlink(p).string();
		else if (S_ISDIR(st.st_mode))
			t[rel] = "dir " + mode;
		else if (S_ISFIFO(st.st_mode))
			t[rel] = "fifo";
		else if ((st.st_mode & 0400) == 0)
			t[rel] = "file " + mode + " (unreadable)";
		else {
			const std::string data = testenv::read_file(p);
			t[rel] = "file " + mode + " " + std::to_string(data.size()) + " " +
				 std::to_string(std::hash<std::string>{}(data));
		}
	}
	return t;
}

// One compression of a file alone (no threads), for the fixtures.
std::string kiv_of(const std::string &data)
{
	return fixture::kiv(data, LZMA_CHECK_CRC64, 1);
}

class Multifile : public kivtest::KivTest
{
      protected:
	// The inputs of the mixed runs in the directory root: small and large files, .kiv,
	// .lzma and plain, a damaged file, a link, a compressed suffix, a destination that is
	// there already, a FIFO, and a file that cannot be read.
	void make_inputs(const std::string &root)
	{
		const std::string text = testenv::text_data(20000, 3);
		const std::string large = testenv::text_data(1 << 20, 4); // four blocks of 256 KiB
		const std::vector<std::pair<std::string, std::string>> files = {
			{"t/a.txt", text},
			{"t/b.txt", testenv::text_data(5000, 5)},
			{"t/big.bin", large},
			{"t/sub/c.txt", "c\n"},
			{"t/sub/d.txt.kiv", kiv_of(text)},
			{"t/big.bin.kiv", fixture::kiv_mt(large, 1 << 18)},
			{"t/e.lzma", fixture::lzma_alone(text)},
			{"t/bad.kiv", fixture::truncated(kiv_of(text), 500)},
			{"t/x.txt", "x\n"},
			{"t/x.txt.kiv", kiv_of("the old x\n")},
			{"t/plain", "not compressed\n"},
			{"t/locked.kiv", kiv_of("locked\n")},
			{"t/z.txt", testenv::random_data(30000, 6)},
		};
		for (const auto &[name, data] : files) {
			fs::create_directories(fs::path(root + "/" + name).parent_path());
			testenv::write_file(root + "/" + name, data);
		}
		ASSERT_EQ(symlink("a.txt", (root + "/t/link").c_str()), 0);
		ASSERT_EQ(mkfifo((root + "/t/fifo").c_str(), 0644), 0);
		if (geteuid() == 0) {
			ASSERT_EQ(lchown(root.c_str(), nobody, nobody), 0);
			for (const auto &e : fs::recursive_directory_iterator(root))
				ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
		}
		ASSERT_EQ(chmod((root + "/t/locked.kiv").c_str(), 0), 0);
	}

	struct outcome {
		int status;
		int signal;
		std::string out;
		std::string err;
		tree files;
	};

	// Runs kiv with args in a fresh copy of the inputs (as an ordinary user when running
	// as root, so that the unreadable file is one).
	outcome run_mixed(const std::string &name, const std::vector<std::string> &args)
	{
		const std::string root = path(name);
		fs::create_directories(root);
		make_inputs(root);
		proc::Options o = options(args);
		o.cwd = root;
		if (geteuid() == 0)
			o.in_child = become_nobody;
		const proc::Result r = proc::run(o);
		chmod((root + "/t/locked.kiv").c_str(), 0644);
		return {r.status, r.signal, r.out, r.err, snapshot(root)};
	}
};

// The names of the mixed operand list, in an order that puts small files behind large ones
// and errors between them.
const std::vector<std::string> operands = {
	"t/big.bin",       "t/b.txt", "t/link",       "t/missing",     "t/x.txt",
	"t/sub/d.txt.kiv", "t/fifo",  "t/a.txt",      "t/big.bin.kiv", "t/e.lzma",
	"t/bad.kiv",       "t/plain", "t/locked.kiv", "t/z.txt",       "t/sub/c.txt",
};

TEST_F(Multifile, EveryThreadCountDoesWhatOneByOneDoes)
{
	// A block size of its own: then every thread count writes the same bytes.
	const std::vector<std::string> compress = {"-1", "--block-size=256KiB"};
	struct Case {
		std::string what;
		std::vector<std::string> args;
		bool with_operands;
		bool reads_fifos = false; // -c and -t read a named FIFO, which would wait
	};
	auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const std::vector<Case> cases = {
		{"compress", compress, true},
		{"compress -k -v", join(compress, {"-k", "-v"}), true},
		{"compress -c", join(compress, {"-c"}), true, true},
		{"compress -q -r", join(compress, {"-q", "-r", "t"}), false},
		{"compress -f -r", join(compress, {"-f", "-v", "-r", "t"}), false},
		{"decompress", {"-d"}, true},
		{"decompress -k -v -r", {"-d", "-k", "-v", "-r", "t"}, false},
		{"decompress -c -f", {"-dcf"}, true, true},
		{"test", {"-t", "-v"}, true, true},
		{"test -r -qq", {"-t", "-qq", "-r", "t"}, false},
		{"--robot", join(compress, {"--robot"}), true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> names = operands;
		if (c.reads_fifos)
			std::erase(names, "t/fifo");
		const std::vector<std::string> args =
			c.with_operands ? join(c.args, names) : c.args;
		const outcome want = run_mixed(c.what + " T1", join({"-T1"}, args));
		for (const std::string threads : {"-T2", "-T4", "-T0"}) {
			SCOPED_TRACE(threads);
			const outcome got =
				run_mixed(c.what + " " + threads, join({threads}, args));
			EXPECT_EQ(got.status, want.status);
			EXPECT_EQ(got.signal, want.signal);
			EXPECT_TRUE(got.out == want.out) << "standard output differs";
			EXPECT_EQ(got.err, want.err);
			EXPECT_EQ(got.files, want.files);
		}
	}
}

// Without a block size of its own, each file is what kiv -T N writes for it alone.
TEST_F(Multifile, EachFileIsWhatItIsAlone)
{
	const std::vector<std::string> names = {"big", "small", "tiny", "random"};
	file("big", testenv::text_data(3 << 20, 7));
	file("small", testenv::text_data(10000, 8));
	file("tiny", "t\n");
	file("random", testenv::random_data(100000, 9));
	for (const std::string threads : {"-T2", "-T0"}) {
		SCOPED_TRACE(threads);
		std::map<std::string, std::string> alone;
		for (const std::string &n : names) {
			const proc::Result r = kiv({threads, "-0", "-c", n});
			ASSERT_TRUE(r.exited(0)) << r.err;
			alone[n] = r.out;
		}
		std::vector<std::string> args = {threads, "-0", "-k", "-f"};
		args.insert(args.end(), names.begin(), names.end());
		const proc::Result r = kiv(args);
		ASSERT_TRUE(r.exited(0)) << r.err;
		for (const std::string &n : names)
			EXPECT_TRUE(read_file(path(n + ".kiv")) == alone[n]) << n;
	}
}

// Names read from a pipe: what the files before say and write is out while kiv waits for
// the next name, as one by one, so that a program that sends a name once it has seen the
// last one's output does not wait for kiv.
TEST_F(Multifile, OutputIsOutWhileTheNextNameWaits)
{
	file("a", testenv::text_data(1 << 20, 5));
	file("b", "b\n");
	const proc::Result alone = kiv({"-T2", "-0", "-c", "a"});
	ASSERT_TRUE(alone.exited(0)) << alone.err;
	ASSERT_EQ(mkfifo(path("names").c_str(), 0600), 0);
	const int pid = proc::spawn(options({"-T2", "-0", "-c", "-v", "--files=names"}),
				    path("out"), path("err"));
	const int names = open(path("names").c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(names, 0);
	testenv::write_all(names, "a\n");
	// a's output goes first, then the line about it.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (read_file(path("err")).find('\n') == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		usleep(1000);
	EXPECT_TRUE(read_file(path("out")) == alone.out) << "a's output waits for the next name";
	EXPECT_TRUE(read_file(path("err")).starts_with("a: ")) << read_file(path("err"));
	testenv::write_all(names, "b\n");
	close(names);
	const proc::Result r = proc::wait(pid);
	EXPECT_TRUE(r.exited(0)) << read_file(path("err"));
	EXPECT_TRUE(read_file(path("out")).starts_with(alone.out));
}

// -vv says how many files may be coded at once, where the second file begins.
TEST_F(Multifile, VeryVerboseSaysHowManyAtOnce)
{
	file("a.kiv", kiv_of("a\n"));
	file("b.kiv", kiv_of("b\n"));
	const proc::Result r = kiv({"-T3", "-vv", "-t", "a.kiv", "b.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	const size_t note = r.err.find("kiv: Coding up to 3 files at once.\n");
	ASSERT_NE(note, std::string::npos) << r.err;
	EXPECT_LT(r.err.find("a.kiv: "), note);
	EXPECT_GT(r.err.find("b.kiv: "), note);

	const proc::Result one = kiv({"-T3", "-vv", "-t", "a.kiv"});
	EXPECT_EQ(one.err.find("at once"), std::string::npos) << one.err;
}

// Names that lead to the same file are coded in order: the second finds what the first
// left, as one by one.
TEST_F(Multifile, FilesThatMeetAreCodedInOrder)
{
	struct Case {
		std::string what;
		std::vector<std::string> args;
		std::vector<std::pair<std::string, std::string>> inputs;
	};
	const std::string inner = kiv_of("inner\n");
	const std::vector<Case> cases = {
		{"the same name twice",
		 {"--block-size=1MiB", "-k", "a", "b", "a"},
		 {{"a", "a\n"}, {"b", "b\n"}}},
		{"a source that another writes",
		 {"-d", "-f", "n.kiv.kiv", "n.kiv"},
		 {{"n.kiv.kiv", kiv_of(inner)}, {"n.kiv", kiv_of("old\n")}}},
		{"two sources, one destination",
		 {"--block-size=1MiB", "--output-dir=o", "x/f", "y/f"},
		 {{"x/f", "x\n"}, {"y/f", "y\n"}, {"o/keep", ""}}},
		{"a destination that another reads",
		 {"-f", "-d", "w.kiv", "w.kiv.kiv"},
		 {{"w.kiv", kiv_of("w\n")}, {"w.kiv.kiv", kiv_of(kiv_of("w2\n"))}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::map<std::string, proc::Result> results;
		std::map<std::string, tree> left;
		for (const std::string threads : {"-T1", "-T4"}) {
			const std::string root = path(c.what + threads);
			for (const auto &[name, data] : c.inputs) {
				fs::create_directories(fs::path(root + "/" + name).parent_path());
				testenv::write_file(root + "/" + name, data);
			}
			std::vector<std::string> args = {threads};
			args.insert(args.end(), c.args.begin(), c.args.end());
			proc::Options o = options(args);
			o.cwd = root;
			results[threads] = proc::run(o);
			left[threads] = snapshot(root);
		}
		EXPECT_EQ(results["-T4"].status, results["-T1"].status);
		EXPECT_EQ(results["-T4"].err, results["-T1"].err);
		EXPECT_EQ(left["-T4"], left["-T1"]);
	}
}

// Three .lzma files from FIFOs, each decoder needing about 9 MiB, under a limit of 24 MiB:
// two are decoded at once, the third waits until one of them has ended.
TEST_F(Multifile, MemoryLimitForTwoFilesButNotThree)
{
	const std::string data = testenv::random_data(40000, 10);
	const std::string lzma = fixture::lzma_alone(data, 8 << 20);
	std::vector<int> fds;
	std::vector<std::string> args = {"-T4", "-dc", "--memlimit-decompress=24MiB"};
	for (const std::string name : {"f1", "f2", "f3"}) {
		ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
		// Read and write: the open needs no reader, and kiv's needs no writer.
		fds.push_back(open(path(name).c_str(), O_RDWR | O_CLOEXEC));
		ASSERT_NE(fds.back(), -1);
		args.push_back(name);
	}
	const int pid = proc::spawn(options(args), path("out"), path("err"));
	auto pending = [](int fd) {
		int n = 0;
		ioctl(fd, FIONREAD, &n);
		return n;
	};
	// Each first read takes 8 KiB; what comes after it is read once the file's memory
	// has been had.
	const size_t first = 8192;
	for (int fd : fds)
		testenv::write_all(fd, lzma.substr(0, first));
	for (int fd : fds)
		testenv::wait_drained(fd);
	for (int fd : fds)
		testenv::write_all(fd, lzma.substr(first, 100));
	testenv::wait_drained(fds[0]);
	testenv::wait_drained(fds[1]);
	// The third has not been taken further in the meantime.
	usleep(100000);
	EXPECT_EQ(pending(fds[2]), 100);

	// The first ends: the third goes on.
	testenv::write_all(fds[0], lzma.substr(first + 100));
	close(fds[0]);
	testenv::wait_drained(fds[2]);
	EXPECT_EQ(pending(fds[2]), 0);
	for (size_t i = 1; i < fds.size(); ++i) {
		testenv::write_all(fds[i], lzma.substr(first + 100));
		close(fds[i]);
	}
	const proc::Result r = proc::wait(pid);
	EXPECT_TRUE(r.exited(0)) << read_file(path("err"));
	EXPECT_TRUE(read_file(path("out")) == data + data + data);
}

// An interrupt with three files in flight: no destination is left, every source is kept,
// and kiv dies by the signal. SIGUSR1 before it gives one line, of the first file, under
// its name.
TEST_F(Multifile, InterruptWithFilesInFlight)
{
	const std::vector<std::string> names = {"a", "b", "c"};
	for (const std::string &n : names)
		file(n, testenv::random_data(8 << 20, n[0]));
	for (const int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(sig);
		const int pid = proc::spawn(options({"-T4", "-6e", "a", "b", "c"}), path("out"),
					    path("err"));
		int ended = 0;
		for (const std::string &n : names) {
			if (!kivtest::wait_for_path(pid, path(n + ".kiv"), &ended)) {
				kill(pid, SIGKILL);
				proc::wait(pid);
				FAIL() << n << ".kiv never appeared; " << ended << ": "
				       << read_file(path("err"));
			}
		}
		ASSERT_EQ(kill(pid, SIGUSR1), 0);
		std::string err;
		for (int i = 0; i < 20000 && err.find("\r\n") == std::string::npos; ++i) {
			usleep(500);
			err = read_file(path("err"));
		}
		ASSERT_EQ(kill(pid, sig), 0);
		const proc::Result r = proc::wait(pid);
		EXPECT_EQ(r.signal, sig) << "status " << r.status;
		err = read_file(path("err"));
		ASSERT_TRUE(err.starts_with("a (1/3)\n\r")) << err;
		EXPECT_TRUE(err.ends_with("\r\n")) << err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
		for (const std::string &n : names) {
			EXPECT_FALSE(exists(path(n + ".kiv"))) << n;
			EXPECT_TRUE(read_file(path(n)) == testenv::random_data(8 << 20, n[0])) << n;
		}
	}
}

// Under a limit on open files that leaves no room for several files in flight (their
// sources and destinations), the files go one by one: every one is made, none fails with
// "Too many open files".
TEST_F(Multifile, FewOpenFilesCodeOneByOne)
{
	std::vector<std::string> args = {"-T4", "-0", "-k"};
	for (int i = 0; i < 30; ++i)
		args.push_back(file("f" + std::to_string(i),
				    testenv::text_data(200000, static_cast<unsigned>(i))));
	for (const rlim_t limit : {rlim_t{16}, rlim_t{40}}) {
		SCOPED_TRACE(limit);
		for (int i = 0; i < 30; ++i)
			unlink(path("f" + std::to_string(i) + ".kiv").c_str());
		proc::Options o = options(args);
		o.in_child = [limit] {
			const rlimit files = {limit, limit};
			setrlimit(RLIMIT_NOFILE, &files);
		};
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		for (int i = 0; i < 30; ++i)
			EXPECT_TRUE(exists(path("f" + std::to_string(i) + ".kiv"))) << i;
	}
}

// The second of three files in flight meets the file size limit: with SIGXFSZ handled the
// run stops there and kiv dies by it, the first file done, the third not (with -f, its
// old destination still there); with it ignored the second fails alone. Both as one by
// one.
TEST_F(Multifile, WriteErrorInTheSecondOfThree)
{
	for (const bool ignored : {false, true}) {
		SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ handled");
		std::map<std::string, proc::Result> results;
		std::map<std::string, tree> left;
		for (const std::string threads : {"-T1", "-T3"}) {
			const std::string root = path(std::string(ignored ? "i" : "h") + threads);
			fs::create_directories(root);
			testenv::write_file(root + "/a", "first\n");
			testenv::write_file(root + "/b", testenv::random_data(1 << 20, 11));
			testenv::write_file(root + "/c", testenv::text_data(200000, 12));
			testenv::write_file(root + "/c.kiv", "the old c.kiv\n");
			proc::Options o =
				options({threads, "-1", "-f", "--block-size=1MiB", "a", "b", "c"});
			o.cwd = root;
			o.in_child = [ignored] {
				const rlimit limit = {256 << 10, 256 << 10};
				setrlimit(RLIMIT_FSIZE, &limit);
				signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
			};
			results[threads] = proc::run(o);
			left[threads] = snapshot(root);
		}
		const proc::Result &one = results["-T1"];
		EXPECT_EQ(one.err, "kiv: b.kiv: Write error: File too large\n");
		if (ignored)
			EXPECT_TRUE(one.exited(1));
		else
			EXPECT_EQ(one.signal, SIGXFSZ);
		EXPECT_EQ(left["-T1"].count("b"), 1u);
		EXPECT_EQ(left["-T1"].count("b.kiv"), 0u);
		EXPECT_EQ(left["-T1"].count("c"), ignored ? 0u : 1u);
		const std::string old_c =
			std::to_string(std::hash<std::string>{}("the old c.kiv\n"));
		EXPECT_EQ(left["-T1"]["c.kiv"].ends_with(" 14 " + old_c), !ignored);
		EXPECT_EQ(results["-T3"].status, one.status);
		EXPECT_EQ(results["-T3"].signal, one.signal);
		EXPECT_EQ(results["-T3"].err, one.err);
		EXPECT_EQ(left["-T3"], left["-T1"]);
	}
}

// A fatal error of the name reader (a name in --files too long for memory) with files in
// flight: the files before it are finished, the run stops there with status 1, and what
// is left and said is what one by one leaves and says. Only the sanitizer's cap on one
// allocation makes a name of 64 MiB too long; under an address-space limit the name
// would have to be far longer than a test can read in good time.
TEST_F(Multifile, FatalErrorBetweenFilesFinishesTheFilesBefore)
{
#ifndef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "needs the sanitizer's cap on one allocation";
#endif
	const std::string list = "a\nb\n" + std::string((64 << 20) + 1, 'x') + "\nd\n";
	std::map<std::string, proc::Result> results;
	std::map<std::string, tree> left;
	for (const std::string threads : {"-T1", "-T4"}) {
		const std::string root = path(threads);
		fs::create_directories(root);
		testenv::write_file(root + "/a", testenv::random_data(4 << 20, 21));
		testenv::write_file(root + "/b", testenv::text_data(1 << 20, 22));
		testenv::write_file(root + "/d", "after the long name\n");
		testenv::write_file(root + "/list", list);
		proc::Options o = options({threads, "-1", "--block-size=1MiB", "--files=list"});
		o.cwd = root;
		kivtest::cap_allocations(o);
		results[threads] = proc::run(o);
		results[threads].err = kivtest::without_refused_allocations(results[threads].err);
		unlink((root + "/list").c_str());
		left[threads] = snapshot(root);
	}
	const proc::Result &one = results["-T1"];
	EXPECT_TRUE(one.exited(1)) << one.signal << ": " << one.err;
	EXPECT_EQ(one.err, "kiv: Cannot allocate memory\n");
	EXPECT_EQ(left["-T1"].count("a"), 0u);
	EXPECT_EQ(left["-T1"].count("b"), 0u);
	EXPECT_EQ(left["-T1"].count("a.kiv"), 1u);
	EXPECT_EQ(left["-T1"].count("b.kiv"), 1u);
	EXPECT_EQ(left["-T1"].count("d.kiv"), 0u);
	EXPECT_EQ(fixture::decode(read_file(path("-T1/b.kiv"))), testenv::text_data(1 << 20, 22));
	EXPECT_EQ(results["-T4"].status, one.status);
	EXPECT_EQ(results["-T4"].signal, one.signal);
	EXPECT_EQ(results["-T4"].err, one.err);
	EXPECT_EQ(left["-T4"], left["-T1"]);
}

} // namespace
