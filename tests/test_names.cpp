// kiv: the loop over input names, the --files/--files0 lists, standard input as "-",
// and the refusals to read or write compressed data on a terminal.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using namespace std::string_literals;

class NamesTest : public kivtest::KivTest
{
      protected:
	// Writes name in the scratch directory with contents derived from the name, and
	// removes an earlier name.kiv.
	void source(const std::string &name)
	{
		testenv::write_file(path(name), content(name));
		unlink(path(name + ".kiv").c_str());
	}
	static std::string content(const std::string &name) { return "contents of " + name + "\n"; }

	// name was compressed: name.kiv holds its contents and name itself is gone.
	void expect_compressed(const std::string &name)
	{
		EXPECT_FALSE(testenv::exists(path(name))) << name;
		ASSERT_TRUE(testenv::exists(path(name + ".kiv"))) << name;
		const proc::Result d =
			proc::run({testenv::program("kiv"), "-dc", path(name + ".kiv")});
		EXPECT_TRUE(d.exited(0)) << d.err;
		EXPECT_EQ(d.out, content(name));
	}

	// name was not touched.
	void expect_untouched(const std::string &name)
	{
		EXPECT_EQ(testenv::read_file(path(name)), content(name)) << name;
		EXPECT_FALSE(testenv::exists(path(name + ".kiv"))) << name;
	}
};

TEST_F(NamesTest, NoNameMeansStandardInput)
{
	const std::string data = testenv::text_data(20000);
	const proc::Result r = kiv({}, data);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	const proc::Result d = kiv({"-d"}, r.out);
	EXPECT_TRUE(d.exited(0)) << d.err;
	EXPECT_EQ(d.out, data);

	// Standard input is called "(stdin)" in messages, with or without "-".
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", "-"}}) {
		const proc::Result bad = kiv(args, "this is not compressed data");
		EXPECT_TRUE(bad.exited(1));
		EXPECT_EQ(bad.out, "");
		EXPECT_EQ(bad.err, "kiv: (stdin): File format not recognized\n");
	}
}

