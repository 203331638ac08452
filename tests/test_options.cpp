// kiv: option values and their errors, memory limits, the environment variables,
// verbosity and exit status, file-name lines, and the help and version texts.

#include <fcntl.h>
#include <lzma.h>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "fixture.h"
#include "kivtest.h"

namespace
{

// Expected after a bad option, a missing argument or an unknown option. The tests compare the
// whole of standard error for equality, so a case that adds this line also states that the hint is
// printed, and a case that leaves it out states that it is not.
const std::string try_help = "kiv: Try `kiv --help' for more information.\n";

// Tests that need only arguments and input call kiv(args, input). Those that set an environment
// variable, a terminal or a descriptor build proc::Options with options(args), change it and pass
// it to proc::run. Most tests are tables of cases run in one scratch directory, so a case that
// consumes a file has to put it back first.
class OptionsTest : public kivtest::KivTest
{
      protected:
	// The physical memory as kiv reports it.
	uint64_t total_ram() const
	{
		// The robot form is one line of three tab-separated numbers: RAM, compression limit,
		// decompression limit. std::stoull stops at the first tab, so "8589934592\t0\t0\n" yields
		// 8589934592. Output that does not start with a number makes it throw, which fails the
		// calling test.
		const proc::Result r = kiv({"--robot", "--info-memory"});
		EXPECT_TRUE(r.exited(0));
		return std::stoull(r.out);
	}
};

std::string without_cr(std::string s)
{
	// Removes every carriage return, also one that stands alone and not before a newline, so the
	// result suits comparisons of text but not of cursor movement.
	std::erase(s, '\r');
	return s;
}

// Mirrors the rounding in kiv's messages: a part of a MiB counts as a whole one. 10485760 gives
// 10, 10485761 gives 11, 1 gives 1 and 0 gives 0. The sum would wrap for n within 2^20 - 1 of the
// 64-bit maximum, so the helper is meant for real memory sizes.
uint64_t round_up_to_mib(uint64_t n)
{
	return (n + (1u << 20) - 1) >> 20;
}

// Each value goes in through --memlimit-compress and comes back as the second field of the robot
// report, so the test sees the number as kiv stored it and not merely that it was accepted.
TEST_F(OptionsTest, NumberValues)
{
	const std::string suffixes =
		"kiv: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n";
	// The upper bound is 2^64 - 1, the same number that "max" stands for in the cases below.
	const std::string range = "kiv: Value of the option `memlimit-compress' must be in the "
				  "range [0, 18446744073709551615]\n";
	struct Case {
		std::string value;
		std::string want; // the stored limit, or the messages when err is set
		bool err;
	};
	// Leading blanks are skipped, but a trailing one is taken as a suffix. The suffix is k, m or g
	// in either case, alone or followed by "i", "B" or "iB" in exactly that spelling, so "KIB" and
	// "Kb" fail. The overflow cases sit on the edge: 17179869183G is (2^34 - 1) * 2^30 = 2^64 -
	// 2^30 and fits, while 17179869184G and 17592186044416M are both exactly 2^64 and do not.
	const std::vector<Case> cases = {
		{"42", "42", false},
		{" \t 42", "42", false},
		{"42 ", "kiv:  : Invalid multiplier suffix\n" + suffixes, true},
		{"max", "18446744073709551615", false},
		{"  max", "18446744073709551615", false},
		{"MAX", "kiv: MAX: Value is not a non-negative decimal integer\n", true},
		{"max1", "kiv: max1: Value is not a non-negative decimal integer\n", true},
		{"16MiB", "16777216", false},
		{"3k", "3072", false},
		{"3Ki", "3072", false},
		{"3KB", "3072", false},
		{"2m", "2097152", false},
		{"1G", "1073741824", false},
		{"1gB", "1073741824", false},
		{"1KIB", "kiv: KIB: Invalid multiplier suffix\n" + suffixes, true},
		{"1kib", "kiv: kib: Invalid multiplier suffix\n" + suffixes, true},
		{"1Kb", "kiv: Kb: Invalid multiplier suffix\n" + suffixes, true},
		{"1T", "kiv: T: Invalid multiplier suffix\n" + suffixes, true},
		{"0x10", "kiv: x10: Invalid multiplier suffix\n" + suffixes, true},
		{"1.5M", "kiv: .5M: Invalid multiplier suffix\n" + suffixes, true},
		{"-1", "kiv: -1: Value is not a non-negative decimal integer\n", true},
		{"", "kiv: : Value is not a non-negative decimal integer\n", true},
		{"18446744073709551615", "18446744073709551615", false},
		{"18446744073709551616", range, true},
		{"99999999999999999999", range, true},
		{"17179869183G", "18446744072635809792", false},
		{"17179869184G", range, true},
		{"17592186044416M", range, true},
	};
	// Read once for all cases, as the first field of every successful report must equal it.
	const uint64_t ram = total_ram();
	for (const Case &c : cases) {
		SCOPED_TRACE("value \"" + c.value + "\"");
		const proc::Result r =
			kiv({"--robot", "--memlimit-compress=" + c.value, "--info-memory"});
		// The bad option stands before --info-memory, so the empty standard output shows that kiv
		// stopped at the value and did not go on to the report.
		if (c.err) {
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, c.want);
		} else {
			EXPECT_TRUE(r.exited(0));
			// The 0 in the third field also checks that the compression limit leaves the
			// decompression limit alone.
			EXPECT_EQ(r.out, std::to_string(ram) + "\t" + c.want + "\t0\n");
			EXPECT_EQ(r.err, "");
		}
	}
}

