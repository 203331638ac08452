// The helper scripts kivgrep (kivegrep, kivfgrep), kivdiff (kivcmp), kivless and kivmore,
// run from the build tree by absolute path: they find kiv beside themselves there.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// Each test runs a script as a child process on small files in a scratch directory and compares
// exit status, standard output and standard error with literal strings. This text is the base of
// nearly all of them: it is stored plain and compressed, so whatever form a script reads, the
// expected output is the same. Most tests list command lines in a table for expect_cases; those
// that need signals, pipes or a terminal build their own proc::Options from script() or
// terminal(). Expected counts, offsets and hunks are worked out from these five lines, so changing
// one means reworking the tables.
const std::string text = "alpha one\nbeta two\ngamma three\nbeta four\n-n is not an option\n";
// The same but for byte 11, on line 2.
const std::string other = "alpha one\nBETA two\ngamma three\nbeta four\n-n is not an option\n";

// The fixture holds text and other in three forms each, so that a table can mix formats freely.
// The helpers stack: run() and terminal() both start from script(), which means a change to the
// environment there reaches every test in this class.
class ScriptTest : public kivtest::KivTest
{
      protected:
	void SetUp() override
	{
		KivTest::SetUp();
		file("text", text);
		file("text.kiv", fixture::kiv(text));
		file("text.lzma", fixture::lzma_alone(text));
		file("other", other);
		file("other.kiv", fixture::kiv(other));
		file("other.lzma", fixture::lzma_alone(other));
		const std::string kiv = fixture::kiv(text);
		// The cut takes only the last 10 bytes. The tables rely on the whole text still coming out
		// before kiv reports "Unexpected end of input", so a shorter fixture would change expected
		// output as well as messages.
		file("bad.kiv", fixture::truncated(kiv, kiv.size() - 10));
		mkdir(path("dir").c_str(), 0755);
		// A directory of its own for TMPDIR, so that anything found in it was left by a script and
		// temporary_files() needs no filter.
		mkdir(path("tmp").c_str(), 0700);
	}

	// Options for running the script (or link) name of the build tree with args in the
	// scratch directory, with no variables of grep, less, more or kiv from the test's
	// environment, and temporary files in the scratch directory's tmp.
	proc::Options script(const std::string &name, const std::vector<std::string> &args) const
	{
		proc::Options o;
		o.argv = {testenv::program(name)};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		// The tables hold messages of grep, diff and kiv word for word, so the locale has to be
		// fixed.
		o.env = {{"LC_ALL", "C"}, {"TMPDIR", path("tmp")}};
		o.unset_env = {"KIV_OPT",        "KIV_DEFAULTS",   "KIV_LOCALEDIR", "GREP_COLOR",
			       "GREP_COLORS",    "LESS",           "LESSOPEN",      "LESSCLOSE",
			       "LESSMETACHARS",  "LESSMETAESCAPE", "MORE",          "PAGER",
			       "POSIXLY_CORRECT"};
		// With the scratch directory as working directory, files are named relatively, and the
		// names in output and messages can be written as constants.
		o.cwd = dir();
		return o;
	}

	proc::Result run(const std::string &name, const std::vector<std::string> &args,
			 std::optional<std::string> in = std::nullopt) const
	{
		// Runs a script to its end with the given standard input. An absent value leaves
		// stdin_data unset, which is not the same as an empty string: the {} in the tables means
		// that no input was given.
		proc::Options o = script(name, args);
		o.stdin_data = std::move(in);
		return proc::run(o);
	}

	// Options for running a script on a pseudo-terminal of 10 lines, typing the steps.
	proc::Options terminal(const std::string &name, const std::vector<std::string> &args,
			       const std::vector<proc::PtyStep> &typed) const
	{
		// Five lines of text fit on a screen of 10 and the 40 lines of the pager test do not; the
		// tests depend on both. Each step pairs output to wait for with the keys to type then, so
		// a pager that never shows the expected output would wait for ever without the timeout.
		proc::Options o = script(name, args);
		o.pty_stdout = true;
		o.env["TERM"] = "xterm";
		o.env["LINES"] = "10";
		o.env["COLUMNS"] = "80";
		o.pty_steps = typed;
		o.timeout_seconds = 20;
		return o;
	}

	// The names of the files left in the scratch tmp directory.
	std::vector<std::string> temporary_files() const
	{
		// The order of a directory iterator is unspecified. The callers expect no name or exactly
		// one, so it does not matter to them; a test expecting more would have to sort.
		std::vector<std::string> names;
		for (const auto &e : std::filesystem::directory_iterator(path("tmp")))
			names.push_back(e.path().filename());
		return names;
	}

	// A command line of a script and all that it must give.
	struct Case {
		std::string script;
		std::vector<std::string> args;
		// Bytes for standard input, or {} when the case gives none.
		std::optional<std::string> in;
		// The expected exit status; a script ended by a signal does not meet it, whatever the
		// number.
		int status;
		std::string out;
		std::string err;
	};
	// Runs the cases in order in the same scratch directory. The checks are EXPECT, so one bad
	// case does not hide the later ones, and the trace shows which command line failed.
	void expect_cases(const std::vector<Case> &cases)
	{
		for (const Case &c : cases) {
			std::string line = c.script;
			for (const std::string &a : c.args)
				line += " " + a;
			SCOPED_TRACE(line);
			const proc::Result r = run(c.script, c.args, c.in);
			EXPECT_TRUE(r.exited(c.status)) << r.status << " " << r.signal;
			EXPECT_EQ(r.out, c.out);
			EXPECT_EQ(r.err, c.err);
		}
		// Looked at once, after the last case: a file left by any of the commands fails the test
		// here, but the failure does not tell which command left it.
		EXPECT_EQ(temporary_files(), std::vector<std::string>{});
	}
};

const std::string beta_lines = "beta two\nbeta four\n";
// Builds what grep prints when it names the file before each line. For label "text" and
// beta_lines, the first newline is at 8, so end is 9 and "text:beta two\n" is added; the second
// round takes bytes 9 to 18 and ends the loop at size 19.
std::string labelled(const std::string &label, const std::string &lines)
{
	std::string out;
	for (size_t start = 0; start < lines.size();) {
		// Every line must end in a newline. Without one, find() gives npos, adding 1 wraps to 0,
		// and the loop would start over from the beginning.
		const size_t end = lines.find('\n', start) + 1;
		out += label + ":" + lines.substr(start, end - start);
		start = end;
	}
	return out;
}

