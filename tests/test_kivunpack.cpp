// kivunpack and oldunpack: decoding to standard output, failures, options and quietness.

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "fixture.h"
#include "kivtest.h"

namespace
{

// Pairs a program with the encoder for the one format it reads, so a test can run the same steps
// for both programs. The name is also the program name expected at the start of each message.
struct Variant {
	std::string name;
	std::function<std::string(std::string_view)> encode;
};

// Tests that loop over this array pass the name to unpack() as the program to run.
// HelpAndVersionReadNoInput also compares it with "kivunpack" to choose the suffix in the help
// text, so a renamed entry needs a change there too.
const std::array<Variant, 2> variants = {{
	{"kivunpack", [](std::string_view d) { return fixture::kiv(d); }},
	{"oldunpack", [](std::string_view d) { return fixture::lzma_alone(d); }},
}};

// In neither format: both programs reject it by its first bytes.
const std::string plain_text = "plain text, long enough\n";

// compare() cuts its range at the end of whole, so a part longer than whole gives false instead of
// throwing. An empty part counts as a prefix, which is why callers that expect some output also
// check its size.
bool is_prefix(const std::string &part, const std::string &whole)
{
	return whole.compare(0, part.size(), part) == 0 && part.size() <= whole.size();
}

// A .kiv stream whose header sets a reserved flag bit, with a valid CRC32.
std::string with_reserved_flag(std::string s)
{
	// Byte 6 is the first of the two flag bytes. The CRC32 covers bytes 6 and 7 and must be
	// recomputed, or the header would be refused as damaged before its flags are looked at. Works
	// on a copy, so the caller's stream stays intact, and needs at least 12 bytes.
	s[6] = 1;
	const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + 6, 2, 0);
	// Stores the CRC32 in bytes 8 to 11, lowest byte first whatever the host's byte order: with i
	// = 1, bits 8 to 15 go to s[9].
	for (int i = 0; i < 4; ++i)
		s[8 + i] = static_cast<char>(crc >> (8 * i));
	return s;
}

class KivunpackTest : public kivtest::ProgramTest
{
      protected:
	// The optional keeps "no input given" apart from an empty standard input, which DecodeFailures
	// uses as a case of its own. With stdout_fd set, the tests look only at the exit status and at
	// err.
	proc::Result unpack(const std::string &prog, const std::vector<std::string> &args,
			    std::optional<std::string> in = std::nullopt, int stdout_fd = -1)
	{
		return run_program(prog, args, std::move(in), stdout_fd);
	}

	// Runs prog on data once as a file operand and once on standard input, expecting
	// the original back without any message.
	void expect_decodes(const std::string &prog, const std::string &encoded,
			    const std::string &want)
	{
		const auto from_file = unpack(prog, {file("in", encoded)});
		EXPECT_TRUE(from_file.exited(0)) << from_file.err;
		// Compared inside EXPECT_TRUE so that a mismatch prints a size and not hundreds of
		// kilobytes of data.
		EXPECT_TRUE(from_file.out == want) << "file: " << from_file.out.size() << " bytes";
		EXPECT_EQ(from_file.err, "");

		// No operand at all makes the program read standard input, the same as "-".
		const auto from_stdin = unpack(prog, {}, encoded);
		EXPECT_TRUE(from_stdin.exited(0)) << from_stdin.err;
		EXPECT_TRUE(from_stdin.out == want)
			<< "stdin: " << from_stdin.out.size() << " bytes";
		EXPECT_EQ(from_stdin.err, "");
	}
};

// Gives the oldunpack test a suite name of its own while it shares the helpers above.
class OldunpackTest : public KivunpackTest
{
};

