// kiv on input it cannot decode: every kind is refused with its message, what was
// decoded before damage is written first, and no source or existing file is lost.

#include <algorithm>
#include <lzma.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::exists;
using testenv::read_file;

// Each test gets its own instance, and with it a fresh copy of data and the scratch directory
// helpers of KivTest. The tests derive their damaged inputs from data and compare what kiv decodes
// against it byte for byte.
class BadInput : public kivtest::KivTest
{
      protected:
	const std::string data = testenv::text_data(300000);
};

// An empty part counts as a prefix, so a run that fails before decoding anything still satisfies
// the check.
bool is_prefix(const std::string &part, const std::string &whole)
{
	return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

TEST_F(BadInput, UnrecognisedDataCreatesAndReplacesNothing)
{
	// The inputs are 0, 1, 4, 5 and 24 bytes long. The third literal is split because a hex escape
	// swallows every hex digit after it: written in one piece, the 7 would become part of the
	// escape.
	for (const std::string input : {"", "\xFD",
					"\xFD"
					"7zX",
					"abcde", "plain text, long enough\n"}) {
		SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
		file("x.kiv", input);
		auto r = kiv({"-d", "x.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kiv: x.kiv: File format not recognized\n");
		EXPECT_FALSE(exists(path("x")));
		EXPECT_EQ(read_file(path("x.kiv")), input);

		// Not even --force lets it replace an existing file.
		file("x", "precious\n");
		// The first run showed that no x is created; this one starts with an x in place and asks
		// to overwrite it.
		r = kiv({"-df", "x.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: x.kiv: File format not recognized\n");
		EXPECT_EQ(read_file(path("x")), "precious\n");
		EXPECT_EQ(read_file(path("x.kiv")), input);
		// The next round expects x to be absent after its first run, so the file must not survive
		// this one.
		unlink(path("x").c_str());

		r = kiv({"-d"}, input);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kiv: (stdin): File format not recognized\n");
	}
}

// Every case runs four ways: file to standard output, standard input to standard output, test
// mode, and file to file. All four must end with status 1 and the same message, and only the label
// differs for standard input.
TEST_F(BadInput, DamagedDataIsWrittenUpToTheDamage)
{
	const std::string packed = fixture::kiv(data);
	const std::string lzma = fixture::lzma_alone(data);
	// XOR with a nonzero value is certain to change the byte, and the middle of the file lies
	// within the compressed data of the block.
	std::string bad_block = packed;
	bad_block[bad_block.size() / 2] ^= 0x55;
	// The CRC64 of the only block sits just before the index (12 bytes here) and the
	// 12-byte stream footer.
	std::string bad_check = packed;
	// With 1000 packed bytes this is offset 968: the check fills 968 to 975, the index 976 to 987
	// and the footer 988 to 999. The block itself stays intact, so all data comes out before the
	// mismatch shows.
	bad_check[bad_check.size() - 24 - 8] ^= 1;

	// PREFIX demands strictly less than the whole data, ALL exactly the data. ANY leaves the
	// content open, because a changed byte can decode to wrong output before the decoder notices.
	enum Out { PREFIX, ALL, ANY };
	struct Case {
		std::string name, input, want_text;
		Out want_out;
	};
	// Where the cut falls decides the expected output. Dropping 20 bytes leaves 4 of the 12 index
	// bytes, so block and check are complete and ALL applies; half the file ends inside the block,
	// hence PREFIX. Zero bytes are appended through std::string(count, '\0') since a plain literal
	// would end at the first of them.
	const std::vector<Case> cases = {
		{"cut in the block", fixture::truncated(packed, packed.size() / 2),
		 "Unexpected end of input", PREFIX},
		{"cut in the index", fixture::truncated(packed, packed.size() - 20),
		 "Unexpected end of input", ALL},
		{"cut in the footer", fixture::truncated(packed, packed.size() - 1),
		 "Unexpected end of input", ALL},
		{"only the stream header", fixture::truncated(packed, 12),
		 "Unexpected end of input", PREFIX},
		{"a damaged block", bad_block, "Compressed data is corrupt", ANY},
		{"a wrong check value", bad_check, "Compressed data is corrupt", ALL},
		{"garbage after .kiv", packed + "garbage after the stream\n",
		 "Compressed data is corrupt", ALL},
		{"padding not a multiple of four", packed + std::string(3, '\0'),
		 "Compressed data is corrupt", ALL},
		{"one byte after .lzma", lzma + "x", "Compressed data is corrupt", ALL},
		{"a byte after .lzma of known size",
		 fixture::lzma_alone(data, 1u << 20, true) + std::string(1, '\0'),
		 "Compressed data is corrupt", ALL},
		{"cut .lzma", fixture::truncated(lzma, lzma.size() / 2), "Unexpected end of input",
		 PREFIX},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		file("bad.kiv", c.input);

		auto r = kiv({"-dc", "bad.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: bad.kiv: " + c.want_text + "\n");
		if (c.want_out == ALL) {
			EXPECT_EQ(r.out, data);
		} else if (c.want_out == PREFIX) {
			EXPECT_TRUE(is_prefix(r.out, data));
			EXPECT_LT(r.out.size(), data.size());
		}
		// Standard input must yield the same amount as the named file. For ANY this is the one
		// check made on the output.
		const size_t decoded = r.out.size();

		r = kiv({"-dc"}, c.input);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: (stdin): " + c.want_text + "\n");
		EXPECT_EQ(r.out.size(), decoded);

		r = kiv({"-t", "bad.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kiv: bad.kiv: " + c.want_text + "\n");

		// To a file: the destination goes, the source stays.
		r = kiv({"-d", "bad.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: bad.kiv: " + c.want_text + "\n");
		// This holds for the ALL cases too: a complete output is still removed when the run ends
		// in an error.
		EXPECT_FALSE(exists(path("bad")));
		EXPECT_EQ(read_file(path("bad.kiv")), c.input);
	}
}

TEST_F(BadInput, MemoryLimitIsReachedBeforeAnyDestinationExists)
{
	// Preset 6 has an 8 MiB dictionary; its decoder needs a little more.
	const std::string kiv_data = fixture::kiv(data, LZMA_CHECK_CRC64, 6);
	struct Case {
		std::vector<std::string> args;
		std::string limit_text;
	};
	// The second limit equals 1 MiB and is shown that way; one byte less is no whole MiB and is
	// shown in bytes. At 8 MiB the dictionary alone would fit, but the decoder as a whole does
	// not. The first case omits -f, yet must report the limit rather than the existing F.
	const std::vector<Case> cases = {
		{{"--memlimit-decompress=1MiB"}, "1 MiB"},
		{{"-M", "1048576", "-f"}, "1 MiB"},
		{{"--memlimit-decompress=1048575", "-f"}, "1048575 B"},
		{{"--memlimit-decompress=8MiB", "-f"}, "8 MiB"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0]);
		file("F.kiv", kiv_data);
		// An existing destination shows that not even --force removed it.
		file("F", "precious\n");
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-d", "F.kiv"});
		auto r = kiv(args);
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "kiv: F.kiv: Memory usage limit reached\n"
				 "kiv: 9 MiB of memory is required. The limit is " +
					 c.limit_text + ".\n");
		EXPECT_EQ(read_file(path("F")), "precious\n");
		EXPECT_EQ(read_file(path("F.kiv")), kiv_data);

		unlink(path("F").c_str());
		// With F gone, the same command must not leave a new one behind either.
		r = kiv(args);
		EXPECT_TRUE(r.exited(1));
		EXPECT_FALSE(exists(path("F")));
	}

	// liblzma's .lzma decoder checks the limit only once it may write output; kiv
	// checks the header's dictionary itself, so the destination is safe here too.
	const std::string lzma_data = fixture::lzma_alone(data, 8u << 20);
	file("F.lzma", lzma_data);
	file("F", "precious\n");
	auto r = kiv({"--memlimit-decompress=1MiB", "-df", "F.lzma"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: F.lzma: Memory usage limit reached\n"
			 "kiv: 9 MiB of memory is required. The limit is 1 MiB.\n");
	EXPECT_EQ(read_file(path("F")), "precious\n");
	EXPECT_EQ(read_file(path("F.lzma")), lzma_data);
	// The limit equals the dictionary size exactly and is still too low, and the refusal comes
	// before the first output byte.
	r = kiv({"--memlimit-decompress=8MiB", "-dc", "F.lzma"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kiv: F.lzma: Memory usage limit reached\n"
			 "kiv: 9 MiB of memory is required. The limit is 8 MiB.\n");

	// Enough memory decodes them.
	r = kiv({"--memlimit-decompress=9MiB", "-dc"}, kiv_data);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	r = kiv({"--memlimit-decompress=9MiB", "-dc"}, lzma_data);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
}

TEST_F(BadInput, UnsupportedCheckIsAWarning)
{
	const std::string warning =
		": Unsupported type of integrity check; not verifying file integrity\n";
	struct Case {
		lzma_check real;
		unsigned claimed;
	};
	// The claimed id replaces only the label; the stored check keeps its real size. Each pair
	// therefore uses an id to which the .xz format assigns the same size: 4 bytes for 2 and 3, 8
	// for 5, 32 for 12. Otherwise the decoder would lose its place after the block.
	for (const Case &c : std::vector<Case>{{LZMA_CHECK_CRC32, 2},
					       {LZMA_CHECK_CRC32, 3},
					       {LZMA_CHECK_CRC64, 5},
					       {LZMA_CHECK_SHA256, 12}}) {
		SCOPED_TRACE("check id " + std::to_string(c.claimed));
		const std::string input =
			fixture::with_check_id(fixture::kiv(data, c.real), c.claimed);
		file("u.kiv", input);

		auto r = kiv({"-dc", "u.kiv"});
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.out, data);
		EXPECT_EQ(r.err, "kiv: u.kiv" + warning);

		// -Q changes the status to 0 but keeps the message; -q below does the reverse, dropping
		// the message and keeping status 2.
		r = kiv({"-dcQ", "u.kiv"});
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.out, data);
		EXPECT_EQ(r.err, "kiv: u.kiv" + warning);

		r = kiv({"-t", "-q", "u.kiv"});
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "");

		// The file is decoded all the same, so the source goes.
		r = kiv({"-d", "u.kiv"});
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "kiv: u.kiv" + warning);
		EXPECT_EQ(read_file(path("u")), data);
		EXPECT_FALSE(exists(path("u.kiv")));
		// The next round decodes to u again without -f, so it must not find one there.
		unlink(path("u").c_str());
	}
}

TEST_F(BadInput, MixedInputsGiveEveryGoodOutputAndTheWorstStatus)
{
	const std::string d1 = "first file\n", d2 = testenv::text_data(20000, 3);
	const std::string bad = fixture::truncated(fixture::kiv(data), 1000);
	const std::string odd = fixture::with_check_id(fixture::kiv(d2, LZMA_CHECK_CRC32), 2);
	// Decoding with -d removes the good sources, so they have to be written anew before they are
	// used again.
	auto setup = [&] {
		file("a.kiv", fixture::kiv(d1));
		file("b.kiv", bad);
		file("c.kiv", fixture::kiv(d2));
		file("u.kiv", odd);
	};

	setup();
	// The damaged file stands in the middle to show that kiv carries on with c.kiv after the
	// error.
	auto r = kiv({"-d", "a.kiv", "b.kiv", "c.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: b.kiv: Unexpected end of input\n");
	EXPECT_EQ(read_file(path("a")), d1);
	EXPECT_EQ(read_file(path("c")), d2);
	EXPECT_FALSE(exists(path("a.kiv")));
	EXPECT_FALSE(exists(path("c.kiv")));
	EXPECT_FALSE(exists(path("b")));
	EXPECT_EQ(read_file(path("b.kiv")), bad);

	// The status only rises: a warning after an error leaves it at 1.
	struct Case {
		std::vector<std::string> names;
		int want_status;
		long want_lines;
	};
	// Worst does not mean the highest number: an error (1) outranks a warning (2), in either
	// order. Each bad or odd file adds one line, so b.kiv with u.kiv gives two. Every case needs
	// at least two names, as the trace below reads both.
	const std::vector<Case> cases = {
		{{"a.kiv", "u.kiv", "c.kiv"}, 2, 1},
		{{"b.kiv", "u.kiv"}, 1, 2},
		{{"u.kiv", "b.kiv", "a.kiv"}, 1, 2},
		{{"missing.kiv", "a.kiv"}, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.names[0] + " " + c.names[1]);
		setup();
		std::vector<std::string> args = {"-dc"};
		args.insert(args.end(), c.names.begin(), c.names.end());
		r = kiv(args);
		EXPECT_TRUE(r.exited(c.want_status)) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.want_lines) << r.err;
		// Outputs are concatenated in argument order, so a good last file must form the tail,
		// whatever the files before it wrote. A case ending in u.kiv skips this check.
		if (c.names.back() == "a.kiv" || c.names.back() == "c.kiv") {
			const std::string &last = c.names.back() == "a.kiv" ? d1 : d2;
			EXPECT_GE(r.out.size(), last.size());
			EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
		}
	}
	// The loop only counts lines, so the wording for a missing file is checked here.
	r = kiv({"-dc", "missing.kiv"});
	EXPECT_EQ(r.err, "kiv: missing.kiv: No such file or directory\n");
}

} // namespace