// Runs the same pattern over plain, .kiv and .lzma files and wants the same lines from all. The
// label follows grep's rule: none for a single file, one for several, with -h and -H overriding
// it.
TEST_F(ScriptTest, GrepReadsEveryFormatAndLabelsAsGrepDoes)
{
	const std::string kiv_in = fixture::kiv(text);
	// With -Z the name ends in a NUL, which the expected string keeps only through its s suffix.
	// "one|three" matches two lines as an extended expression, but as a basic one or a fixed
	// string it is literal and matches nothing, hence status 1 for kivgrep and kivfgrep.
	expect_cases({
		{"kivgrep", {"beta", "text"}, {}, 0, beta_lines, ""},
		{"kivgrep", {"beta", "text.kiv"}, {}, 0, beta_lines, ""},
		{"kivgrep", {"beta", "text.lzma"}, {}, 0, beta_lines, ""},
		{"kivgrep",
		 {"beta", "text", "text.kiv", "text.lzma"},
		 {},
		 0,
		 labelled("text", beta_lines) + labelled("text.kiv", beta_lines) +
			 labelled("text.lzma", beta_lines),
		 ""},
		{"kivgrep",
		 {"-h", "beta", "text.kiv", "text.lzma"},
		 {},
		 0,
		 beta_lines + beta_lines,
		 ""},
		{"kivgrep",
		 {"-H", "beta", "text.kiv"},
		 {},
		 0,
		 labelled("text.kiv", beta_lines),
		 ""},
		{"kivgrep",
		 {"--no-filename", "beta", "text", "text.kiv"},
		 {},
		 0,
		 beta_lines + beta_lines,
		 ""},
		{"kivgrep", {"-c", "beta", "text.kiv", "text"}, {}, 0, "text.kiv:2\ntext:2\n", ""},
		{"kivgrep", {"-c", "beta", "text.kiv"}, {}, 0, "2\n", ""},
		{"kivgrep",
		 {"-l", "BETA", "text.kiv", "other.lzma", "other"},
		 {},
		 0,
		 "other.lzma\nother\n",
		 ""},
		{"kivgrep", {"-Z", "-l", "BETA", "other.kiv"}, {}, 0, "other.kiv\0"s, ""},
		{"kivgrep", {"delta", "text.kiv", "text"}, {}, 1, "", ""},
		// Standard input: without a name, as -, compressed or not.
		{"kivgrep", {"beta"}, kiv_in, 0, beta_lines, ""},
		{"kivgrep", {"beta"}, text, 0, beta_lines, ""},
		{"kivgrep",
		 {"-H", "beta", "-"},
		 kiv_in,
		 0,
		 labelled("(standard input)", beta_lines),
		 ""},
		{"kivgrep",
		 {"--label=notes", "-H", "beta"},
		 kiv_in,
		 0,
		 labelled("notes", beta_lines),
		 ""},
		{"kivgrep",
		 {"--lab", "notes", "-H", "beta"},
		 kiv_in,
		 0,
		 labelled("notes", beta_lines),
		 ""},
		{"kivgrep",
		 {"beta", "other.kiv", "-"},
		 fixture::lzma_alone(text),
		 0,
		 labelled("other.kiv", "beta four\n") + labelled("(standard input)", beta_lines),
		 ""},
		// The other names: grep -E and grep -F.
		{"kivegrep", {"one|three", "text.kiv"}, {}, 0, "alpha one\ngamma three\n", ""},
		{"kivfgrep", {"one|three", "text.kiv"}, {}, 1, "", ""},
		{"kivgrep", {"one|three", "text.kiv"}, {}, 1, "", ""},
		{"kivfgrep", {"a f", "text.lzma"}, {}, 0, "beta four\n", ""},
		{"kivegrep",
		 {"-c", "t(wo|hree)", "text", "text.kiv"},
		 {},
		 0,
		 "text:2\ntext.kiv:2\n",
		 ""},
	});
}