TEST_F(OptionsTest, RangesNameTheOption)
{
	// A percentage is checked under the option's name with "%" added, and -M and --memory both
	// report as memlimit. The percent sign is taken off before the number is parsed, which is why
	// "x%" is reported as "x". 0% is out of range although a plain 0 is a valid limit. 4294967296
	// is 2^32, one more than the largest thread count.
	const std::vector<Refusal> cases = {
		{{"-M", "0%"},
		 "kiv: Value of the option `memlimit%' must be in the range [1, 100]\n"},
		{{"-M", "101%"},
		 "kiv: Value of the option `memlimit%' must be in the range [1, 100]\n"},
		{{"--memory=101%"},
		 "kiv: Value of the option `memlimit%' must be in the range [1, 100]\n"},
		{{"--memlimit-decompress=0%"},
		 "kiv: Value of the option `memlimit-decompress%' "
		 "must be in the range [1, 100]\n"},
		{{"--memlimit-compress=x%"},
		 "kiv: x: Value is not a non-negative decimal integer\n"},
		{{"-T", "4294967296"},
		 "kiv: Value of the option `threads' must be in the range [0, 4294967295]\n"},
		{{"--threads=-2"}, "kiv: -2: Value is not a non-negative decimal integer\n"},
	};
	// The run after this call names witness, which this test does not create itself, so the file
	// has to be in place when the call returns. That run passes -k to keep it.
	expect_refusals(cases);
	// The largest values are accepted.
	const proc::Result ok = kiv({"-T", "4294967295", "-M", "100%", "-k", "witness"});
	EXPECT_TRUE(ok.exited(0)) << ok.err;
}