TEST_F(NamesTest, FailureInOneFileDoesNotStopTheLoop)
{
	source("a");
	source("b");
	const proc::Result r = kiv({"a", "missing", "b"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: missing: No such file or directory\n");
	expect_compressed("a");
	expect_compressed("b");
}

TEST_F(NamesTest, NameListFromFile)
{
	struct Case {
		std::string what;
		std::string option;
		std::string list;
		std::vector<std::string> compressed;
		std::vector<std::string> untouched;
		int status;
		std::string err;
	};
	const std::vector<Case> cases = {
		{"empty line skipped", "--files=list", "a\n\nb\n", {"a", "b"}, {}, 0, ""},
		{"leading and repeated terminators",
		 "--files=list",
		 "\n\na\n\n\nb\n",
		 {"a", "b"},
		 {},
		 0,
		 ""},
		{"unterminated last name",
		 "--files=list",
		 "a\n\nb",
		 {"a"},
		 {"b"},
		 1,
		 "kiv: list: Unexpected end of input when reading filenames\n"},
		{"empty list", "--files=list", "", {}, {"a", "b"}, 0, ""},
		{"null character in a newline list",
		 "--files=list",
		 "a\nb\0c\nd\n"s,
		 {"a"},
		 {"b", "d"},
		 1,
		 "kiv: list: Null character found when reading filenames; maybe you meant to "
		 "use `--files0' instead of `--files'?\n"},
		{"files0", "--files0=list", "a\0\0b\0"s, {"a", "b"}, {}, 0, ""},
		{"files0 unterminated",
		 "--files0=list",
		 "a\0b"s,
		 {"a"},
		 {"b"},
		 1,
		 "kiv: list: Unexpected end of input when reading filenames\n"},
		{"a list line \"-\" is a file called -", "--files=list", "-\n", {"-"}, {}, 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *name : {"a", "b", "c", "d", "-"}) {
			source(name);
		}
		testenv::write_file(path("list"), c.list);
		const proc::Result r = kiv({c.option}, "stdin must not be read\n");
		EXPECT_TRUE(r.exited(c.status)) << r.status << " " << r.err;
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		for (const std::string &name : c.compressed)
			expect_compressed(name);
		for (const std::string &name : c.untouched)
			expect_untouched(name);
	}
}

TEST_F(NamesTest, Files0NamesMayHoldNewlines)
{
	source("two\nlines");
	source("plain");
	testenv::write_file(path("list"), "two\nlines\0plain\0"s);
	const proc::Result r = kiv({"--files0=list"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	expect_compressed("two\nlines");
	expect_compressed("plain");
}

TEST_F(NamesTest, CommandLineNamesComeBeforeTheList)
{
	// Missing files make the order visible in the messages.
	testenv::write_file(path("list"), "list1\nlist2\n");
	const proc::Result r = kiv({"--files=list", "cmd1", "cmd2"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: cmd1: No such file or directory\n"
			 "kiv: cmd2: No such file or directory\n"
			 "kiv: list1: No such file or directory\n"
			 "kiv: list2: No such file or directory\n");
}

TEST_F(NamesTest, LongNameInListIsReadWhole)
{
	// Each component stays below the 255-byte limit; the whole name is far longer than
	// the list reader's first buffer.
	std::string name;
	for (char c : std::string("pqrst")) {
		name += std::string(200, c);
		ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
		name += "/";
	}
	name += std::string(250, 'f');
	ASSERT_GT(name.size(), 1024u);
	source(name);
	testenv::write_file(path("list"), name + "\n");
	const proc::Result r = kiv({"--files=list"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	expect_compressed(name);
}

TEST_F(NamesTest, ListFromStandardInput)
{
	source("a");
	source("b");

	// Without "=" the option takes no argument: the next word is an input name and
	// the list comes from standard input.
	const proc::Result r = kiv({"--files", "a"}, "b\n");
	EXPECT_TRUE(r.exited(0)) << r.err;
	expect_compressed("a");
	expect_compressed("b");

	// Standard input cannot be both the list and a file; the list is still read.
	source("a");
	const proc::Result dash = kiv({"--files", "-"}, "a\n");
	EXPECT_TRUE(dash.exited(1));
	EXPECT_EQ(dash.out, "");
	EXPECT_EQ(dash.err, "kiv: Cannot read data from standard input when reading filenames "
			    "from standard input\n");
	expect_compressed("a");

	// Errors about a list on standard input name it "(stdin)".
	source("a");
	const proc::Result cut = kiv({"--files"}, "a\nb");
	EXPECT_TRUE(cut.exited(1));
	EXPECT_EQ(cut.err, "kiv: (stdin): Unexpected end of input when reading filenames\n");
}

TEST_F(NamesTest, ListNamedInEnvironment)
{
	// The list's name outlives the parsing of the variable.
	source("a");
	source("b");
	testenv::write_file(path("list"), "a\nb");
	proc::Options o = options({});
	o.env["KIV_OPT"] = "--files=list";
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: list: Unexpected end of input when reading filenames\n");
	expect_compressed("a");
	expect_untouched("b");
}

// Names are read from a pipe while kiv is signalled between them.
TEST_F(NamesTest, SignalsWhileWaitingForNames)
{
	for (int sig : {SIGUSR1, SIGALRM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		source("a");
		source("b");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		proc::Options o = options({"--files"});
		o.stdin_fd = p[0];
		const int pid = proc::spawn(o, path("out"), path("err"));
		close(p[0]);
		ASSERT_EQ(write(p[1], "a\n", 2), 2);
		// Once a is gone, kiv waits for the next name.
		for (int i = 0; i < 60000 && testenv::exists(path("a")); ++i)
			usleep(500);
		ASSERT_FALSE(testenv::exists(path("a")));
		for (int i = 0; i < 3; ++i) {
			ASSERT_EQ(kill(pid, sig), 0);
			usleep(1000);
		}
		// After SIGINT nothing more is read: the write may fail on a closed pipe.
		signal(SIGPIPE, SIG_IGN);
		(void)!write(p[1], "b\n", 2);
		close(p[1]);
		const proc::Result r = proc::wait(pid);
		EXPECT_EQ(testenv::read_file(path("err")), "");
		expect_compressed("a");
		if (sig == SIGINT) {
			EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
			expect_untouched("b");
		} else {
			EXPECT_TRUE(r.exited(0)) << r.signal;
			expect_compressed("b");
		}
	}
}

TEST_F(NamesTest, ListReadError)
{
	// A directory opens as a stream but cannot be read.
	source("a");
	ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
	for (const std::string option : {"--files=d", "--files0=d"}) {
		SCOPED_TRACE(option);
		source("a");
		const proc::Result r = kiv({"a", option});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: d: Error reading filenames: Is a directory\n");
		expect_compressed("a");
	}
}

TEST_F(NamesTest, ListFileNamedDash)
{
	source("a");
	source("b");
	testenv::write_file(path("-"), "a\n");
	const proc::Result r = kiv({"--files=-"}, "b\n");
	EXPECT_TRUE(r.exited(0)) << r.err;
	expect_compressed("a");
	expect_untouched("b");
}

TEST_F(NamesTest, BadListOptions)
{
	struct Case {
		std::string what;
		std::string kiv_opt; // empty: not set
		std::vector<std::string> args;
		std::string err;
	};
	const std::string only_one =
		"kiv: Only one file can be specified with `--files' or `--files0'.\n";
	const std::vector<Case> cases = {
		{"files and files0", "", {"--files", "--files0", "a"}, only_one},
		{"twice with files", "", {"--files=list", "--files=list", "a"}, only_one},
		{"one from the environment", "--files0=list", {"--files=list", "a"}, only_one},
		{"list cannot be opened",
		 "",
		 {"--files=missing", "a"},
		 "kiv: missing: No such file or directory\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		source("a");
		testenv::write_file(path("list"), "a\n");
		proc::Options o = options(c.args);
		if (!c.kiv_opt.empty())
			o.env["KIV_OPT"] = c.kiv_opt;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, c.err);
		expect_untouched("a");
	}
}

// Standard input as a regular file, so that its offset shows whether kiv read it.
class StdinFile
{
      public:
	explicit StdinFile(const std::string &path)
	{
		testenv::write_file(path, "data that must stay unread\n");
		fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	}
	~StdinFile() { close(fd); }
	StdinFile(const StdinFile &) = delete;
	StdinFile &operator=(const StdinFile &) = delete;
	off_t offset() const { return lseek(fd, 0, SEEK_CUR); }
	int fd;
};

// The pseudo-terminal turns "\n" into "\r\n".
std::string without_cr(std::string s)
{
	std::erase(s, '\r');
	return s;
}

TEST_F(NamesTest, CompressedDataIsNotWrittenToTerminal)
{
	const std::string tty_err = "kiv: Compressed data cannot be written to a terminal\n"
				    "kiv: Try `kiv --help' for more information.\n";
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{}, std::vector<std::string>{"-"},
	      std::vector<std::string>{"-c", "a"}, std::vector<std::string>{"-c", "a", "b"}}) {
		SCOPED_TRACE(args.empty() ? "no name" : args.back());
		source("a");
		source("b");
		StdinFile in(path("stdin"));
		ASSERT_GE(in.fd, 0);
		proc::Options o = options(args);
		o.stdin_fd = in.fd;
		o.pty_stdout = true;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, tty_err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(in.offset(), 0);
		expect_untouched("a");
		expect_untouched("b");
	}
}

TEST_F(NamesTest, DashSkippedWhenStdoutIsTerminal)
{
	source("a");
	source("b");
	StdinFile in(path("stdin"));
	ASSERT_GE(in.fd, 0);
	proc::Options o = options({"a", "-", "b"});
	o.stdin_fd = in.fd;
	o.pty_stdout = true;
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: Compressed data cannot be written to a terminal\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(in.offset(), 0);
	expect_compressed("a");
	expect_compressed("b");
}

TEST_F(NamesTest, DecompressedDataMayGoToTerminal)
{
	testenv::write_file(path("a.kiv"), fixture::kiv("hello\n"));
	proc::Options o = options({"-dc", "a.kiv"});
	o.pty_stdout = true;
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(without_cr(r.out), "hello\n");
}

TEST_F(NamesTest, CompressedDataIsNotReadFromTerminal)
{
	testenv::write_file(path("a.kiv"), fixture::kiv(content("a")));
	for (const std::string mode : {"-d", "-t"}) {
		SCOPED_TRACE(mode);
		proc::Options o = options({mode, "-k", "-", "a.kiv"});
		o.pty_stdin = true;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: Compressed data cannot be read from a terminal\n");
		if (mode == "-d") {
			EXPECT_EQ(testenv::read_file(path("a")), content("a"));
		}
		unlink(path("a").c_str());
	}
}

} // namespace