// The script has to know which options take an argument, or it would mistake the argument for the
// pattern or a file. The cases give arguments in the same word, in the next word, after bundled
// letters as in "-nm 1", and after shortened long options such as --reg.
TEST_F(ScriptTest, GrepPassesOptionsAndTheirArguments)
{
	file("patterns", "gamma\n-n\n");
	struct Options {
		std::vector<std::string> options;
		std::string out;
	};
	// In "-bv a" neither letter takes an argument, so "a" is the pattern. Every line of text
	// contains an a, and -v therefore selects nothing.
	const std::vector<Options> cases = {
		{{"-e", "beta", "-e", "gamma"}, "beta two\ngamma three\nbeta four\n"},
		{{"--regexp", "gamma", "--regexp=alpha"}, "alpha one\ngamma three\n"},
		{{"--reg", "gamma"}, "gamma three\n"},
		{{"-e", "-n"}, "-n is not an option\n"},
		{{"-e-n"}, "-n is not an option\n"},
		{{"--", "-n"}, "-n is not an option\n"},
		{{"-f", "patterns"}, "gamma three\n-n is not an option\n"},
		{{"-fpatterns", "-v"}, "alpha one\nbeta two\nbeta four\n"},
		{{"--file=patterns", "-c"}, "2\n"},
		{{"-m", "1", "beta"}, "beta two\n"},
		{{"-m1", "beta"}, "beta two\n"},
		{{"--max-count", "1", "beta"}, "beta two\n"},
		{{"--max", "1", "beta"}, "beta two\n"},
		{{"-A", "1", "alpha"}, "alpha one\nbeta two\n"},
		{{"-B1", "gamma"}, "beta two\ngamma three\n"},
		{{"-C", "1", "gamma"}, "beta two\ngamma three\nbeta four\n"},
		{{"--context", "1", "gamma"}, "beta two\ngamma three\nbeta four\n"},
		{{"-1", "gamma"}, "beta two\ngamma three\nbeta four\n"},
		{{"-A", "1", "-m", "1", "beta"}, "beta two\ngamma three\n"},
		{{"-ne", "gamma"}, "3:gamma three\n"},
		{{"-nm", "1", "beta"}, "2:beta two\n"},
		{{"-in", "BETA"}, "2:beta two\n4:beta four\n"},
		{{"-ow", "[a-z]*o"}, "two\n"},
		{{"-x", "beta two"}, "beta two\n"},
		{{"-bv", "a"}, ""},
	};
	for (const Options &c : cases) {
		std::vector<std::string> args = c.options;
		// The file goes last, so an option that wrongly took one word too many would swallow its
		// name, and one that took too few would leave a word over as a file.
		args.push_back("text.kiv");
		SCOPED_TRACE(c.options.front() + " ... " + c.options.back());
		const proc::Result r = run("kivgrep", args);
		// The status is derived from the expected output: grep gives 1 when no line was selected
		// and 0 otherwise. A case that prints nothing but should succeed, such as one with -q,
		// does not fit this table.
		EXPECT_TRUE(r.exited(c.out.empty() ? 1 : 0)) << r.err;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
}

// As grep, diff and cmp take them: options anywhere, and after "--" only operands, unless
// POSIXLY_CORRECT is set, when the first operand ends the options.
TEST_F(ScriptTest, OptionsAfterOperands)
{
	// A name that only "--" can keep from being read as options.
	file("-lead.kiv", fixture::kiv(text));
	const std::string diff_u1 = "--- text.kiv\n+++ other\n@@ -1,3 +1,3 @@\n alpha one\n"
				    "-beta two\n+BETA two\n gamma three\n";
	// After "--", "-n" is a file name: kiv fails to open it, the status is 2, and the matches in
	// text.kiv are labelled because there are now two files. For kivcmp, the operands 14 and 14
	// skip the bytes up to the end of "BETA", after which the files are equal.
	expect_cases({
		{"kivgrep", {"beta", "text.kiv", "-n"}, {}, 0, "2:beta two\n4:beta four\n", ""},
		{"kivgrep", {"beta", "-c", "text.kiv", "text"}, {}, 0, "text.kiv:2\ntext:2\n", ""},
		{"kivgrep",
		 {"beta", "text.kiv", "-m", "1", "--label", "x"},
		 {},
		 0,
		 "beta two\n",
		 ""},
		{"kivgrep",
		 {"-H", "beta", "--", "-lead.kiv"},
		 {},
		 0,
		 labelled("-lead.kiv", beta_lines),
		 ""},
		{"kivgrep", {"-c", "--", "-n", "text.kiv"}, {}, 0, "1\n", ""},
		{"kivgrep",
		 {"beta", "--", "text.kiv", "-n"},
		 {},
		 2,
		 labelled("text.kiv", beta_lines),
		 "kiv: -n: No such file or directory\n"},
		{"kivegrep", {"one|three", "text.kiv", "-c"}, {}, 0, "2\n", ""},
		{"kivdiff", {"text.kiv", "other", "-U1"}, {}, 1, diff_u1, ""},
		{"kivdiff", {"text.kiv", "-U", "1", "other"}, {}, 1, diff_u1, ""},
		{"kivdiff",
		 {"text.kiv", "text", "-s"},
		 {},
		 0,
		 "Files text.kiv and text are identical\n",
		 ""},
		{"kivdiff",
		 {"-q", "--", "-lead.kiv", "other"},
		 {},
		 1,
		 "Files -lead.kiv and other differ\n",
		 ""},
		{"kivcmp", {"text.kiv", "other.kiv", "-s"}, {}, 1, "", ""},
		{"kivcmp", {"text.kiv", "other", "14", "-s", "14"}, {}, 0, "", ""},
		{"kivcmp", {"text.kiv", "other", "-n", "10", "-s"}, {}, 0, "", ""},
		{"kivdiff",
		 {"text.kiv", "text", "third", "-u"},
		 {},
		 2,
		 "",
		 "kivdiff: extra operand 'third'\nTry 'kivdiff --help' for more information.\n"},
	});

	// With POSIXLY_CORRECT, what follows the first operand is an operand.
	struct Run {
		std::string name;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	};
	for (const Run &c : {Run{"kivgrep",
				 {"beta", "text.kiv", "-n"},
				 2,
				 labelled("text.kiv", beta_lines),
				 "kiv: -n: No such file or directory\n"},
			     Run{"kivdiff",
				 {"text.kiv", "text", "-u"},
				 2,
				 "",
				 "kivdiff: extra operand '-u'\n"
				 "Try 'kivdiff --help' for more information.\n"}}) {
		SCOPED_TRACE(c.name);
		proc::Options o = script(c.name, c.args);
		// script() lists this variable in unset_env, so the test counts on a value in env winning
		// over that list.
		o.env["POSIXLY_CORRECT"] = "";
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(c.status)) << r.status;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

// Covers which program speaks and how the statuses combine. A file that kiv cannot open or decode
// is reported as "kiv:", what the script refuses itself as the script's own name, and options it
// does not know are left for grep to reject.
TEST_F(ScriptTest, GrepErrorsAndExitStatus)
{
	const std::string usage = "Try 'kivgrep --help' for more information.\n";
	// The common end of the refusals; each case puts the option before it without its argument, so
	// "--include=*.kiv" is reported as "--include".
	const std::string refused = ": recursive search and file selection are not supported\n";
	// Status 2 outweighs both 0 and 1, except under -q, where a match gives 0 even after an error.
	// The damaged input is split after "\xfd" because the hex escape would otherwise take in the 7
	// that follows, and its s suffix keeps the NUL.
	expect_cases({
		// An error in one file makes the status 2 after the others were searched.
		{"kivgrep",
		 {"beta", "missing", "text.kiv"},
		 {},
		 2,
		 labelled("text.kiv", beta_lines),
		 "kiv: missing: No such file or directory\n"},
		{"kivgrep",
		 {"beta", "bad.kiv", "text"},
		 {},
		 2,
		 labelled("bad.kiv", beta_lines) + labelled("text", beta_lines),
		 "kiv: bad.kiv: Unexpected end of input\n"},
		{"kivgrep",
		 {"delta", "missing"},
		 {},
		 2,
		 "",
		 "kiv: missing: No such file or directory\n"},
		// A file that cannot be opened is neither counted nor listed.
		{"kivgrep",
		 {"-c", "delta", "missing", "text"},
		 {},
		 2,
		 "text:0\n",
		 "kiv: missing: No such file or directory\n"},
		{"kivgrep",
		 {"-L", "delta", "missing", "text.kiv"},
		 {},
		 2,
		 "text.kiv\n",
		 "kiv: missing: No such file or directory\n"},
		{"kivgrep", {"beta", "dir"}, {}, 2, "", "kivgrep: dir: Is a directory\n"},
		{"kivgrep",
		 {"beta"},
		 "\xfd"
		 "7zXZ\0 damaged"s,
		 2,
		 "",
		 "kiv: (stdin): Compressed data is corrupt\n"},
		// -s: no messages, the same status.
		{"kivgrep",
		 {"-s", "beta", "missing", "dir", "text.kiv"},
		 {},
		 2,
		 labelled("text.kiv", beta_lines),
		 ""},
		// -q: status 0 at the first match, which ends the search, whatever came before.
		{"kivgrep", {"-q", "beta", "text.kiv", "missing"}, {}, 0, "", ""},
		{"kivgrep",
		 {"-q", "beta", "missing", "text.kiv"},
		 {},
		 0,
		 "",
		 "kiv: missing: No such file or directory\n"},
		{"kivgrep",
		 {"-q", "delta", "missing", "text.kiv"},
		 {},
		 2,
		 "",
		 "kiv: missing: No such file or directory\n"},
		// -d and -D.
		{"kivgrep",
		 {"-d", "skip", "beta", "dir", "text.kiv"},
		 {},
		 0,
		 labelled("text.kiv", beta_lines),
		 ""},
		{"kivgrep",
		 {"--directories=read", "beta", "dir"},
		 {},
		 2,
		 "",
		 "kivgrep: dir: Is a directory\n"},
		{"kivgrep",
		 {"-D", "skip", "beta", "/dev/null", "text"},
		 {},
		 0,
		 labelled("text", beta_lines),
		 ""},
		{"kivgrep",
		 {"-d", "list", "beta", "dir"},
		 {},
		 2,
		 "",
		 "kivgrep: invalid argument 'list' for '--directories'\n" + usage},
		// Refused before any file is read.
		{"kivgrep", {"-r", "beta", "."}, {}, 2, "", "kivgrep: -r" + refused},
		{"kivgrep", {"-inR", "beta", "."}, {}, 2, "", "kivgrep: -R" + refused},
		{"kivgrep", {"--recursive", "beta"}, {}, 2, "", "kivgrep: --recursive" + refused},
		{"kivgrep",
		 {"-d", "recurse", "beta"},
		 {},
		 2,
		 "",
		 "kivgrep: --directories=recurse" + refused},
		{"kivgrep",
		 {"--include=*.kiv", "beta", "text.kiv"},
		 {},
		 2,
		 "",
		 "kivgrep: --include" + refused},
		{"kivgrep",
		 {"--exclude", "*.lzma", "beta", "text.kiv"},
		 {},
		 2,
		 "",
		 "kivgrep: --exclude" + refused},
		{"kivgrep",
		 {"-f", "-", "text.kiv"},
		 {},
		 2,
		 "",
		 "kivgrep: patterns cannot be read from standard input (-f -)\n" + usage},
		{"kivgrep", {}, {}, 2, "", "kivgrep: no pattern given\n" + usage},
		{"kivgrep", {"-i"}, {}, 2, "", "kivgrep: no pattern given\n" + usage},
		{"kivgrep",
		 {"-n", "-e"},
		 {},
		 2,
		 "",
		 "kivgrep: option requires an argument -- 'e'\n" + usage},
		{"kivgrep",
		 {"--max-count"},
		 {},
		 2,
		 "",
		 "kivgrep: option '--max-count' requires an argument\n" + usage},
		{"kivgrep", {"--version"}, {}, 0, "kivgrep (KIV Utils) 5.0.4\n", ""},
		{"kivegrep", {"-V"}, {}, 0, "kivegrep (KIV Utils) 5.0.4\n", ""},
	});

	// What grep refuses, it says once, not once a file.
	const proc::Result r = run("kivgrep", {"-Q", "beta", "text.kiv", "text"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.out, "");
	// rfind() from position 0 can match only at 0, so this tests that the message starts with the
	// string. Only the start is fixed, as the usage text that follows is grep's own.
	EXPECT_EQ(r.err.rfind("grep: invalid option -- 'Q'\n", 0), 0u) << r.err;
	// The first and the last occurrence are the same, so the message came once although two files
	// were given.
	EXPECT_EQ(r.err.find("invalid option"), r.err.rfind("invalid option")) << r.err;

	const proc::Result help = run("kivfgrep", {"--help"});
	EXPECT_TRUE(help.exited(0));
	EXPECT_EQ(help.out.rfind("Usage: kivfgrep [OPTION]... [-e] PATTERN [FILE]...\n", 0), 0u);
	// The help has to name the grep variant that this script name stands for.
	EXPECT_NE(help.out.find("grep -F"), std::string::npos);
}

TEST_F(ScriptTest, GrepStopsKivWhenGrepHasSeenEnough)
{
	// grep leaves long before the end: kiv ends by SIGPIPE, which is no error.
	file("big.kiv", fixture::kiv(testenv::text_data(8 << 20)));
	// Three ways for grep to stop early: a count of matches, a file name settled by its first
	// match, and silence. The first case has a second file, so the search must also go on after
	// kiv was cut off.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-m1", "alpha", "big.kiv", "text.kiv"},
	      std::vector<std::string>{"-l", "alpha", "big.kiv"},
	      std::vector<std::string>{"-q", "alpha", "big.kiv"}}) {
		SCOPED_TRACE(args.front());
		const proc::Result r = run("kivgrep", args);
		EXPECT_TRUE(r.exited(0));
		// Output is wanted from all but -q. For "-m1" the two sides are false and true, for "-q"
		// true and false, so they differ in each good case.
		EXPECT_NE(r.out.empty(), args.front() != "-q");
		EXPECT_EQ(r.err, "");
	}
}

// Each script is given an output pipe that nobody reads and must itself die of SIGPIPE, as the
// programs it wraps would, instead of turning that into an exit status or a message.
TEST_F(ScriptTest, ScriptsEndBySigpipeWhenTheirReaderHasGone)
{
	file("big.kiv", fixture::kiv(testenv::text_data(1 << 20)));
	const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
		{"kivgrep", {"a", "big.kiv", "big.kiv", "big.kiv"}},
		{"kivdiff", {"big.kiv", "text"}},
		{"kivless", {"big.kiv", "big.kiv"}},
		{"kivmore", {"big.kiv", "big.kiv"}},
	};
	for (const auto &[name, args] : runs) {
		SCOPED_TRACE(name);
		int p[2];
		// Close-on-exec keeps the child from inheriting a read end, which would keep the pipe
		// alive and prevent the signal.
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		// Closed before the script starts, so that its very first write already fails and the
		// result does not depend on timing.
		close(p[0]);
		proc::Options o = script(name, args);
		o.stdout_fd = p[1];
		const proc::Result r = proc::run(o);
		close(p[1]);
		EXPECT_EQ(r.signal, SIGPIPE) << r.status << " " << r.err;
		EXPECT_EQ(r.err, "");
	}
}