TEST_F(KivunpackTest, DecodesConcatenatedStreamsWhateverTheirCheck)
{
	const std::string text = testenv::text_data(300000);
	const std::string bytes = testenv::random_data(5000);
	struct Case {
		std::string name, encoded, want;
	};
	// expect_decodes() also wants standard error empty, so the stream with the unsupported check
	// must decode without even a warning.
	const std::vector<Case> cases = {
		{"many buffers", fixture::kiv(text), text},
		{"incompressible", fixture::kiv(bytes), bytes},
		{"no check", fixture::kiv(bytes, LZMA_CHECK_NONE), bytes},
		{"sha256", fixture::kiv(bytes, LZMA_CHECK_SHA256), bytes},
		{"unsupported check",
		 fixture::with_check_id(fixture::kiv(bytes, LZMA_CHECK_CRC32), 2), bytes},
		{"three streams, padded", fixture::kiv_streams({text, "middle", bytes}, 8),
		 text + "middle" + bytes},
		{"empty stream", fixture::kiv(""), ""},
		{"empty stream first", fixture::kiv_streams({"", "tail"}, 4), "tail"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		expect_decodes("kivunpack", c.encoded, c.want);
	}
}

TEST_F(OldunpackTest, DecodesOneStream)
{
	const std::string text = testenv::text_data(300000);
	const std::string bytes = testenv::random_data(5000);
	// A dictionary far larger than the data needs: no memory limit may refuse it.
	std::string huge_dict = fixture::lzma_alone(bytes);
	// Bytes 1 to 4 of a .lzma header hold the dictionary size, lowest byte first. Clearing byte 3
	// and setting byte 4 to 0x40 gives 0x40 << 24 = 1073741824 bytes, plus whatever bytes 1 and 2
	// hold.
	huge_dict[3] = 0;
	huge_dict[4] = 0x40;

	struct Case {
		std::string name, encoded, want;
	};
	const std::vector<Case> cases = {
		{"many buffers", fixture::lzma_alone(text), text},
		{"size in header", fixture::lzma_alone(text, 1u << 20, true), text},
		{"incompressible", fixture::lzma_alone(bytes), bytes},
		{"empty", fixture::lzma_alone(""), ""},
		{"1 GiB dictionary", huge_dict, bytes},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		expect_decodes("oldunpack", c.encoded, c.want);
	}
}

TEST_F(KivunpackTest, OperandsAreDecodedInOrder)
{
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		const std::string a = testenv::text_data(3000, 1), b = testenv::text_data(2000, 2),
				  c = testenv::random_data(1500);
		// Standard input stands between two files, so a program that read it first or last would
		// fail the a + c + b comparison. The three texts differ, so a swap cannot go unnoticed.
		const auto r = unpack(v.name, {file("a", v.encode(a)), "-", file("b", v.encode(b))},
				      v.encode(c));
		EXPECT_TRUE(r.exited(0));
		EXPECT_TRUE(r.out == a + c + b);
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(KivunpackTest, DecodeFailures)
{
	const std::string data = testenv::random_data(20000);
	const std::string kiv = fixture::kiv(data);
	const std::string lzma = fixture::lzma_alone(data);
	std::string bad_footer = kiv;
	// Eight bytes from the end lies in the stream footer, behind all the compressed data. The
	// flipped bit is therefore met only after everything has been decoded, hence ALL below.
	bad_footer[bad_footer.size() - 8] ^= 1;

	// How much of data must have reached standard output when the program gives up.
	enum Output { NOTHING, ALL, PART };
	struct Case {
		std::string prog, name, input;
		Output want_out;
		std::string want_text;
	};
	// Empty input counts as a premature end, not as an unknown format, since no byte of it
	// contradicts the format. A second stream is an error for oldunpack only: kivunpack accepts
	// concatenated streams, but not other bytes behind the first.
	const std::vector<Case> cases = {
		{"kivunpack", ".lzma data", lzma, NOTHING, "File format not recognized"},
		{"oldunpack", ".kiv data", kiv, NOTHING, "File format not recognized"},
		{"kivunpack", "text", plain_text, NOTHING, "File format not recognized"},
		{"oldunpack", "text", plain_text, NOTHING, "File format not recognized"},
		{"kivunpack", "empty", "", NOTHING, "Unexpected end of input"},
		{"oldunpack", "empty", "", NOTHING, "Unexpected end of input"},
		{"kivunpack", "reserved flag", with_reserved_flag(kiv), NOTHING,
		 "Unsupported compression options"},
		{"kivunpack", "truncated", fixture::truncated(kiv, kiv.size() / 2), PART,
		 "Unexpected end of input"},
		{"oldunpack", "truncated", fixture::truncated(lzma, lzma.size() / 2), PART,
		 "Unexpected end of input"},
		{"kivunpack", "damaged footer", bad_footer, ALL, "File is corrupt"},
		{"kivunpack", "garbage after the stream", kiv + "garbage!garbage!", ALL,
		 "File is corrupt"},
		{"oldunpack", "one byte after the stream", lzma + "x", ALL, "File is corrupt"},
		{"oldunpack", "one byte after a sized stream",
		 fixture::lzma_alone(data, 1u << 20, true) + "x", ALL, "File is corrupt"},
		{"oldunpack", "two streams", lzma + lzma, ALL, "File is corrupt"},
	};
	for (const auto &c : cases) {
		// Both ways of input are tried because the message names the source differently: "(stdin)"
		// or the operand.
		for (const bool on_stdin : {false, true}) {
			SCOPED_TRACE(c.prog + ": " + c.name +
				     (on_stdin ? " on stdin" : " as file"));
			const auto r = on_stdin ? unpack(c.prog, {}, c.input)
						: unpack(c.prog, {file("in", c.input)});
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.err, c.prog + ": " + (on_stdin ? "(stdin)" : "in") + ": " +
						 c.want_text + "\n");
			switch (c.want_out) {
			case NOTHING:
				EXPECT_EQ(r.out.size(), 0u);
				break;
			case ALL:
				EXPECT_TRUE(r.out == data) << r.out.size() << " bytes";
				break;
			case PART:
				// Everything decodable is written before the failure.
				EXPECT_TRUE(is_prefix(r.out, data));
				// is_prefix() alone would accept no output at all. Half of the incompressible
				// input can yield about 10000 of the 20000 bytes, so more than 5000 is a bound
				// with room for what is lost at the cut.
				EXPECT_GT(r.out.size(), data.size() / 4);
				break;
			}
		}
	}
}

TEST_F(KivunpackTest, OpenAndReadFailures)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		const auto missing = unpack(v.name, {"missing"});
		EXPECT_TRUE(missing.exited(1));
		EXPECT_EQ(missing.out, "");
		EXPECT_EQ(missing.err, v.name + ": missing: No such file or directory\n");

		// A directory can be opened for reading and fails only at the first read, so this message
		// has the "Error reading input file" part that the one for a missing file lacks.
		const auto dir_read = unpack(v.name, {"dir"});
		EXPECT_TRUE(dir_read.exited(1));
		EXPECT_EQ(dir_read.out, "");
		EXPECT_EQ(dir_read.err,
			  v.name + ": dir: Error reading input file: Is a directory\n");
	}
}