TEST_F(OptionsTest, MemoryLimitsAsSet)
{
	const uint64_t ram = total_ram();
	const std::string r = std::to_string(ram);
	struct Case {
		std::vector<std::string> args; // given before --info-memory
		std::string want;
	};
	// -M sets both limits and the specific options one each, with the last setting winning: 100MiB
	// followed by --memlimit-decompress=5 leaves 104857600 and 5. Percentages multiply before they
	// divide: for 1099 bytes, 33% is 1099 * 33 / 100 = 362, whereas dividing first would give 330.
	// A limit of 0 means none, but 100% is stored as the full RAM size.
	const std::vector<Case> cases = {
		{{}, r + "\t0\t0\n"},
		{{"-M", "50%"},
		 r + "\t" + std::to_string(ram / 2) + "\t" + std::to_string(ram / 2) + "\n"},
		{{"-M33%"},
		 r + "\t" + std::to_string(ram * 33 / 100) + "\t" + std::to_string(ram * 33 / 100) +
			 "\n"},
		{{"--memlimit-decompress=100%"}, r + "\t0\t" + r + "\n"},
		{{"--memlimit-compress=10MiB"}, r + "\t10485760\t0\n"},
		{{"-M", "100MiB", "-M", "0"}, r + "\t0\t0\n"},
		{{"-M", "100MiB", "--memlimit-decompress=5"}, r + "\t104857600\t5\n"},
	};
	for (const Case &c : cases) {
		// front() on an empty vector is undefined, hence the test for the case without options.
		// Several cases share "-M" as their first word, so the trace alone may not single out the
		// failing one.
		SCOPED_TRACE(c.args.empty() ? "no option" : c.args.front());
		// The case's options go between --robot and --info-memory, so that the output form and the
		// limits are both settled when the report is printed.
		std::vector<std::string> args = {"--robot"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		args.push_back("--info-memory");
		const proc::Result res = kiv(args);
		EXPECT_TRUE(res.exited(0));
		EXPECT_EQ(res.out, c.want);
	}
}

TEST_F(OptionsTest, InfoMemoryHumanForm)
{
	const uint64_t ram = total_ram();
	const std::string ram_line =
		"Total amount of physical memory (RAM):  " + std::to_string(round_up_to_mib(ram)) +
		" MiB (" + std::to_string(ram) + " B)\n";

	// Kept for the loop at the end, which expects exactly this output again. "Disabled" is how the
	// human form shows the 0 of the robot form.
	const proc::Result plain = kiv({"--info-memory"});
	EXPECT_TRUE(plain.exited(0));
	EXPECT_EQ(plain.out, ram_line + "Memory usage limit for compression:     Disabled\n"
					"Memory usage limit for decompression:   Disabled\n");

	// The two limits cover both sides of the rounding: 10485760 bytes are exactly 10 MiB, and 1
	// byte is still shown as 1 MiB beside its exact count.
	const proc::Result set =
		kiv({"--memlimit-compress=10MiB", "--memlimit-decompress=1", "--info-memory"});
	EXPECT_TRUE(set.exited(0));
	EXPECT_EQ(set.out, ram_line +
				   "Memory usage limit for compression:     10 MiB (10485760 B)\n"
				   "Memory usage limit for decompression:   1 MiB (1 B)\n");

	// --info-memory acts when it is read: later options change nothing, and --robot
	// after it leaves the human form.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--info-memory", "-M", "10MiB"},
	      std::vector<std::string>{"--info-memory", "--robot"}}) {
		const proc::Result r = kiv(args);
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.out, plain.out);
	}
}

TEST_F(OptionsTest, RobotOutsideListModeIsRefused)
{
	// One witness serves all three modes because a refusal must not touch it; the check inside the
	// loop confirms that before the next mode runs.
	make_witness();
	for (const std::string mode : {"-z", "-d", "-t"}) {
		const proc::Result r = kiv({"--robot", mode, "witness"});
		EXPECT_TRUE(r.exited(1)) << mode;
		EXPECT_EQ(
			r.err,
			"kiv: Compression and decompression with --robot are not supported yet.\n");
		expect_witness_untouched();
	}
}

TEST_F(OptionsTest, CommandLineErrors)
{
	struct Case {
		std::vector<std::string> args;
		std::string err;
	};
	// Format and check names are matched in exact case, so "KIV" and "CRC32" are unknown. In the
	// -S case the faulty option comes after the file name, which shows that all options are parsed
	// before the first file is handled. With -q the hint disappears, with -qq the error too, yet
	// the exit status stays 1.
	const std::vector<Case> cases = {
		{{"-x", "witness"}, "kiv: invalid option -- 'x'\n" + try_help},
		{{"--no-such-option", "witness"},
		 "kiv: unrecognized option '--no-such-option'\n" + try_help},
		{{"-k", "witness", "-S"}, "kiv: option requires an argument -- 'S'\n" + try_help},
		{{"-F", "KIV", "witness"}, "kiv: KIV: Unknown file format type\n"},
		{{"--format=", "witness"}, "kiv: : Unknown file format type\n"},
		{{"-C", "CRC32", "witness"}, "kiv: CRC32: Unsupported integrity check type\n"},
		// The usage hint is a warning-level message; fatal errors are errors.
		{{"-q", "-x", "witness"}, "kiv: invalid option -- 'x'\n"},
		{{"-q", "-F", "KIV", "witness"}, "kiv: KIV: Unknown file format type\n"},
		{{"-qq", "-F", "KIV", "witness"}, ""},
		{{"-qq", "--memlimit=1x", "witness"}, ""},
	};
	make_witness();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.front());
		const proc::Result r = kiv(c.args);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
		expect_witness_untouched();
	}
}