// Names that a careless script would split, take as options, expand or run.
const std::vector<std::string> odd_names = {
	"with space.kiv",        "new\nline.kiv",     "-n.kiv",    "--.kiv",
	"$(touch pwned).kiv",    "`touch pwned`.kiv", "*.kiv",     "quote'\"\\.kiv",
	"semi;colon|pipe&.lzma", "tab\there.kiv",     "%s %d.kiv", "?:.%\\x.kiv"};

// Takes each odd name through all the scripts, first together and then one by one, and expects it
// unchanged in labels and headers. The names hold the commands "touch pwned", so a shell that
// evaluated one would leave a file behind for the last check to find.
TEST_F(ScriptTest, OddNamesAreTakenAsTheyAre)
{
	// "--" after the pattern: as for grep, a name like "-n.kiv" would be options.
	std::vector<std::string> args = {"beta", "--"};
	std::string want;
	for (const std::string &name : odd_names) {
		file(name, fixture::kiv(text));
		args.push_back(name);
		want += labelled(name, beta_lines);
	}
	proc::Result r = run("kivgrep", args);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, want);
	EXPECT_EQ(r.err, "");

	// One less opens them all through its preprocessor, whose command line holds each
	// name as less quotes it: with less's own quoting, whatever the environment asks.
	for (const bool hostile : {false, true}) {
		SCOPED_TRACE(hostile ? "LESSMETACHARS and LESSMETAESCAPE set" : "plain");
		proc::Options o = script("kivless", {"--"});
		o.argv.insert(o.argv.end(), odd_names.begin(), odd_names.end());
		if (hostile) {
			// Again a value that must win over unset_env, where script() lists both names.
			o.env["LESSMETACHARS"] = "x";
			o.env["LESSMETAESCAPE"] = "";
		}
		r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		std::string texts;
		for (size_t i = 0; i < odd_names.size(); ++i)
			texts += text;
		// Every file holds the same text, so this shows that each name was opened once, though not
		// in which order.
		EXPECT_EQ(r.out, texts);
		EXPECT_EQ(r.err, "");
	}

	for (const std::string &name : odd_names) {
		SCOPED_TRACE(name);
		r = run("kivgrep", {"-c", "-e", "beta", "--", name});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, "2\n");
		r = run("kivgrep", {"-H", "--label=" + name, "four"}, fixture::kiv(text));
		EXPECT_EQ(r.out, name + ":beta four\n");

		r = run("kivdiff", {"-u", "--", name, "other.kiv"});
		EXPECT_TRUE(r.exited(1)) << r.err;
		EXPECT_EQ(r.out.rfind("--- " + name + "\n+++ other.kiv\n@@ -1,5 +1,5 @@\n", 0), 0u)
			<< r.out;
		r = run("kivcmp", {"--", name, "text"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out + r.err, "");

		r = run("kivless", {"--", name, "text.lzma"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, text + text);
		r = run("kivmore", {"--", name});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, text);
		// There is no "--" here: after its first operand kivmore has to take even "-n.kiv" as a
		// file. With two files each text gets a header, which the single file above did not.
		r = run("kivmore", {"text.lzma", name});
		EXPECT_EQ(r.out, "::::::::::::::\ntext.lzma\n::::::::::::::\n" + text +
					 "::::::::::::::\n" + name + "\n::::::::::::::\n" + text);
	}

	// Patterns and labels are passed as they are too.
	file("shell", "$(touch pwned) `touch pwned` ; rm -rf . * \"'\n");
	// The line read from the file is the one printed, so the fixed-string pattern must have
	// reached grep with its dollar sign and backquotes intact.
	r = run("kivgrep",
		{"-F", "-H", "--label=$(touch pwned)", "$(touch pwned) `touch pwned`", "-"},
		testenv::read_file(path("shell")));
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, "$(touch pwned):" + testenv::read_file(path("shell")));
	// The scripts run in the scratch directory, so any "touch pwned" executed in this test, from a
	// name, label or pattern, would show up here.
	EXPECT_FALSE(testenv::exists(path("pwned")));
}

