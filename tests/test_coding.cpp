// kiv's main path: compressing and decompressing files, what is kept and removed, the
// attributes the destination gets, the formats and checks, format recognition, the
// invocation names, the option variables, and kiv as tar's compressor.

#include <csignal>
#include <cstdint>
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

using testenv::exists;
using testenv::read_file;
using testenv::stat_of;

using kivtest::raw_preset_note;
// GoogleTest builds a new fixture object for each test, so no test sees files or data changed by
// another. The tests name files relative to the scratch directory when they call kiv() and use
// path() or the path returned by file() when they look at the results themselves.
class Coding : public kivtest::KivTest
{
      protected:
	const std::string data = testenv::text_data(100000);
};

// timespec has no operator==. Both fields must match exactly, so a destination that kept the
// seconds but lost the nanoseconds fails.
bool same_time(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs one file through both directions. Each direction must remove its source, print nothing and
// hand on mode, times and contents.
TEST_F(Coding, CompressReplacesTheFileAndDecompressRestoresIt)
{
	const std::string f = file("f", data, 0640);
	// The access time is older than the modification time, so reading the source may
	// move it: the destination must get the times from before the read.
	const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
	// The first entry is the access time and the second the modification time. They differ, so a
	// destination with the two swapped would be noticed.
	ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

	auto r = kiv({"f"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(exists(f));
	ASSERT_TRUE(exists(f + ".kiv"));
	// Stat before reading: reading moves an access time older than the modification time.
	struct stat st = stat_of(f + ".kiv");
	// The whole st_mode is compared, so the file type and the set-id and sticky bits are checked
	// along with 0640.
	EXPECT_EQ(st.st_mode, S_IFREG | 0640);
	EXPECT_TRUE(same_time(st.st_atim, times[0]));
	EXPECT_TRUE(same_time(st.st_mtim, times[1]));
	EXPECT_EQ(fixture::decode(read_file(f + ".kiv")), data);
	// Decoding f.kiv above read it and may have moved its access time. Both times are set again so
	// that the checks after decompression have known values to compare with.
	ASSERT_EQ(utimensat(AT_FDCWD, (f + ".kiv").c_str(), times, 0), 0);

	r = kiv({"-d", "f.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(exists(f + ".kiv"));
	// As above, the stat has to come before read_file(), which could change the access time under
	// test.
	st = stat_of(f);
	EXPECT_EQ(st.st_mode, S_IFREG | 0640);
	EXPECT_TRUE(same_time(st.st_atim, times[0]));
	EXPECT_TRUE(same_time(st.st_mtim, times[1]));
	EXPECT_EQ(read_file(f), data);
}

TEST_F(Coding, OwnerAndGroupAreCopied)
{
	// An ordinary user cannot give a file away, so the chown below would fail for reasons that
	// have nothing to do with kiv.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the source another owner";
	const std::string f = file("f", data, 0604);
	// chown takes numeric ids, so no account or group with these numbers has to exist. The two
	// differ, as do the group and other bits of 0604, so a mix-up of either pair shows.
	ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);

	auto r = kiv({"f"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	struct stat st = stat_of(f + ".kiv");
	EXPECT_EQ(st.st_uid, 1234u);
	EXPECT_EQ(st.st_gid, 5678u);
	EXPECT_EQ(st.st_mode, S_IFREG | 0604);

	r = kiv({"-d", "f.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	st = stat_of(f);
	EXPECT_EQ(st.st_uid, 1234u);
	EXPECT_EQ(st.st_gid, 5678u);
	EXPECT_EQ(read_file(f), data);
}

// Looks at the destination while kiv is still writing it: nobody but the owner may have access
// until the final mode is set. The outcome depends on timing, so a run in which the moment was
// missed is skipped, not failed.
TEST_F(Coding, DestinationIsPrivateWhileWritten)
{
	// Incompressible data codes slowly enough to look at the destination meanwhile.
	const std::string f = file("f", testenv::random_data(1 << 20), 0644);
	// spawn() returns while kiv is running, which run() would not allow. The output goes to files
	// that can be read after the process has ended.
	const int pid = proc::spawn(options({"f"}), path("out"), path("err"));
	int ended = 0;
	if (!kivtest::wait_for_path(pid, f + ".kiv", &ended)) {
		EXPECT_EQ(kivtest::exit_code(ended), 0) << read_file(path("err"));
		GTEST_SKIP() << "kiv finished before its destination could be seen";
	}
	// The mode is sampled once, before the wait. A sample of 0644 means that the look came too
	// late and proves nothing; any other value than 0600 is a failure.
	const mode_t seen = stat_of(f + ".kiv").st_mode & 07777;
	const auto r = proc::wait(pid);
	EXPECT_TRUE(r.exited(0)) << read_file(path("err"));
	if (seen == 0644)
		GTEST_SKIP() << "kiv had already set the final mode";
	EXPECT_EQ(seen, 0600u);
	EXPECT_EQ(stat_of(f + ".kiv").st_mode & 07777, 0644u);
	EXPECT_FALSE(exists(f));
}

// Which files each way of running leaves, and what goes to standard output.
TEST_F(Coding, KeepStdoutAndTestModes)
{
	enum Out { NOTHING, DATA, COMPRESSED };
	struct Case {
		std::vector<std::string> args;
		bool stdin_input; // the input comes on standard input, not as file "in"
		bool compressed_input;
		Out want_out;
		std::vector<std::string> want_present, want_absent;
	};
	// A row such as {"-dk", "in.kiv"} reads: in.kiv is created from compressed data, nothing may
	// appear on standard output, and both in.kiv and in must exist afterwards. Rows fed by
	// standard input name no files.
	const std::vector<Case> cases = {
		{{"-k", "in"}, false, false, NOTHING, {"in", "in.kiv"}, {}},
		{{"-c", "in"}, false, false, COMPRESSED, {"in"}, {"in.kiv"}},
		{{"--stdout", "-k", "in"}, false, false, COMPRESSED, {"in"}, {"in.kiv"}},
		{{}, true, false, COMPRESSED, {}, {}},
		{{"-"}, true, false, COMPRESSED, {}, {}},
		{{"-dk", "in.kiv"}, false, true, NOTHING, {"in.kiv", "in"}, {}},
		{{"-dc", "in.kiv"}, false, true, DATA, {"in.kiv"}, {"in"}},
		{{"-d"}, true, true, DATA, {}, {}},
		{{"-t", "in.kiv"}, false, true, NOTHING, {"in.kiv"}, {"in"}},
		{{"-t"}, true, true, NOTHING, {}, {}},
		{{"-tf", "in.kiv"}, false, true, NOTHING, {"in.kiv"}, {"in"}},
	};
	for (const Case &c : cases) {
		std::string args;
		for (const auto &a : c.args)
			args += " " + a;
		SCOPED_TRACE("kiv" + args);
		// Both names are cleared first, because a file left by the previous case would spoil the
		// checks of what is present and absent.
		unlink(path("in").c_str());
		unlink(path("in.kiv").c_str());
		const std::string input = c.compressed_input ? fixture::kiv(data) : data;
		// Stays without a value when the input is a file, so kiv() can tell "no input given" from
		// an empty input.
		std::optional<std::string> in;
		if (c.stdin_input)
			in = input;
		else
			file(c.compressed_input ? "in.kiv" : "in", input);

		const auto r = kiv(c.args, in);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		switch (c.want_out) {
		case NOTHING:
			EXPECT_EQ(r.out, "");
			break;
		case DATA:
			EXPECT_EQ(r.out, data);
			break;
		case COMPRESSED:
			// Compressed output is judged by what it decodes to, so the test does not depend on
			// the exact bytes of the encoder.
			EXPECT_EQ(fixture::decode(r.out), data);
			break;
		}
		for (const auto &name : c.want_present)
			EXPECT_TRUE(exists(path(name))) << name;
		for (const auto &name : c.want_absent)
			EXPECT_FALSE(exists(path(name))) << name;
		// With -k on plain input, in.kiv is a result and not the input. Only when it was the input
		// must it still hold the same bytes.
		if (exists(path("in.kiv")) && c.compressed_input) {
			EXPECT_EQ(read_file(path("in.kiv")), input);
		}
		// Whether "in" is the kept source or the decompressed result, it must hold the plain data.
		if (exists(path("in"))) {
			EXPECT_EQ(read_file(path("in")), data);
		}
	}
}

TEST_F(Coding, LzmaAndRawFormatsRoundTrip)
{
	struct Case {
		std::vector<std::string> options; // for both directions
		std::string dest;
		std::string note; // what kiv says about the settings on every run
	};
	// The options are repeated for decompression. That matters most for raw data, which has no
	// header to recognize it by, and for the suffixes .z and .raw, which are chosen on the command
	// line.
	const std::vector<Case> cases = {
		{{"-F", "lzma"}, "f.lzma", ""},
		{{"--format=alone"}, "f.lzma", ""},
		{{"-F", "lzma", "-S", ".z"}, "f.z", ""},
		{{"--format=raw", "--suffix=.raw"}, "f.raw", raw_preset_note},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.options[0]);
		const std::string f = file("f", data);
		std::vector<std::string> args = c.options;
		args.push_back("f");
		auto r = kiv(args);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, c.note);
		EXPECT_FALSE(exists(f));
		const std::string packed = read_file(path(c.dest));
		// An empty note stands for the .lzma rows here; raw output has no header to look at. The
		// 13 bytes are one of properties, four of dictionary size and eight of uncompressed size.
		if (c.note.empty()) {
			// A .lzma header: the properties of preset 6, size unknown.
			ASSERT_GE(packed.size(), 13u);
			// The properties byte is (pb * 5 + lp) * 9 + lc. With lc 3, lp 0 and pb 2 that is (2 *
			// 5 + 0) * 9 + 3 = 93, or 0x5D.
			EXPECT_EQ(packed[0], '\x5D');
			EXPECT_EQ(packed.substr(5, 8), std::string(8, '\xFF'));
			EXPECT_EQ(fixture::decode(packed), data);
		}

		// Starts again from the case's options, because args already ends in the source name "f".
		args = c.options;
		args.insert(args.end(), {"-d", c.dest});
		r = kiv(args);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, c.note);
		EXPECT_FALSE(exists(path(c.dest)));
		EXPECT_EQ(read_file(f), data);
		unlink(f.c_str());
	}

	// Raw data to and from standard output needs no suffix.
	auto r = kiv({"-F", "raw", "-c"}, data);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, fixture::raw_lzma2(data));
	r = kiv({"-F", "raw", "-dc"}, r.out);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, raw_preset_note);
	EXPECT_EQ(r.out, data);
}

// Decoding with -c keeps the inputs, so the same two files serve all rows. A refusal must come
// before any output: status 1, the message and an empty standard output.
TEST_F(Coding, AnExplicitFormatAcceptsOnlyItsOwnData)
{
	file("k.kiv", fixture::kiv(data));
	file("l.lzma", fixture::lzma_alone(data));
	struct Case {
		std::string format, name;
		bool accepted;
	};
	const std::vector<Case> cases = {
		{"kiv", "k.kiv", true},   {"kiv", "l.lzma", false}, {"lzma", "l.lzma", true},
		{"lzma", "k.kiv", false}, {"auto", "k.kiv", true},  {"auto", "l.lzma", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.format + " " + c.name);
		const auto r = kiv({"--format=" + c.format, "-dc", c.name});
		if (c.accepted) {
			EXPECT_TRUE(r.exited(0)) << r.err;
			EXPECT_EQ(r.out, data);
		} else {
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "kiv: " + c.name + ": File format not recognized\n");
		}
	}
}

TEST_F(Coding, ForcedDecompressionToStdoutCopiesUnknownData)
{
	// The inputs range from nothing at all to 20000 bytes, so the copy has to work when the data
	// ends before a complete header could be read.
	const std::vector<std::string> inputs = {"", "abc", "plain text, long enough\n",
						 std::string(20000, 'x'),
						 // One byte short of a plausible .lzma header.
						 fixture::truncated(fixture::lzma_alone(data), 12)};
	for (const std::string &input : inputs) {
		SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
		file("p", input);
		auto r = kiv({"-dcf", "p"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, input);
		EXPECT_EQ(read_file(path("p")), input);

		r = kiv({"-dcf"}, input);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, input);

		// Test mode never copies, with or without -f.
		for (const char *opt : {"-t", "-tf"}) {
			r = kiv({opt, "p"});
			EXPECT_TRUE(r.exited(1)) << opt;
			EXPECT_EQ(r.out, "") << opt;
			EXPECT_EQ(r.err, "kiv: p: File format not recognized\n") << opt;
		}
	}

	// The copy works after a decoded file, and a decoded file after a copy.
	file("k.kiv", fixture::kiv(data));
	file("p", "plain\n");
	// Decoding, copying and decoding again in one process shows that no state of one file leaks
	// into the next. k.kiv can be named twice because -c keeps it.
	const auto r = kiv({"-dcf", "k.kiv", "p", "k.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data + "plain\n" + data);
}

// The parts include an empty one, so a stream without data in the middle must not end the decoding
// early.
TEST_F(Coding, ConcatenatedStreamsDecodeToTheConcatenation)
{
	const std::vector<std::string> parts = {"first part\n", testenv::text_data(70000, 2), "",
						"last\n"};
	std::string whole;
	for (const auto &p : parts)
		whole += p;
	// Padding between .xz streams must be a multiple of four bytes, which holds for all three
	// values.
	for (size_t padding : {0, 4, 64}) {
		SCOPED_TRACE("padding " + std::to_string(padding));
		const std::string packed = fixture::kiv_streams(parts, padding);
		auto r = kiv({"-dc"}, packed);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, whole);

		file("c.kiv", packed);
		r = kiv({"-d", "c.kiv"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(read_file(path("c")), whole);
		// The result is removed so that the next padding is checked against a newly written file.
		unlink(path("c").c_str());
	}
}

// Checks the type recorded in the header as well as the round trip. The default row expects the
// same id as crc64, which pins crc64 as the default.
TEST_F(Coding, IntegrityChecks)
{
	struct Case {
		std::vector<std::string> options;
		char check_id; // the stream header's second flag byte
	};
	const std::vector<Case> cases = {
		{{}, 4},
		{{"-C", "none"}, 0},
		{{"--check=crc32"}, 1},
		{{"--check", "crc64"}, 4},
		{{"-Csha256"}, 10},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
		std::vector<std::string> args = c.options;
		args.push_back("-c");
		auto r = kiv(args, data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		// The stream header takes 12 bytes: six of magic, two of flags and four of CRC32. Index 7
		// is therefore the second flag byte, whose value for SHA-256 is 10.
		ASSERT_GE(r.out.size(), 12u);
		EXPECT_EQ(r.out[7], c.check_id);
		EXPECT_EQ(fixture::decode(r.out), data);

		r = kiv({"-dc"}, r.out);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, data);
	}

	file("f", data);
	// Names are matched exactly: "CRC32" is refused although "crc32" works. The empty name leaves
	// nothing between the two colons of the message. In each case the source must stay and no
	// destination may appear.
	for (const char *name : {"CRC32", "md5", ""}) {
		const auto r = kiv({std::string("--check=") + name, "f"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err,
			  std::string("kiv: ") + name + ": Unsupported integrity check type\n");
		EXPECT_TRUE(exists(path("f")));
		EXPECT_FALSE(exists(path("f.kiv")));
	}
}

// .lzma data has no magic number: its header must look plausible to be decoded.
TEST_F(Coding, LzmaHeaderPlausibility)
{
	struct Case {
		const char *name;
		uint8_t props;
		uint32_t dict;
		uint64_t size;
		bool plausible;
	};
	// All 64 bits set means that the size is not recorded and the data ends with a marker.
	const uint64_t unknown = UINT64_MAX;
	// Among the dictionaries, powers of two and sums of two neighbouring powers pass: 3 MiB is
	// 2^21 + 2^20, while 5 MiB is neither. UINT32_MAX passes as a special value. A known size may
	// be at most 2^38, and UINT64_MAX - 1 shows that only the exact all-ones value counts as
	// unknown. The largest properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first
	// invalid one.
	const std::vector<Case> cases = {
		{"dict 4096", 0x5D, 4096, unknown, true},
		{"dict 3 MiB", 0x5D, 3u << 20, unknown, true},
		{"dict 2^31", 0x5D, 1u << 31, unknown, true},
		{"dict UINT32_MAX", 0x5D, UINT32_MAX, unknown, true},
		{"dict 5 MiB", 0x5D, 5u << 20, unknown, false},
		{"dict 6 MiB + 1", 0x5D, (6u << 20) + 1, unknown, false},
		{"dict 0", 0x5D, 0, unknown, false},
		{"size 0", 0x5D, 1u << 20, 0, true},
		{"size 2^38", 0x5D, 1u << 20, UINT64_C(1) << 38, true},
		{"size 2^38 + 1", 0x5D, 1u << 20, (UINT64_C(1) << 38) + 1, false},
		{"size UINT64_MAX - 1", 0x5D, 1u << 20, UINT64_MAX - 1, false},
		{"props 0", 0, 1u << 20, unknown, true},
		{"props 225", 225, 1u << 20, unknown, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A limit keeps the huge dictionaries from being allocated: reaching it
		// shows that the header was taken as .lzma all the same.
		file("h.lzma",
		     fixture::lzma_header(c.props, c.dict, c.size) + std::string(32, '\0'));
		const auto r = kiv({"-t", "--memlimit-decompress=1GiB", "h.lzma"});
		// Every row fails, since a header followed by 32 zero bytes is no complete file. What
		// separates the rows is the message: a plausible header must get past recognition and fail
		// later for another reason.
		EXPECT_TRUE(r.exited(1));
		if (c.plausible) {
			EXPECT_EQ(r.err.find("File format not recognized"), std::string::npos)
				<< r.err;
		} else {
			EXPECT_EQ(r.err, "kiv: h.lzma: File format not recognized\n");
		}
	}

	// A real file with such a header decodes; twelve of its bytes are never .lzma.
	std::string packed = fixture::lzma_alone(data, 3u << 20, true);
	file("real.lzma", packed);
	auto r = kiv({"-dc", "real.lzma"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	file("short.lzma", fixture::truncated(packed, 12));
	r = kiv({"-dc", "short.lzma"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: short.lzma: File format not recognized\n");
}

// Runs kiv through links of different names. The name sets the starting mode and format, and
// options can still change them: "unkiv -z" compresses, and "lzma -F kiv" writes f.kiv.
TEST_F(Coding, InvocationNamesChooseModeAndFormat)
{
	const std::string kiv_data = fixture::kiv(data);
	const std::string lzma_data = fixture::lzma_alone(data);
	enum Input { PLAIN, KIV, LZMA };
	enum Out { NOTHING, DATA, KIV_OUT };
	struct Case {
		std::string link;
		std::vector<std::string> args;
		Input input;
		std::string name; // of the input file
		int want_status;
		Out want_out;
		std::string want_created; // empty: none; the input is then kept
		bool lzma_created;        // the created file is in the .lzma format
	};
	// The name is found inside a longer one, as "my-kivcat-wrapper" shows. "lzmacat" acts like
	// "lzma" and compresses to a file; it is "lzcat" that decompresses to standard output.
	const std::vector<Case> cases = {
		{"unkiv", {}, KIV, "f.kiv", 0, NOTHING, "f", false},
		{"unkiv", {}, LZMA, "f.lzma", 0, NOTHING, "f", false},
		{"kivcat", {}, KIV, "f.kiv", 0, DATA, "", false},
		{"my-kivcat-wrapper", {}, KIV, "f.kiv", 0, DATA, "", false},
		{"kivcat", {"-z"}, PLAIN, "f", 0, KIV_OUT, "", false},
		{"lzcat", {}, LZMA, "f.lzma", 0, DATA, "", false},
		{"lzcat", {}, KIV, "f.kiv", 1, NOTHING, "", false},
		{"unlzma", {}, LZMA, "f.lzma", 0, NOTHING, "f", false},
		{"unlzma", {}, KIV, "f.kiv", 1, NOTHING, "", false},
		{"lzma", {}, PLAIN, "f", 0, NOTHING, "f.lzma", true},
		{"lzmacat", {}, PLAIN, "f", 0, NOTHING, "f.lzma", true},
		{"lzma", {"-d"}, LZMA, "f.lzma", 0, NOTHING, "f", false},
		{"lzma", {"-F", "kiv"}, PLAIN, "f", 0, NOTHING, "f.kiv", false},
		{"unkiv", {"-z"}, PLAIN, "f", 0, NOTHING, "f.kiv", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.link + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.name);
		const std::string sub = path(c.link + "-dir");
		const std::string link = c.link + "-dir/" + c.link;
		// Several rows share a link name, so its directory and link are made only the first time.
		if (!exists(sub)) {
			ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
			link_program("kiv", link);
		}
		const std::string input = c.input == PLAIN ? data
					  : c.input == KIV ? kiv_data
							   : lzma_data;
		file(c.name, input);

		// Run through the link, so that the name kiv sees is a path ending in it.
		proc::Options o = options(c.args);
		o.argv[0] = path(link);
		o.argv0.reset();
		o.argv.push_back(c.name);
		const auto r = proc::run(o);
		EXPECT_TRUE(r.exited(c.want_status)) << r.err;
		// Messages start with the name that kiv was run under, here the full path of the link and
		// not plain "kiv".
		const std::string want_err =
			c.want_status == 1
				? path(link) + ": " + c.name + ": File format not recognized\n"
				: "";
		EXPECT_EQ(r.err, want_err);
		switch (c.want_out) {
		case NOTHING:
			EXPECT_EQ(r.out, "");
			break;
		case DATA:
			EXPECT_EQ(r.out, data);
			break;
		case KIV_OUT:
			// The first six bytes are the magic number. They are compared because decode() also
			// accepts .lzma data and so would not show a wrong format.
			EXPECT_EQ(r.out.substr(0, 6), kiv_data.substr(0, 6));
			EXPECT_EQ(fixture::decode(r.out), data);
			break;
		}
		if (c.want_created.empty()) {
			EXPECT_EQ(read_file(path(c.name)), input);
		} else {
			EXPECT_FALSE(exists(path(c.name)));
			const std::string created = read_file(path(c.want_created));
			if (c.want_created == "f") {
				EXPECT_EQ(created, data);
			} else {
				EXPECT_EQ(fixture::decode(created), data);
				// .lzma output starts with 0x5D here and .kiv output with 0xFD, so the first byte
				// tells which format was written.
				EXPECT_EQ(created[0] == '\x5D', c.lzma_created);
			}
			unlink(path(c.want_created).c_str());
		}
		// Removes an input that was kept; when kiv already removed it, the call fails harmlessly.
		// Without this, an old "f" would be in the way of later rows that create it.
		unlink(path(c.name).c_str());
	}
}

// Options are taken from KIV_DEFAULTS, then KIV_OPT, then the command line, and the last setting
// wins. With "-F kiv", "-F lzma" and an argument "-F kiv" the result is f.kiv.
TEST_F(Coding, OptionVariablesComeBeforeTheCommandLine)
{
	struct Case {
		std::string defaults, opt;
		std::vector<std::string> args;
		std::string want_created;
		bool want_source_kept;
	};
	// The row with a tab and repeated spaces checks how a variable is split into words: it must
	// give just -F, lzma and -k. The created name reveals which format or suffix won.
	const std::vector<Case> cases = {
		{"-k", "", {}, "f.kiv", true},
		{"", "--keep", {}, "f.kiv", true},
		{"-F lzma", "", {}, "f.lzma", false},
		{"-F lzma", "-F kiv", {}, "f.kiv", false},
		{"", "  -F\tlzma  -k ", {}, "f.lzma", true},
		{"-F kiv", "-F lzma", {"-F", "kiv"}, "f.kiv", false},
		{"-S .a", "-S .b", {}, "f.b", false},
		{"", "-S .b", {"-S", ".c"}, "f.c", false},
		// Words that are not options are no input names.
		{"", "g -k", {}, "f.kiv", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("KIV_DEFAULTS='" + c.defaults + "' KIV_OPT='" + c.opt + "'");
		file("f", data);
		// g is there for the row "g -k": if the word were taken as an input name, g.kiv would
		// appear. A missing file would not show that as clearly.
		file("g", "another file\n");
		proc::Options o = options(c.args);
		o.argv.push_back("f");
		if (!c.defaults.empty())
			o.env["KIV_DEFAULTS"] = c.defaults;
		if (!c.opt.empty())
			o.env["KIV_OPT"] = c.opt;
		// Emptied so that no variable set above is also listed for removal from the child's
		// environment.
		o.unset_env.clear();
		const auto r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(fixture::decode(read_file(path(c.want_created))), data);
		EXPECT_EQ(exists(path("f")), c.want_source_kept);
		EXPECT_TRUE(exists(path("g")));
		EXPECT_FALSE(exists(path("g.kiv")));
		unlink(path(c.want_created).c_str());
	}
}

// GNU tar runs the program as a filter, without options to compress and with -d to extract, so
// this covers kiv between pipes in both directions.
TEST_F(Coding, TarUsesKivAsItsCompressor)
{
	const std::string tar = "/usr/bin/tar";
	if (access(tar.c_str(), X_OK) != 0)
		GTEST_SKIP() << "no " << tar;
	ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0750), 0);
	// Text, incompressible bytes and an empty file. The directories were made first because the
	// files are created inside them.
	const std::vector<std::pair<std::string, std::string>> files = {
		{"tree/a.txt", data},
		{"tree/sub/b.bin", testenv::random_data(50000)},
		{"tree/sub/empty", ""},
	};
	for (const auto &[name, content] : files)
		file(name, content);

	const std::string compressor = "--use-compress-program=" + testenv::program("kiv");
	proc::Options o;
	o.argv = {tar, compressor, "-cf", "x.tkiv", "tree"};
	o.cwd = dir();
	// Options from the environment of whoever runs the tests would otherwise reach kiv through
	// tar.
	o.unset_env = {"KIV_OPT", "KIV_DEFAULTS"};
	auto r = proc::run(o);
	ASSERT_TRUE(r.exited(0)) << r.err;
	const std::string archive = read_file(path("x.tkiv"));
	// The length 6 is given because the magic number ends in a NUL byte, which a plain C string
	// would drop. The literal is split because "7" is a hexadecimal digit and would be read as
	// part of the \xFD escape.
	EXPECT_EQ(archive.substr(0, 6), std::string("\xFD"
						    "7zXZ\0",
						    6));

	ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
	// o is reused with a new command and directory. Extraction happens in "out", away from the
	// original tree, so the comparison cannot pass by reading the source files.
	o.argv = {tar, compressor, "-xf", "../x.tkiv"};
	o.cwd = path("out");
	r = proc::run(o);
	ASSERT_TRUE(r.exited(0)) << r.err;
	for (const auto &[name, content] : files)
		EXPECT_EQ(read_file(path("out/" + name)), content) << name;
	// The directory's mode travels in the archive. 0750 is not changed by the usual umask of 022.
	EXPECT_EQ(stat_of(path("out/tree/sub")).st_mode & 0777, 0750u);
}

} // namespace
