// peekhdr: the report for .lzma headers, its failures, options and output errors.

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "fixture.h"
#include "kivtest.h"

namespace
{

// The properties byte packs three values as (pb * 5 + lp) * 9 + lc. Here (2 * 5 + 0) * 9 + 3 = 93
// = 0x5D, hence the 3, 0, 2 that most tests expect.
constexpr uint8_t props_lc3_lp0_pb2 = 0x5D;

class PeekhdrTest : public kivtest::ProgramTest
{
      protected:
	proc::Result peekhdr(const std::vector<std::string> &args,
			     std::optional<std::string> in = std::nullopt, int stdout_fd = -1)
	{
		return run_program("peekhdr", args, std::move(in), stdout_fd);
	}
};

// The five report lines, with the size and dictionary fields as they should read.
std::string fields(const std::string &size, const std::string &dict, unsigned lc, unsigned lp,
		   unsigned pb)
{
	// The padding starts every value in the same column. The text ends with its own newline, so a
	// further "\n" added by a caller stands for an empty line.
	return "Uncompressed size:             " + size +
	       "\nDictionary size:               " + dict +
	       "\nLiteral context bits (lc):     " + std::to_string(lc) +
	       "\nLiteral pos bits (lp):         " + std::to_string(lp) +
	       "\nNumber of pos bits (pb):       " + std::to_string(pb) + "\n";
}

TEST_F(PeekhdrTest, StandardInputHasNeitherEmptyLinesNorName)
{
	const auto r = peekhdr({}, fixture::lzma_header(props_lc3_lp0_pb2, 8388608, 1572864));
	EXPECT_TRUE(r.exited(0));
	EXPECT_EQ(r.out, fields("2 MB (1572864 bytes)", "8 MB (2^23 bytes)", 3, 0, 2));
	EXPECT_EQ(r.err, "");
}

TEST_F(PeekhdrTest, FieldsAreRoundedAndDecoded)
{
	struct Case {
		uint8_t props;
		uint32_t dict;
		uint64_t size;
		std::string want_size, want_dict;
		unsigned lc, lp, pb;
	};
	// Sizes go to the nearest MiB with halves rounded up: 1572864 is exactly 1.5 MiB and gives 2,
	// one byte less gives 1. The exponent is rounded down instead, so 3 MiB reads 2^21, and a
	// dictionary of 0 reads 2^0 just like 1. A size of UINT64_MAX means unknown; one less is a
	// real size, where adding half a MiB in 64 bits before dividing would overflow. The last three
	// rows move lc, lp and pb apart, e.g. (0 * 5 + 2) * 9 + 1 = 19 for lc 1, lp 2, pb 0.
	const std::vector<Case> cases = {
		{props_lc3_lp0_pb2, 8388608, 1572864, "2 MB (1572864 bytes)", "8 MB (2^23 bytes)",
		 3, 0, 2},
		{props_lc3_lp0_pb2, 3145728, 1572863, "1 MB (1572863 bytes)", "3 MB (2^21 bytes)",
		 3, 0, 2},
		{props_lc3_lp0_pb2, 524288, UINT64_MAX, "Unknown", "1 MB (2^19 bytes)", 3, 0, 2},
		// Near the top of both ranges the rounding must not wrap around.
		{props_lc3_lp0_pb2, UINT32_MAX, UINT64_MAX - 1,
		 "17592186044416 MB (18446744073709551614 bytes)", "4096 MB (2^31 bytes)", 3, 0, 2},
		{0, 524287, 0, "0 MB (0 bytes)", "0 MB (2^18 bytes)", 0, 0, 0},
		{0, 0, 524288, "1 MB (524288 bytes)", "0 MB (2^0 bytes)", 0, 0, 0},
		{0, 1, 524287, "0 MB (524287 bytes)", "0 MB (2^0 bytes)", 0, 0, 0},
		{(0 * 5 + 2) * 9 + 1, 1u << 20, 1u << 20, "1 MB (1048576 bytes)",
		 "1 MB (2^20 bytes)", 1, 2, 0},
		{(4 * 5 + 4) * 9 + 0, 1u << 26, 1u << 30, "1024 MB (1073741824 bytes)",
		 "64 MB (2^26 bytes)", 0, 4, 4},
		{(4 * 5 + 0) * 9 + 4, 1u << 16, 1, "0 MB (1 bytes)", "0 MB (2^16 bytes)", 4, 0, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want_size + " / " + c.want_dict);
		const auto r = peekhdr({}, fixture::lzma_header(c.props, c.dict, c.size));
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.out, fields(c.want_size, c.want_dict, c.lc, c.lp, c.pb));
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(PeekhdrTest, FileAndStandardInputLayout)
{
	const std::string data = testenv::text_data(5000);
	const auto known = file("known.lzma", fixture::lzma_alone(data, 1u << 22, true));
	// Only the header is read: a damaged body behind it goes unnoticed.
	const std::string damaged = fixture::truncated(fixture::lzma_alone(data), 40) + "junk";

	// Standard input is named by "-" here, and even next to a named file it gets no name and no
	// empty line of its own.
	const auto r = peekhdr({known, "-"}, damaged);
	EXPECT_TRUE(r.exited(0));
	EXPECT_EQ(r.out, "\nknown.lzma\n" +
				 fields("0 MB (5000 bytes)", "4 MB (2^22 bytes)", 3, 0, 2) + "\n" +
				 fields("Unknown", "1 MB (2^20 bytes)", 3, 0, 2));
	EXPECT_EQ(r.err, "");

	const auto twice = peekhdr({known, known});
	EXPECT_TRUE(twice.exited(0));
	const std::string one =
		"known.lzma\n" + fields("0 MB (5000 bytes)", "4 MB (2^22 bytes)", 3, 0, 2) + "\n";
	// The empty line in front comes once per run, not once per file; after that each named file
	// adds only the one behind it.
	EXPECT_EQ(twice.out, "\n" + one + one);
}

TEST_F(PeekhdrTest, BadFilesAreReportedAndTheRestStillShown)
{
	// The header is 13 bytes: one for the properties, four for the dictionary size and eight for
	// the uncompressed size. Cutting it to 12 tests the longest input that is still too short.
	const std::string header = fixture::lzma_header(props_lc3_lp0_pb2, 1u << 20, 100);
	const auto short_file = file("short", header.substr(0, 12));
	const auto empty = file("empty", "");
	// The largest valid properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out
	// of range.
	const auto bad_props = file("bad", fixture::lzma_header(225, 1u << 20, 100));
	const auto good = file("good", header);
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);

	// The five newlines before "good" are the one that starts the output plus one each for short,
	// bad, dir and empty. The directory counts because it opens and only reading it fails; missing
	// never opens and adds none. One failure is enough for status 1, even though the last file
	// succeeds.
	const auto r = peekhdr({short_file, "missing", bad_props, "dir", empty, good});
	EXPECT_TRUE(r.exited(1));
	// Every file that could be opened is followed by an empty line, shown or not.
	EXPECT_EQ(r.out, "\n\n\n\n\ngood\n" +
				 fields("0 MB (100 bytes)", "1 MB (2^20 bytes)", 3, 0, 2) + "\n");
	EXPECT_EQ(r.err, "peekhdr: short: File is too small to be a .lzma file\n"
			 "peekhdr: missing: No such file or directory\n"
			 "peekhdr: bad: Not a .lzma file\n"
			 "peekhdr: dir: Is a directory\n"
			 "peekhdr: empty: File is too small to be a .lzma file\n");

	struct Case {
		std::string in, want_err;
	};
	// A failure on standard input is reported under the name (stdin) and, unlike one on a named
	// file, leaves standard output entirely empty.
	const std::vector<Case> stdin_cases = {
		{"", "peekhdr: (stdin): File is too small to be a .lzma file\n"},
		{header.substr(0, 12), "peekhdr: (stdin): File is too small to be a .lzma file\n"},
		{testenv::text_data(100), "peekhdr: (stdin): Not a .lzma file\n"},
	};
	for (const auto &c : stdin_cases) {
		SCOPED_TRACE(c.want_err);
		const auto s = peekhdr({}, c.in);
		EXPECT_TRUE(s.exited(1));
		EXPECT_EQ(s.out, "");
		EXPECT_EQ(s.err, c.want_err);
	}
}

TEST_F(PeekhdrTest, Options)
{
	const std::string help = "Usage: peekhdr [--help] [--version] [FILE]...\n"
				 "Show information stored in the .lzma file header\n"
				 "With no FILE, or when FILE is -, read standard input.\n"
				 "\n"
				 "Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).\n"
				 "KIV Utils home page: <" PACKAGE_URL ">\n";
	struct Case {
		std::vector<std::string> args;
		int want_status;
		std::string want_out, want_err;
	};
	// Options are handled in order and the first decisive one ends the run: --bogus fails before
	// --help is seen. They also count after a file name, and the file "missing" is never opened,
	// or its error would show up.
	const std::vector<Case> cases = {
		{{"--help"}, 0, help, ""},
		{{"--help", "missing"}, 0, help, ""},
		{{"--version"}, 0, "peekhdr (KIV Utils) 5.0.4\n", ""},
		{{"missing", "--version"}, 0, "peekhdr (KIV Utils) 5.0.4\n", ""},
		{{"-h"}, 1, "", "peekhdr: invalid option -- 'h'\n"},
		{{"-V"}, 1, "", "peekhdr: invalid option -- 'V'\n"},
		{{"--bogus", "--help"}, 1, "", "peekhdr: unrecognized option '--bogus'\n"},
	};
	for (const auto &c : cases) {
		// Used as the label of the row, so every row needs at least one argument.
		SCOPED_TRACE(c.args[0]);
		// Standard input would be rejected if it were read.
		const auto r = peekhdr(c.args, "not a header");
		EXPECT_TRUE(r.exited(c.want_status));
		EXPECT_EQ(r.out, c.want_out);
		EXPECT_EQ(r.err, c.want_err);
	}
}

TEST_F(PeekhdrTest, FullOutputDeviceIsAnError)
{
	// Every write to /dev/full fails with ENOSPC, which gives the message expected below.
	const int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	const std::string header = fixture::lzma_header(props_lc3_lp0_pb2, 1u << 20, 100);
	// The empty list is the ordinary report, made from the header on standard input; the other two
	// runs print without needing it.
	const std::vector<std::vector<std::string>> runs = {{"--version"}, {"--help"}, {}};
	for (const auto &args : runs) {
		const auto r = peekhdr(args, header, full);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err,
			  "peekhdr: Writing to standard output failed: No space left on device\n");
	}
	// All three runs share this descriptor as their standard output, so it is closed only after
	// the loop.
	close(full);
}

} // namespace