// Mixes plain, compressed and standard input on either side. The result must not depend on how a
// side is supplied, apart from cmp's messages, where a decompressed side appears as "-".
TEST_F(ScriptTest, DiffAndCmpDecompressEitherOrBoth)
{
	// cmp counts bytes as "byte" or "char", by its version and locale.
	const proc::Result plain = run("kivcmp", {"text", "other"});
	// Asks the installed cmp for its wording with two plain files; the expected messages below are
	// then built with it.
	const std::string byte = plain.out.find(" char ") != std::string::npos ? "char" : "byte";
	const auto differ = [&byte](const std::string &names, int at, int line) {
		return names + " differ: " + byte + " " + std::to_string(at) + ", line " +
		       std::to_string(line) + "\n";
	};
	// For a single operand the suffix is replaced, not just dropped: .tkiv is compared with .tar,
	// so both files are needed.
	file("arch.tkiv", fixture::kiv(text));
	file("arch.tar", text);
	const std::string unified =
		"@@ -1,3 +1,3 @@\n alpha one\n-beta two\n+BETA two\n gamma three\n";
	const std::string normal = "2c2\n< beta two\n---\n> BETA two\n";
	expect_cases({
		// One file: compared with its name without the suffix.
		{"kivdiff", {"text.kiv"}, {}, 0, "", ""},
		{"kivdiff", {"text.lzma"}, {}, 0, "", ""},
		{"kivdiff", {"arch.tkiv"}, {}, 0, "", ""},
		{"kivcmp", {"other.kiv"}, {}, 0, "", ""},
		// Two files, either or both or neither decompressed.
		{"kivdiff", {"text.kiv", "text.lzma"}, {}, 0, "", ""},
		{"kivdiff", {"text.kiv", "other.lzma"}, {}, 1, normal, ""},
		{"kivdiff",
		 {"-U1", "text.kiv", "other.lzma"},
		 {},
		 1,
		 "--- text.kiv\n+++ other.lzma\n" + unified,
		 ""},
		{"kivdiff",
		 {"-U", "1", "text", "other.kiv"},
		 {},
		 1,
		 "--- text\n+++ other.kiv\n" + unified,
		 ""},
		{"kivdiff",
		 {"--unified=1", "text.kiv", "other"},
		 {},
		 1,
		 "--- text.kiv\n+++ other\n" + unified,
		 ""},
		{"kivdiff", {"text", "other"}, {}, 1, normal, ""},
		{"kivdiff",
		 {"-q", "text.kiv", "other.kiv"},
		 {},
		 1,
		 "Files text.kiv and other.kiv differ\n",
		 ""},
		{"kivdiff",
		 {"-s", "text.lzma", "text.kiv"},
		 {},
		 0,
		 "Files text.lzma and text.kiv are identical\n",
		 ""},
		{"kivcmp", {"text.kiv", "other"}, {}, 1, differ("- other", 11, 2), ""},
		{"kivcmp", {"other", "text.lzma"}, {}, 1, differ("other -", 11, 2), ""},
		{"kivcmp", {"-s", "text.kiv", "other.kiv"}, {}, 1, "", ""},
		{"kivcmp", {"text.kiv", "text.lzma"}, {}, 0, "", ""},
		{"kivcmp", {"text", "other"}, {}, 1, differ("text other", 11, 2), ""},
		// Standard input is decompressed, and comes through the pipe.
		{"kivdiff", {"-", "other.kiv"}, fixture::kiv(text), 1, normal, ""},
		{"kivdiff", {"-", "other"}, text, 1, normal, ""},
		{"kivdiff",
		 {"other.kiv", "-"},
		 fixture::lzma_alone(text),
		 1,
		 "2c2\n< BETA two\n---\n> beta two\n",
		 ""},
		{"kivdiff", {"-", "-"}, fixture::kiv(text), 0, "", ""},
		// Options with arguments, in the same word or the next one.
		{"kivdiff", {"-I", "beta|BETA", "-E", "text.kiv", "other.kiv"}, {}, 1, normal, ""},
		{"kivdiff",
		 {"--ignore-matching-lines", "[Bb][Ee][Tt][Aa]", "text.kiv", "other.kiv"},
		 {},
		 0,
		 "",
		 ""},
		{"kivdiff", {"--ignore-m=[Bb]", "-i", "text.kiv", "other.kiv"}, {}, 0, "", ""},
		{"kivdiff",
		 {"-U1", "--label", "old", "--label=new", "text.kiv", "other"},
		 {},
		 1,
		 "--- old\n+++ new\n" + unified,
		 ""},
		{"kivcmp", {"-i", "11", "text.kiv", "other"}, {}, 1, differ("- other", 1, 1), ""},
		{"kivcmp", {"-n", "10", "text.kiv", "other.kiv"}, {}, 0, "", ""},
		{"kivcmp", {"--bytes", "10", "text.kiv", "other.kiv"}, {}, 0, "", ""},
		{"kivcmp", {"text.kiv", "other", "11", "11"}, {}, 1, differ("- other", 1, 1), ""},
		{"kivcmp", {"--", "text.kiv", "other", "14", "14"}, {}, 0, "", ""},
	});
}