TEST_F(OptionsTest, EnvironmentVariables)
{
	// A missing argument in KIV_OPT ends the run before the command line is read.
	proc::Options o = options({"--version"});
	// -T needs a value and none follows in the variable. --version on the command line would print
	// text and succeed, so the empty output and status 1 show that it was not reached.
	o.env["KIV_OPT"] = "-T";
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kiv: option requires an argument -- 'T'\n" + try_help);

	// Words that are not options are ignored; names come only from the command line.
	testenv::write_file(path("a"), "aaa\n");
	make_witness();
	o = options({"a"});
	// The variable is split at spaces, tabs and newlines, including those at either end. "-k" must
	// take effect, which the surviving a proves, while "witness" must not become an input name.
	o.env["KIV_OPT"] = " witness\t-k\n";
	const proc::Result ignored = proc::run(o);
	EXPECT_TRUE(ignored.exited(0)) << ignored.err;
	EXPECT_EQ(testenv::read_file(path("a")), "aaa\n");
	EXPECT_TRUE(testenv::exists(path("a.kiv")));
	expect_witness_untouched();

	// The command line overrides KIV_OPT, which overrides KIV_DEFAULTS.
	unlink(path("a.kiv").c_str());
	// Assigning fresh options drops the KIV_OPT of the previous run. The file a is still there
	// because that run kept it, and its a.kiv was removed above.
	o = options({"-z", "a"});
	// The three settings combine: -z has to beat the -d from KIV_OPT, and the -c from KIV_DEFAULTS
	// has to stay in force as nothing later cancels it. Compressed data in order.out that decodes
	// to the contents of a shows both.
	o.env["KIV_DEFAULTS"] = "-c";
	o.env["KIV_OPT"] = "-d";
	const proc::Result order = proc::run(o);
	EXPECT_TRUE(order.exited(0)) << order.err;
	const proc::Result back = kiv({"-d"}, order.out);
	EXPECT_EQ(back.out, "aaa\n");
}

TEST_F(OptionsTest, VerbosityAndExitStatus)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	// One skipped directory gives two lines, both at warning level, so they appear or vanish
	// together.
	const std::string warning = "kiv: dir: Is a directory, skipping\n"
				    "kiv: Use -r (--recursive) to walk directories\n";
	const std::string error = "kiv: missing: No such file or directory\n";
	struct Case {
		std::vector<std::string> args;
		std::string err;
		int status;
	};
	// A warning gives status 2 and an error 1, and the error wins whichever comes first. -Q turns
	// the 2 into 0 without hiding the message and does not affect the 1; -q hides the message
	// without changing the status. -v and -q cancel each other out.
	const std::vector<Case> cases = {
		{{"dir"}, warning, 2},
		{{"-q", "dir"}, "", 2},
		{{"-Q", "dir"}, warning, 0},
		{{"-q", "-Q", "dir"}, "", 0},
		{{"-v", "-q", "dir"}, warning, 2},
		{{"missing"}, error, 1},
		{{"-q", "missing"}, error, 1},
		{{"-qq", "missing"}, "", 1},
		{{"-Q", "missing", "dir"}, error + warning, 1},
		{{"-Q", "dir", "missing"}, warning + error, 1},
		{{"-q", "dir", "missing"}, error, 1},
		// -qqq stays at silent, so one -v brings back the errors only.
		{{"-qqq", "-v", "dir", "missing"}, error, 1},
	};
	for (const Case &c : cases) {
		// The trace joins all arguments, since many cases share the same first word.
		std::string what;
		for (const std::string &a : c.args)
			what += a + " ";
		SCOPED_TRACE(what);
		const proc::Result r = kiv(c.args);
		EXPECT_TRUE(r.exited(c.status)) << r.status;
		EXPECT_EQ(r.err, c.err);
	}
}