TEST_F(KivunpackTest, FirstFailureEndsTheRun)
{
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		const std::string good = testenv::text_data(4000, 3);
		const std::string bad_data = testenv::random_data(20000);
		const std::string bad = v.encode(bad_data);
		file("good", v.encode(good));
		file("bad", fixture::truncated(bad, bad.size() / 2));

		// "missing" would give a second message if it were tried.
		const auto r = unpack(v.name, {"good", "bad", "missing", "good"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, v.name + ": bad: Unexpected end of input\n");
		// The arguments are the other way round than on the next line: here all of good must open
		// the output, there what follows it must be a start of bad_data.
		EXPECT_TRUE(is_prefix(good, r.out));
		EXPECT_TRUE(is_prefix(r.out.substr(good.size()), bad_data));

		// A file that cannot be opened ends the run just as a damaged one does: exactly one copy
		// of good is out, not two.
		const auto m = unpack(v.name, {"good", "missing", "good"});
		EXPECT_TRUE(m.exited(1));
		EXPECT_EQ(m.err, v.name + ": missing: No such file or directory\n");
		EXPECT_TRUE(m.out == good);
	}
}

TEST_F(KivunpackTest, DecodedDataPrecedesTheMessage)
{
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		const std::string data = testenv::random_data(20000);
		const std::string encoded = v.encode(data);
		// Built by hand instead of through unpack(), which has no way to set in_child.
		proc::Options o = kivtest::program_options(v.name, {}, dir());
		o.stdin_data = fixture::truncated(encoded, encoded.size() / 2);
		// Sends standard error to wherever standard output goes, so that r.out shows the order in
		// which data and message were written.
		o.in_child = [] { dup2(1, 2); };
		const auto r = proc::run(o);
		EXPECT_TRUE(r.exited(1));

		const std::string message = v.name + ": (stdin): Unexpected end of input\n";
		// Has to stop the test here: the subtraction below is unsigned and would wrap round if the
		// output were shorter than the message.
		ASSERT_GT(r.out.size(), message.size());
		// For kivunpack the message has 44 bytes, so an output of 10044 bytes would be split at
		// 10000.
		const size_t split = r.out.size() - message.size();
		EXPECT_EQ(r.out.substr(split), message);
		EXPECT_TRUE(is_prefix(r.out.substr(0, split), data));
		EXPECT_GT(split, data.size() / 4);
	}
}