TEST_F(ScriptTest, DiffErrorsAndExitStatus)
{
	const std::string usage = "Try 'kivdiff --help' for more information.\n";
	const std::string cmp_usage = "Try 'kivcmp --help' for more information.\n";
	mkdir(path("dir.kiv").c_str(), 0755);
	expect_cases({
		{"kivdiff",
		 {"missing.kiv", "other"},
		 {},
		 2,
		 "",
		 "kiv: missing.kiv: No such file or directory\n"},
		{"kivdiff",
		 {"text", "missing.lzma"},
		 {},
		 2,
		 "",
		 "kiv: missing.lzma: No such file or directory\n"},
		{"kivcmp",
		 {"missing.kiv"},
		 {},
		 2,
		 "",
		 "kiv: missing.kiv: No such file or directory\n"},
		{"kivdiff", {"dir.kiv", "text"}, {}, 2, "", "kivdiff: dir.kiv: Is a directory\n"},
		// Damage through the pipe: compared up to it; into the temporary file: not
		// compared.
		{"kivdiff",
		 {"bad.kiv", "text"},
		 {},
		 2,
		 "",
		 "kiv: bad.kiv: Unexpected end of input\n"},
		{"kivdiff",
		 {"text.kiv", "bad.kiv"},
		 {},
		 2,
		 "",
		 "kiv: bad.kiv: Unexpected end of input\n"},
		{"kivdiff", {"-"}, {}, 2, "", "kivdiff: -: Filename has an unknown suffix\n"},
		{"kivdiff", {"text"}, {}, 2, "", "kivdiff: text: Filename has an unknown suffix\n"},
		{"kivdiff",
		 {"dir/.kiv"},
		 {},
		 2,
		 "",
		 "kivdiff: dir/.kiv: Filename has an unknown suffix\n"},
		{"kivdiff", {}, {}, 2, "", "kivdiff: missing operand\n" + usage},
		{"kivdiff", {"-u"}, {}, 2, "", "kivdiff: missing operand\n" + usage},
		{"kivdiff",
		 {"text.kiv", "text", "third"},
		 {},
		 2,
		 "",
		 "kivdiff: extra operand 'third'\n" + usage},
		{"kivcmp",
		 {"text.kiv", "text", "1", "2", "3"},
		 {},
		 2,
		 "",
		 "kivcmp: extra operand '3'\n" + cmp_usage},
		{"kivdiff",
		 {"-U"},
		 {},
		 2,
		 "",
		 "kivdiff: option requires an argument -- 'U'\n" + usage},
		{"kivdiff",
		 {"--label"},
		 {},
		 2,
		 "",
		 "kivdiff: option '--label' requires an argument\n" + usage},
		{"kivdiff",
		 {"--from-file=text", "other.kiv"},
		 {},
		 2,
		 "",
		 "kivdiff: --from-file: not supported; compare two files at a time\n"},
		// Trees are refused, as kivgrep refuses them: diff would compare a.kiv and
		// a as two different files, and the compressed ones as they are.
		{"kivdiff",
		 {"-r", "tree1", "tree2"},
		 {},
		 2,
		 "",
		 "kivdiff: -r: not supported; compare two files at a time\n"},
		{"kivdiff",
		 {"tree1", "-Nar", "tree2"},
		 {},
		 2,
		 "",
		 "kivdiff: -r: not supported; compare two files at a time\n"},
		{"kivdiff",
		 {"tree1", "tree2", "--recur"},
		 {},
		 2,
		 "",
		 "kivdiff: --recursive: not supported; compare two files at a time\n"},
		{"kivdiff", {"-Ir", "text.kiv", "text"}, {}, 0, "", ""},
		{"kivdiff", {"--version"}, {}, 0, "kivdiff (KIV Utils) 5.0.4\n", ""},
		{"kivcmp", {"-v"}, {}, 0, "kivcmp (KIV Utils) 5.0.4\n", ""},
	});

	// diff's own trouble.
	const proc::Result r = run("kivdiff", {"text.kiv", "missing"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "diff: missing: No such file or directory\n");
}

// Holds kivdiff at the moment its temporary file exists, sends a signal, and checks that the file
// is gone and that the script died of that same signal, which is what its caller needs to see.
TEST_F(ScriptTest, DiffRemovesItsTemporaryFileOnSignals)
{
	// Standard input stays open: kivdiff waits with other.kiv decompressed into its
	// temporary file. An interrupt from a terminal reaches the whole process group; a
	// signal sent to the script alone acts when diff has finished.
	struct Signal {
		int signal;
		// Whether the signal goes to the script and all its children, or to the script's process
		// only.
		bool to_group;
	};
	for (const Signal c : {Signal{SIGINT, true}, Signal{SIGHUP, true}, Signal{SIGTERM, false},
			       Signal{SIGINT, false}}) {
		SCOPED_TRACE(strsignal(c.signal) + " to the "s + (c.to_group ? "group" : "script"));
		int in[2];
		ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
		proc::Options o = script("kivdiff", {"-", "other.kiv"});
		o.stdin_fd = in[0];
		// The child leads a process group of its own, numbered by its pid. Without this, the
		// signal for the group could not be addressed to -pid and kept away from the test itself.
		o.in_child = [] { setpgid(0, 0); };
		const int pid = proc::spawn(o, path("out"), path("err"));
		close(in[0]);

		std::vector<std::string> made;
		// Polls until the file appears, for at least 20000 times 500 microseconds, or 10 seconds,
		// before giving up.
		for (int i = 0; i < 20000 && made.empty(); ++i) {
			made = temporary_files();
			usleep(500);
		}
		ASSERT_EQ(made.size(), 1u);
		EXPECT_EQ(made[0].rfind("kivdiff.", 0), 0u) << made[0];
		// The decompressed copy must be readable by its owner only.
		EXPECT_EQ(testenv::stat_of(path("tmp/" + made[0])).st_mode & 07777, 0600u);

		kill(c.to_group ? -pid : pid, c.signal);
		// Closed only after the signal was sent. Until then diff waits for input and the script
		// cannot finish; the end of input lets diff end, so that a signal to the script alone can
		// take effect.
		close(in[1]);
		const proc::Result r = proc::wait(pid);
		EXPECT_EQ(r.signal, c.signal) << r.status;
		EXPECT_EQ(temporary_files(), std::vector<std::string>{});
	}
}

// Without a terminal the pagers act like cat. kivless joins the texts without a mark, while
// kivmore puts a header before each when there are several; a file that cannot be opened gets a
// message but no header.
TEST_F(ScriptTest, PagersCopyWhenOutputIsNoTerminal)
{
	const auto header = [](const std::string &name) {
		return "::::::::::::::\n" + name + "\n::::::::::::::\n";
	};
	// A file that fails does not stop the rest: bad.kiv is still printed as far as it goes, and
	// the status becomes 1 at the end. The options with arguments have no effect on the copy, but
	// a wrongly parsed argument would be opened as a file and reported.
	expect_cases({
		{"kivless", {"text.kiv", "other.lzma", "text"}, {}, 0, text + other + text, ""},
		{"kivless", {}, fixture::kiv(text), 0, text, ""},
		{"kivless", {"-"}, text, 0, text, ""},
		{"kivless",
		 {"text.lzma", "missing", "dir", "bad.kiv"},
		 {},
		 1,
		 text + text,
		 "kiv: missing: No such file or directory\nkivless: dir: Is a directory\n"
		 "kiv: bad.kiv: Unexpected end of input\n"},
		// less's options with an argument, in the same word or the next one.
		{"kivless",
		 {"-x", "4", "-P", "prompt", "--tabs", "4", "-j2", "+G", "text.kiv"},
		 {},
		 0,
		 text,
		 ""},
		{"kivless", {"--prom", "p", "-isP", "p", "--", "text.kiv"}, {}, 0, text, ""},
		{"kivless",
		 {"-P"},
		 {},
		 1,
		 "",
		 "kivless: option requires an argument -- 'P'\nTry 'kivless --help' for more "
		 "information.\n"},
		{"kivless", {"--version"}, {}, 0, "kivless (KIV Utils) 5.0.4\n", ""},

		{"kivmore", {"text.kiv"}, {}, 0, text, ""},
		{"kivmore",
		 {"text.kiv", "other.lzma", "-"},
		 text,
		 0,
		 header("text.kiv") + text + header("other.lzma") + other +
			 header("(standard input)") + text,
		 ""},
		{"kivmore", {}, fixture::kiv(other), 0, other, ""},
		{"kivmore",
		 {"text.lzma", "missing", "dir", "bad.kiv"},
		 {},
		 1,
		 header("text.lzma") + text + header("bad.kiv") + text,
		 "kiv: missing: No such file or directory\nkivmore: dir: Is a directory\n"
		 "kiv: bad.kiv: Unexpected end of input\n"},
		{"kivmore", {"-n", "4", "-s", "text.kiv"}, {}, 0, text, ""},
		{"kivmore", {"--lines", "4", "text.kiv"}, {}, 0, text, ""},
		{"kivmore",
		 {"-n"},
		 {},
		 1,
		 "",
		 "kivmore: option '-n' requires an argument\nTry 'kivmore --help' for more "
		 "information.\n"},
		{"kivmore", {"-V"}, {}, 0, "kivmore (KIV Utils) 5.0.4\n", ""},
	});
}

TEST_F(ScriptTest, PagersOnATerminal)
{
	const auto on_terminal = [this](const std::string &name,
					const std::vector<std::string> &args,
					const std::vector<proc::PtyStep> &typed) {
		return proc::run(terminal(name, args, typed));
	};

	// What fits on the screen is shown and the pager leaves by itself.
	proc::Result r = on_terminal("kivless", {"-F", "text.kiv"}, {});
	EXPECT_TRUE(r.exited(0)) << r.out;
	EXPECT_NE(r.out.find("alpha one\r\nbeta two\r\n"), std::string::npos) << r.out;
	r = on_terminal("kivmore", {"text.lzma"}, {});
	EXPECT_TRUE(r.exited(0)) << r.out;
	EXPECT_NE(r.out.find("gamma three\r\nbeta four\r\n"), std::string::npos) << r.out;

	// What does not fit waits for a key, under a prompt that names the file. One less
	// shows them all: :n and :p go from one to the other, q quits.
	std::string lines;
	for (int i = 1; i <= 40; ++i)
		lines += "line " + std::to_string(i) + "\n";
	file("?:.%\\x.kiv", fixture::kiv(lines));
	file("second.lzma", fixture::lzma_alone(lines));
	const std::string first = "?:.%\\x.kiv (file 1 of 2)";
	const std::string second = "second.lzma (file 2 of 2)";
	r = on_terminal("kivless", {"?:.%\\x.kiv", "second.lzma"},
			{{first, ":n"}, {second, ":p"}, {first, "q"}});
	EXPECT_TRUE(r.exited(0)) << r.out;
	const size_t at = r.out.find(first);
	EXPECT_NE(r.out.find(first, r.out.find(second, at)), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("line 40"), std::string::npos) << r.out;

	// kiv's message about a damaged file, which less's screen would cover, is shown
	// once less has ended, once however often less read the file.
	proc::Options o = terminal("kivless", {"bad.kiv", "text.kiv"},
				   {{"Next: text.kiv", ":n"},
				    {"text.kiv (file 2 of 2)", ":p"},
				    {"Next: text.kiv", "q"}});
	o.pty_stderr = true;
	r = proc::run(o);
	EXPECT_TRUE(r.exited(1)) << r.out;
	const std::string message = "kiv: bad.kiv: Unexpected end of input";
	const size_t said = r.out.find(message);
	EXPECT_GT(said, r.out.rfind("Next: text.kiv")) << r.out;
	EXPECT_EQ(said, r.out.rfind(message)) << r.out;
}

TEST_F(ScriptTest, KivlessInterruptStopsTheReadingNotLess)
{
	// Standard input stays open, so kiv would read it for ever: the interrupt has to
	// stop it, and less, which then reaches the end of what it got, must still be there
	// to show it and to quit.
	// More than kiv's first read of 8 KiB, less than a pipe holds.
	std::string lines;
	for (int i = 1; i <= 100000; ++i)
		lines += "line " + std::to_string(i) + "\n";
	const std::string packed = fixture::kiv(lines);
	ASSERT_GT(packed.size(), 8192u);
	// The pipe is filled before anything reads from it, so data larger than its capacity would
	// block the test in write_all().
	ASSERT_LT(packed.size(), 60000u);
	int in[2];
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	testenv::write_all(in[1], packed);

	// The interrupt comes when less waits for a key (it has answered "=" with its
	// message), which it answers with a bell; then G goes to the end of what it got.
	proc::Options o = terminal(
		"kivless", {"-"}, {{"line 9", "="}, {"byte", "\x03"}, {"\a", "G"}, {"(END)", "q"}});
	// The test keeps in[1] open while the script runs, so no end of input comes by itself; only
	// the interrupt can end kiv's reading.
	o.stdin_fd = in[0];
	const proc::Result r = proc::run(o);
	close(in[0]);
	close(in[1]);
	EXPECT_TRUE(r.exited(0)) << r.status << " " << r.signal
				 << (r.timed_out ? " timed out" : "");
	EXPECT_NE(r.out.find("(END)"), std::string::npos) << r.out;
	// The last line needs the whole input decoded, so finding it would mean that the interrupt
	// came too late to prove anything.
	EXPECT_EQ(r.out.find("line 100000"), std::string::npos) << "read to the end";
	EXPECT_EQ(r.err, "");
}

// Expects the same refusal from kiv through each script, with the script's own failure status. For
// "kivgrep -L" the unread input must not be listed as a file without a match, and kivless still
// shows the file that came before.
TEST_F(ScriptTest, StandardInputOnATerminalIsNotRead)
{
	// As kiv does not read compressed data from a terminal, nothing is searched, compared
	// or paged from it.
	struct Run {
		std::string name;
		std::vector<std::string> args;
		int status;
		std::string out;
	};
	for (const Run &s :
	     {Run{"kivgrep", {"-c", "beta"}, 2, ""},
	      Run{"kivgrep", {"-L", "beta", "text.kiv", "-"}, 2, ""},
	      Run{"kivdiff", {"-", "text.kiv"}, 2, ""}, Run{"kivcmp", {"text.kiv", "-"}, 2, ""},
	      Run{"kivless", {"text.lzma", "-"}, 1, text}, Run{"kivmore", {}, 1, ""}}) {
		SCOPED_TRACE(s.name + " with " + std::to_string(s.args.size()) + " arguments");
		proc::Options o = script(s.name, s.args);
		o.pty_stdin = true;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(s.status)) << r.status << " " << r.signal;
		EXPECT_EQ(r.out, s.out);
		EXPECT_EQ(r.err, "kiv: Compressed data cannot be read from a terminal\n");
	}
}