TEST_F(OptionsTest, FileNameLinesOnTerminal)
{
	struct Case {
		std::vector<std::string> args;
		// Unset means that no list file is written for the case; an empty string would instead
		// mean an empty list.
		std::optional<std::string> list;
		std::string first;  // the first line
		std::string second; // the line after the empty separator; empty: none
	};
	// With names from the command line alone the total is known, giving "(1/2)". With a list kiv
	// reads names as it goes and shows just the position, "(1)". Standard input counts as a file
	// like the others.
	const std::vector<Case> cases = {
		{{"-v", "a", "b"}, std::nullopt, "a (1/2)", "b (2/2)"},
		{{"-v", "--files=list"}, "a\nb\n", "a (1)", "b (2)"},
		{{"-v", "-c", "-", "a"}, std::nullopt, "(stdin) (1/2)", "a (2/2)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		testenv::write_file(path("a"), "aaa\n");
		testenv::write_file(path("b"), "bbb\n");
		// A case without -c turns a and b into a.kiv and b.kiv. The inputs are therefore written
		// again and the old outputs removed, or the next case would find its target already there.
		unlink(path("a.kiv").c_str());
		unlink(path("b.kiv").c_str());
		if (c.list)
			testenv::write_file(path("list"), *c.list);
		proc::Options o = options(c.args);
		// Set for every case, though only the one with "-" among its names has a use for it.
		o.stdin_data = "from stdin\n";
		o.pty_stderr = true;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		const std::string err = without_cr(r.err);
		// Taking one character more than the name line includes its newline, so a longer line that
		// merely begins with the expected text fails.
		EXPECT_EQ(err.substr(0, c.first.size() + 1), c.first + "\n") << err;
		EXPECT_NE(err.find("\n\n" + c.second + "\n"), std::string::npos) << err;
	}

	// A single file from standard input gets no name line.
	proc::Options o = options({"-v"});
	o.stdin_data = "from stdin\n";
	o.pty_stderr = true;
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	// The run still writes other verbose output, so the test looks for the absence of this line
	// and not for empty output.
	EXPECT_EQ(without_cr(r.err).find("(stdin) (1/1)"), std::string::npos) << r.err;

	// Without a terminal the name does not come first.
	testenv::write_file(path("a"), "aaa\n");
	unlink(path("a.kiv").c_str());
	const proc::Result piped = kiv({"-v", "a"});
	EXPECT_TRUE(piped.exited(0));
	// "a (1/1)\n" is 8 characters long. Only the start is compared, because the name may still
	// appear later in the output.
	EXPECT_NE(piped.err.substr(0, 8), "a (1/1)\n");
}

// Wraps the option list in the text that opens and closes the short help. The middle must end with
// a newline, because the one added after it is what makes the blank line before "With no FILE".
// The two PACKAGE macros have to be string literals, as they are joined to their neighbours at
// compile time.
std::string usage_and_tail(const std::string &middle)
{
	return "Usage: kiv [OPTION]... [FILE]...\n"
	       "Compress or decompress FILEs in the .kiv format.\n\n" +
	       middle + "\nWith no FILE, or when FILE is -, read standard input.\n\n" +
	       "Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).\n"
	       "KIV Utils home page: <" PACKAGE_URL ">\n";
}

TEST_F(OptionsTest, ShortHelp)
{
	const std::string want = usage_and_tail(
		"  -z, --compress      force compression\n"
		"  -d, --decompress    force decompression\n"
		"  -t, --test          test compressed file integrity\n"
		"  -l, --list          list information about .kiv files\n"
		"  -k, --keep          keep (don't delete) input files\n"
		"  -f, --force         force overwrite of output file and (de)compress links\n"
		"  -c, --stdout        write to standard output and don't delete input files\n"
		"  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
		"                      decompressor memory usage into account before using 7-9!\n"
		"  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
		"                      does not affect decompressor memory requirements\n"
		"  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
		"  -v, --verbose       be verbose; specify twice for even more verbose\n"
		"  -h, --help          display this short help and exit\n"
		"  -H, --long-help     display the long help (lists also the advanced options)\n"
		"  -V, --version       display the version number and exit\n");
	for (const std::string opt : {"-h", "--help"}) {
		// Help ends the run as soon as it is read: neither the --version after it nor the missing
		// file may add anything to the output or change the status.
		const proc::Result r = kiv({opt, "--version", "no-such-file"});
		EXPECT_TRUE(r.exited(0)) << opt;
		EXPECT_EQ(r.out, want) << opt;
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(OptionsTest, LongHelp)
{
	const proc::Result r = kiv({"--long-help"});
	EXPECT_TRUE(r.exited(0));
	EXPECT_EQ(r.err, "");
	// The short form is compared with the long one here, so the checks below need to look at one
	// text only.
	const proc::Result h = kiv({"-H"});
	EXPECT_EQ(h.out, r.out);

	// Pieces in the order they must appear, each whole.
	const std::vector<std::string> pieces = {
		"Usage: kiv [OPTION]... [FILE]...\n"
		"Compress or decompress FILEs in the .kiv format.\n\n"
		"Mandatory arguments to long options are mandatory for short options too.\n\n"
		" Operation mode:\n\n"
		"  -z, --compress      force compression\n",
		"  -l, --list          list information about .kiv files\n\n"
		" Operation modifiers:\n\n"
		"  -k, --keep          keep (don't delete) input files\n",
		"  -c, --stdout        write to standard output and don't delete input files\n"
		"      --no-sparse     do not create sparse files when decompressing\n",
		"      --files0[=FILE] like --files but use the null character as terminator\n"
		"  -r, --recursive     operate recursively on directories: handle every regular\n"
		"                      file below them whose name the operation takes\n"
		"      --output-dir=DIR\n"
		"                      write output files into DIR instead of beside the input\n"
		"                      files; with -r, keep the paths below each directory\n"
		"      --salvage       decompress or test a damaged .kiv file block by block:\n"
		"                      every intact block, zeros for lost ones, and a report\n\n"
		" Basic file format and compression options:\n\n"
		"  -F, --format=FMT    file format to encode or decode; possible values are\n"
		"                      `auto' (default), `kiv', `lzma', and `raw'\n",
		"                      `crc32', `crc64' (default), or `sha256'\n"
		"  -0 ... -9           compression preset; default is 6; take compressor *and*\n",
		// The options this project added, with the other compression options.
		"                      does not affect decompressor memory requirements\n"
		"  -T, --threads=NUM   code .kiv files with up to NUM threads; 0 means one per\n"
		"                      processor core; the default, 1, codes as without -T\n"
		"                      with several files, up to NUM of them are coded at once,\n"
		"                      each as alone, their output and messages in their order\n"
		"      --block-size=SIZE\n"
		"                      compress .kiv files in blocks of SIZE bytes, which\n"
		"                      threads can decompress in parallel; 0 means the size\n"
		"                      threaded compression takes by default\n"
		"      --rsyncable     end .kiv blocks where the data says, so that a small\n"
		"                      change to the input changes only a few blocks of the\n"
		"                      output (for rsync and backups); --block-size sets their\n"
		"                      average, by default the LZMA2 dictionary size\n"
		"      --memlimit-compress=LIMIT\n",
		"                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults\n"
		"      --no-adjust     if compression settings exceed the memory usage limit,\n",
		"                      give an error instead of adjusting the settings "
		"downwards\n\n"
		" Custom filter chain for compression (alternative for using presets):\n\n"
		"  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n",
		"                        depth=NUM  maximum search depth; 0=automatic (default)\n\n"
		"  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n",
		"                        start=NUM  start offset for conversions (default=0)\n\n"
		"  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n",
		"                                   from each other (1-256; 1)\n\n"
		" Other options:\n\n"
		"  -q, --quiet         suppress warnings; specify twice to suppress errors too\n",
		"  -v, --verbose       be verbose; specify twice for even more verbose\n"
		"  -Q, --no-warn       make warnings not affect the exit status\n"
		"      --robot         use machine-parsable messages (useful for scripts)\n\n"
		"      --info-memory   display the total amount of RAM and the currently active\n"
		"                      memory usage limits, and exit\n"
		"  -h, --help          display the short help (lists only the basic options)\n"
		"  -H, --long-help     display this long help and exit\n"
		"  -V, --version       display the version number and exit\n\n"
		"With no FILE, or when FILE is -, read standard input.\n\n"
		"Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).\n"
		"KIV Utils home page: <" PACKAGE_URL ">\n",
	};
	// Each search starts where the previous piece ended, which enforces the order and forbids
	// overlaps. Text between two pieces is not checked, so wording outside them can change without
	// failing the test.
	size_t pos = 0;
	for (const std::string &piece : pieces) {
		const size_t found = r.out.find(piece, pos);
		// Has to stop the test: adding the piece's size to npos would wrap around to a small
		// position, and the later searches would start near the top again.
		ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << piece;
		pos = found + piece.size();
	}
	// Together with the check of the first piece, this pins both ends: nothing may follow the last
	// piece or precede the first.
	EXPECT_EQ(pos, r.out.size());
	EXPECT_TRUE(r.out.starts_with(pieces.front()));

	// Every long option is in it, but the other names of options it lists.
	const std::set<std::string> aliases = {"uncompress", "to-stdout", "memory", "fast", "best"};
	// The names are taken from the program's own source and not repeated here, so an option added
	// there without a line in the long help is caught.
	for (const std::string &name : testenv::long_options("src/kiv/args.cpp")) {
		if (aliases.count(name))
			continue;
		// The name must be followed by "=", "[" or a space, the ways the help continues after an
		// option. Without that, "--files" would be satisfied by "--files0". An option placed
		// directly before a line break would not match.
		EXPECT_TRUE(std::regex_search(r.out, std::regex(" --" + name + "[=[ ]")))
			<< "--" << name << " is not in the long help";
	}
}

TEST_F(OptionsTest, Version)
{
	// The liblzma part is asked of the library this test runs with, so the expected text follows
	// an upgrade, provided that kiv uses the same library.
	const std::string human =
		"kiv (KIV Utils) 5.0.4\nliblzma " + std::string(lzma_version_string()) + "\n";
	const std::string robot =
		"KIV_VERSION=50000042\nLIBLZMA_VERSION=" + std::to_string(lzma_version_number()) +
		"\n";
	struct Case {
		std::vector<std::string> args;
		std::string want;
	};
	// --version prints when it is read, so --robot has an effect before it and none after it.
	const std::vector<Case> cases = {
		{{"--version"}, human},
		{{"-V", "--help"}, human},
		{{"--robot", "--version"}, robot},
		{{"--version", "--robot"}, human},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.front());
		const proc::Result r = kiv(c.args);
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.out, c.want);
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(OptionsTest, TextOutputToFullDevice)
{
	// On Linux this device opens normally and fails each write with "No space left on device",
	// which lets the test provoke an output error without filling a disk. Systems without it skip
	// the test.
	const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (full < 0)
		GTEST_SKIP() << "no /dev/full";
	struct Case {
		std::vector<std::string> args;
		std::string err;
	};
	const std::string failed =
		"kiv: Writing to standard output failed: No space left on device\n";
	// -q keeps the message because it is an error, and -qq drops it. The status is 1 in all cases,
	// so a script notices lost output even when nothing is printed.
	const std::vector<Case> cases = {
		{{"--help"}, failed},
		{{"--long-help"}, failed},
		{{"--version"}, failed},
		{{"--robot", "--version"}, failed},
		{{"--info-memory"}, failed},
		{{"-q", "--help"}, failed},
		{{"-qq", "--help"}, ""},
		{{"-qq", "--version"}, ""},
		{{"-qq", "--robot", "--info-memory"}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		proc::Options o = options(c.args);
		// The same descriptor serves every run and is closed after the loop. The checks in the
		// loop are EXPECT and not ASSERT, so a failing case does not leave before the close.
		o.stdout_fd = full;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, c.err);
	}
	close(full);
}

// What liblzma's encoder needs for preset 6 with the given dictionary size (0: the
// preset's own).
uint64_t preset6_encoder_memusage(uint32_t dict_size)
{
	lzma_options_lzma opt;
	// lzma_lzma_preset returns true on failure, the reverse of the usual sense, hence
	// EXPECT_FALSE.
	EXPECT_FALSE(lzma_lzma_preset(&opt, 6));
	if (dict_size != 0)
		opt.dict_size = dict_size;
	// liblzma reads the chain up to the entry with LZMA_VLI_UNKNOWN, so that terminator must stay
	// last. The chain points at the local opt, which is fine as it is used before the function
	// returns.
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	return lzma_raw_encoder_memusage(filters);
}

// Takes no dictionary size: the raw decoding case it serves uses the preset as it is, because kiv
// does not shrink anything when decoding.
uint64_t preset6_decoder_memusage()
{
	lzma_options_lzma opt;
	EXPECT_FALSE(lzma_lzma_preset(&opt, 6));
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	return lzma_raw_decoder_memusage(filters);
}

TEST_F(OptionsTest, DictionaryShrinksToMemoryLimit)
{
	// A limit that a 4 MiB dictionary just fits and 5 MiB does not.
	const uint64_t limit = preset6_encoder_memusage(4u << 20);
	// If 5 MiB fitted as well, kiv could stop shrinking there and the expected "to 4 MiB" would be
	// wrong. Asking liblzma for both figures avoids fixed numbers that depend on its version.
	ASSERT_GT(preset6_encoder_memusage(5u << 20), limit);
	const std::string data = testenv::text_data(100000);
	testenv::write_file(path("a"), data);

	const proc::Result r = kiv({"--memlimit-compress=" + std::to_string(limit), "a"});
	EXPECT_TRUE(r.exited(0));
	// The limit is shown rounded up to whole MiB although it was given in bytes. The adjustment is
	// reported but leaves the exit status at 0.
	EXPECT_EQ(r.err, "kiv: Adjusted LZMA2 dictionary size from 8 MiB to 4 MiB to not "
			 "exceed the memory usage limit of " +
				 std::to_string(round_up_to_mib(limit)) + " MiB\n");
	EXPECT_FALSE(testenv::exists(path("a")));
	ASSERT_TRUE(testenv::exists(path("a.kiv")));

	// The stream really uses the smaller dictionary: a 6 MiB decoder suffices, which
	// the 8 MiB dictionary would not.
	const proc::Result d = kiv({"-dc", "--memlimit-decompress=6MiB", "a.kiv"});
	EXPECT_TRUE(d.exited(0)) << d.err;
	EXPECT_EQ(d.out, data);

	// With -q the adjustment is silent.
	const proc::Result q =
		kiv({"-q", "--memlimit-compress=" + std::to_string(limit), "-c"}, "x");
	EXPECT_TRUE(q.exited(0));
	EXPECT_EQ(q.err, "");
}

TEST_F(OptionsTest, NoAdjustRefusesTooSmallLimit)
{
	// The limit is enough for a 4 MiB dictionary, so without --no-adjust the run would succeed
	// with a smaller one. The need is that of the preset's own size, which is what the refusal
	// must quote.
	const uint64_t limit = preset6_encoder_memusage(4u << 20);
	const uint64_t need = preset6_encoder_memusage(0);
	const std::string mem_line = "kiv: " + std::to_string(round_up_to_mib(need)) +
				     " MiB of memory is required. The limit is " +
				     std::to_string(round_up_to_mib(limit)) + " MiB.\n";
	// --no-adjust works before or after the limit, so the check must come once all options are
	// known. The two lines are errors: they survive -q and vanish with -qq. In the raw case the
	// preset warnings come first, as the chain is chosen before its memory use is checked.
	const std::vector<Refusal> cases = {
		{{"--no-adjust", "--memlimit-compress=" + std::to_string(limit)},
		 "kiv: Memory usage limit is too low for the given filter setup.\n" + mem_line},
		{{"--memlimit-compress=" + std::to_string(limit), "--no-adjust", "-q"},
		 "kiv: Memory usage limit is too low for the given filter setup.\n" + mem_line},
		{{"--no-adjust", "--memlimit-compress=" + std::to_string(limit), "-qq"}, ""},
		// Raw decoding is sized against the decompression limit and never adjusted.
		{{"-F", "raw", "-d", "--memlimit-decompress=1MiB"},
		 "kiv: Using a preset in raw mode is discouraged.\n"
		 "kiv: The exact options of the presets may vary between software versions.\n"
		 "kiv: Memory usage limit is too low for the given filter setup.\n"
		 "kiv: " +
			 std::to_string(round_up_to_mib(preset6_decoder_memusage())) +
			 " MiB of memory is required. The limit is 1 MiB.\n"},
		// Even a 1 MiB dictionary needs more than 1 MiB.
		{{"--memlimit-compress=1MiB"},
		 "kiv: Memory usage limit is too low for the given filter setup.\n"
		 "kiv: " +
			 std::to_string(round_up_to_mib(preset6_encoder_memusage(1u << 20))) +
			 " MiB of memory is required. The limit is 1 MiB.\n"},
	};
	expect_refusals(cases);
}

TEST_F(OptionsTest, RawDecodingWithPresetWarns)
{
	const std::string data = testenv::text_data(30000);
	// A raw stream has no header to record its settings, so encoder and decoder must agree
	// beforehand. Preset 6 is used here because it is what kiv falls back to when no filter
	// options are given.
	const std::string raw = fixture::raw_lzma2(data, 6);
	const proc::Result r = kiv({"-F", "raw", "-d", "-c"}, raw);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	// Both lines are warnings, as -q below removes them, but unlike a skipped directory they leave
	// the status at 0.
	EXPECT_EQ(r.err, "kiv: Using a preset in raw mode is discouraged.\n"
			 "kiv: The exact options of the presets may vary between software "
			 "versions.\n");

	const proc::Result q = kiv({"-q", "--format=raw", "-dc"}, raw);
	EXPECT_TRUE(q.exited(0));
	EXPECT_EQ(q.out, data);
	EXPECT_EQ(q.err, "");
}

} // namespace