TEST_F(KivunpackTest, QuietLevels)
{
	struct Case {
		std::vector<std::string> args;
		bool want_messages;
	};
	// What counts is the total number of quiet options, in one argument or spread over several:
	// one changes nothing here, two or more silence the errors. The exit status stays 1 in either
	// case.
	const std::vector<Case> cases = {
		{{}, true},
		{{"-q"}, true},
		{{"--quiet"}, true},
		{{"-qq"}, false},
		{{"-q", "--quiet"}, false},
		{{"-qqq"}, false},
		{{"-qqq", "-q"}, false},
	};
	const int full = open("/dev/full", O_WRONLY);
	// On failure full would be -1, the default of stdout_fd in unpack(), and the runs below would
	// no longer write to the full device.
	ASSERT_GE(full, 0);
	for (const auto &v : variants) {
		const std::string small = v.encode("small");
		for (const auto &c : cases) {
			// The argument count tells apart cases with the same first argument: "-q1" is a lone
			// -q, "-q2" is -q with --quiet. The empty case gives just "0".
			SCOPED_TRACE(v.name + " " + (c.args.empty() ? "" : c.args[0]) +
				     std::to_string(c.args.size()));
			// A copy, because the two runs after this one use c.args without the operand.
			auto args = c.args;
			args.push_back("missing");
			const auto missing = unpack(v.name, args);
			EXPECT_TRUE(missing.exited(1));
			EXPECT_EQ(missing.err,
				  c.want_messages
					  ? v.name + ": missing: No such file or directory\n"
					  : "");

			const auto corrupt = unpack(v.name, c.args, plain_text);
			EXPECT_TRUE(corrupt.exited(1));
			EXPECT_EQ(corrupt.err,
				  c.want_messages
					  ? v.name + ": (stdin): File format not recognized\n"
					  : "");

			// The few bytes of output are still buffered when decoding ends, so the error shows up
			// only at exit. That is a separate path to a message, and it must obey the quiet
			// options too.
			const auto at_exit = unpack(v.name, c.args, small, full);
			EXPECT_TRUE(at_exit.exited(1));
			EXPECT_EQ(at_exit.err,
				  c.want_messages ? v.name + ": Writing to standard output "
							     "failed: No space left on device\n"
						  : "");
		}
	}
	close(full);
}

TEST_F(KivunpackTest, FullOutputDevice)
{
	const int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		// Small output fails only when standard output is closed at the end.
		const auto small = unpack(v.name, {}, v.encode("small"), full);
		EXPECT_TRUE(small.exited(1));
		EXPECT_EQ(small.err,
			  v.name +
				  ": Writing to standard output failed: No space left on device\n");

		// Large output fails in the middle of decoding.
		const auto large = unpack(v.name, {}, v.encode(testenv::text_data(100000)), full);
		EXPECT_TRUE(large.exited(1));
		// The wording differs from that of the failure at exit. The exact comparison also shows
		// that the error is reported once, with no second message when standard output is closed.
		EXPECT_EQ(large.err,
			  v.name + ": Cannot write to standard output: No space left on device\n");

		// Help goes to standard output as well, so failing to write it must turn the usual exit
		// status 0 into 1.
		const auto help = unpack(v.name, {"--help"}, std::nullopt, full);
		EXPECT_TRUE(help.exited(1));
		EXPECT_EQ(help.err,
			  v.name +
				  ": Writing to standard output failed: No space left on device\n");
	}
	close(full);
}