// Copies each script into a directory with kiv and one without, then varies PATH. The one beside
// the script has to win, PATH comes second, and with neither the script stops with its own
// message.
TEST_F(ScriptTest, ScriptsFindKivBesideThemselvesThenOnPath)
{
	// Copies of the scripts in directories of their own, and kiv on PATH or not.
	mkdir(path("alone").c_str(), 0755);
	mkdir(path("beside").c_str(), 0755);
	mkdir(path("onpath").c_str(), 0755);
	mkdir(path("wrong").c_str(), 0755);
	ASSERT_EQ(symlink(testenv::program("kiv").c_str(), path("beside/kiv").c_str()), 0);
	ASSERT_EQ(symlink(testenv::program("kiv").c_str(), path("onpath/kiv").c_str()), 0);
	// A decoy that fails and writes to standard error, so a script that picked it would fail on
	// status, output and message alike.
	testenv::write_file(path("wrong/kiv"), "#!/bin/sh\necho wrong kiv >&2\nexit 1\n", 0755);

	struct Run {
		std::string name;
		std::vector<std::string> args;
		std::string out;
		// The failure status differs by script: 2 for kivgrep and kivdiff, where 1 already has a
		// meaning, and 1 for the pagers.
		int not_found_status;
	};
	for (const Run &s :
	     {Run{"kivgrep", {"-c", "beta", "text.kiv"}, "2\n", 2},
	      Run{"kivdiff",
		  {"-s", "text.kiv", "text"},
		  "Files text.kiv and text are identical\n",
		  2},
	      Run{"kivless", {"text.lzma"}, text, 1}, Run{"kivmore", {"other.kiv"}, other, 1}}) {
		SCOPED_TRACE(s.name);
		const std::string script_text = testenv::read_file(testenv::program(s.name));
		testenv::write_file(path("alone/" + s.name), script_text, 0755);
		testenv::write_file(path("beside/" + s.name), script_text, 0755);

		struct Place {
			std::string script;
			std::string path_dirs;
			bool found;
		};
		// First a kiv beside the script with the decoy on PATH, then a kiv on PATH only, then a
		// PATH entry that does not exist.
		for (const Place &p :
		     {Place{"beside", path("wrong"), true}, Place{"alone", path("onpath"), true},
		      Place{"alone", path("wrong/none"), false}}) {
			SCOPED_TRACE(p.script + " with PATH " + p.path_dirs);
			proc::Options o = script(s.name, s.args);
			// Replaces the build tree's script with the copy, while keeping the arguments and
			// environment that script() set up.
			o.argv[0] = path(p.script + "/" + s.name);
			// The system directories stay, since the scripts need grep, diff and the pagers from
			// there. The last place therefore assumes that no kiv is installed in them.
			o.env["PATH"] = p.path_dirs + ":/usr/bin:/bin";
			const proc::Result r = proc::run(o);
			if (p.found) {
				EXPECT_TRUE(r.exited(0)) << r.err;
				EXPECT_EQ(r.out, s.out);
				EXPECT_EQ(r.err, "");
			} else {
				EXPECT_TRUE(r.exited(s.not_found_status));
				EXPECT_EQ(r.out, "");
				EXPECT_EQ(r.err, s.name + ": kiv: command not found\n");
			}
		}
	}
}

} // namespace