TEST_F(KivunpackTest, IgnoredOptionsChangeNothing)
{
	// The last set bundles the short forms, which must be accepted in one argument as well.
	const std::vector<std::vector<std::string>> option_sets = {
		{"-c"},       {"-d"},          {"-k"},           {"-Q"},
		{"--stdout"}, {"--to-stdout"}, {"--decompress"}, {"--uncompress"},
		{"--keep"},   {"--no-warn"},   {"-cdkQ"},
	};
	for (const auto &v : variants) {
		const std::string data = testenv::text_data(3000);
		// Written anew for each variant, as the two programs read different formats from the same
		// file name.
		const std::string in = file("in", v.encode(data));
		for (const auto &opts : option_sets) {
			SCOPED_TRACE(v.name + " " + opts[0]);
			auto args = opts;
			args.push_back(in);
			const auto r = unpack(v.name, args);
			EXPECT_TRUE(r.exited(0));
			EXPECT_TRUE(r.out == data);
			EXPECT_EQ(r.err, "");
		}
	}
}

TEST_F(KivunpackTest, HelpAndVersionReadNoInput)
{
	for (const auto &v : variants) {
		const std::string help =
			"Usage: " + v.name +
			" [OPTION]... [FILE]...\n"
			"Uncompress files in the " +
			(v.name == "kivunpack" ? ".kiv" : ".lzma") +
			" format to the standard output.\n"
			"\n"
			"  -c, --stdout       (ignored)\n"
			"  -d, --decompress   (ignored)\n"
			"  -k, --keep         (ignored)\n"
			"  -q, --quiet        specify *twice* to suppress errors\n"
			"  -Q, --no-warn      (ignored)\n"
			"  -h, --help         display this help and exit\n"
			"  -V, --version      display the version number and exit\n"
			"\n"
			"With no FILE, or when FILE is -, read standard input.\n"
			"\n"
			"Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).\n"
			"KIV Utils home page: <" PACKAGE_URL ">\n";
		// The library version is asked of the liblzma this test runs with, so the program has to
		// use the same one. The version of the tools is spelled out and must follow each change of
		// it.
		const std::string version =
			v.name + " (KIV Utils) 5.0.4\nliblzma " + lzma_version_string() + "\n";
		struct Case {
			std::vector<std::string> args;
			std::string want_out;
		};
		// An option is honoured even after an operand, and "missing" must not be opened, or there
		// would be an error. -qq silences errors only, not the version text.
		const std::vector<Case> cases = {
			{{"-h"}, help},
			{{"--help"}, help},
			{{"missing", "--help"}, help},
			{{"-V"}, version},
			{{"--version", "missing"}, version},
			{{"-qq", "-V"}, version},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(v.name + " " + c.args[0]);
			// Standard input would fail to decode if it were read.
			const auto r = unpack(v.name, c.args, plain_text);
			EXPECT_TRUE(r.exited(0));
			EXPECT_EQ(r.out, c.want_out);
			EXPECT_EQ(r.err, "");
		}
	}
}

TEST_F(KivunpackTest, UnknownOptionsEndTheRun)
{
	for (const auto &v : variants) {
		struct Case {
			std::vector<std::string> args;
			std::string want_err;
		};
		// -M is refused like any other letter rather than taken with a value.
		const std::vector<Case> cases = {
			{{"-x"}, "invalid option -- 'x'"},
			{{"--bogus"}, "unrecognized option '--bogus'"},
			{{"-M", "5"}, "invalid option -- 'M'"},
			{{"-M5", "in"}, "invalid option -- 'M'"},
			{{"--keep=yes"}, "option '--keep' doesn't allow an argument"},
		};
		// Both the file and standard input are valid, so a program that passed over the bad option
		// would exit with 0 and could print "data".
		file("in", v.encode("data"));
		for (const auto &c : cases) {
			SCOPED_TRACE(v.name + " " + c.args[0]);
			const auto r = unpack(v.name, c.args, v.encode("data"));
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.out, "");
			// Exactly one line is expected. With "-M5" the run must end at 'M': going on through
			// the argument would bring a second complaint, about '5'.
			EXPECT_EQ(r.err, v.name + ": " + c.want_err + "\n");
		}
	}
}

} // namespace
