// kiv with -T and --block-size: the bytes written depend on the chain and the block size,
// never on the thread count; threaded decoding says what single-threaded decoding says;
// memory limits take threads away before they shrink the dictionary; -vv tells the
// threads; progress, several files, pass-through and signals work as without threads.

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <lzma.h>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::exists;
using testenv::read_file;

class Threads : public kivtest::KivTest
{
      protected:
	// The block count that kiv -lv shows for name; -1 if it shows none.
	int blocks_of(const std::string &name) const
	{
		const proc::Result r = kiv({"-lv", name});
		std::smatch m;
		static const std::regex line("\n  Blocks: +([0-9]+)\n");
		if (!r.exited(0) || !std::regex_search(r.out, m, line))
			return -1;
		return std::stoi(m[1]);
	}

	std::string decoded_by_kivunpack(const std::string &packed) const
	{
		proc::Options o = options({});
		o.argv[0] = testenv::program("kivunpack");
		o.argv0 = "kivunpack";
		o.stdin_data = packed;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		return r.out;
	}
};

uint64_t round_up_to_mib(uint64_t n)
{
	return (n + (1 << 20) - 1) >> 20;
}

// What liblzma's threaded encoder needs for a preset's chain.
uint64_t mt_encoder_memusage(uint32_t preset, uint32_t threads, uint32_t dict_size = 0)
{
	lzma_options_lzma opt;
	EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
	if (dict_size != 0)
		opt.dict_size = dict_size;
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	lzma_mt mt{};
	mt.threads = threads;
	mt.filters = filters;
	mt.check = LZMA_CHECK_CRC64;
	return lzma_stream_encoder_mt_memusage(&mt);
}

// Random bytes of a 16-symbol alphabet: slow to decode, as every byte is a literal.
std::string literal_data(size_t size)
{
	std::mt19937 rng(7);
	std::string s(size, '\0');
	for (auto &c : s)
		c = static_cast<char>('a' + rng() % 16);
	return s;
}

TEST_F(Threads, ThreadCountsWriteTheSameBytes)
{
	// Preset 1 cuts blocks of three times its 1 MiB dictionary: three here.
	const std::string data = testenv::text_data(7 << 20);
	file("f", data);
	const std::string threaded = fixture::kiv_mt(data, 0);
	const std::string single = fixture::kiv(data, LZMA_CHECK_CRC64, 1);
	ASSERT_NE(threaded, single);

	struct Case {
		std::vector<std::string> args;
		std::map<std::string, std::string> env;
		bool threads;
	};
	const std::vector<Case> cases = {
		{{"-T2"}, {}, true},
		{{"-T4"}, {}, true},
		{{"-T0"}, {}, true},
		{{"--threads=15"}, {}, true},
		{{}, {{"KIV_DEFAULTS", "-T3"}}, true},
		{{}, {{"KIV_OPT", "-T 5"}}, true},
		// The last -T decides; -T1 is the coder without threads.
		{{"-T1"}, {{"KIV_OPT", "-T4"}}, false},
		{{"-T4", "-T1"}, {}, false},
		{{"-T1", "-T2"}, {}, true},
		{{}, {}, false},
	};
	for (const Case &c : cases) {
		std::string what;
		for (const auto &[k, v] : c.env)
			what += k + "=" + v + " ";
		for (const auto &a : c.args)
			what += a + " ";
		SCOPED_TRACE(what);
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-1", "-c", "f"});
		proc::Options o = options(args);
		for (const auto &[k, v] : c.env)
			o.env[k] = v;
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == (c.threads ? threaded : single));
	}

	file("f.kiv", threaded);
	EXPECT_EQ(blocks_of("f.kiv"), 3);
}

TEST_F(Threads, WithoutThreadsTheOutputIsLiblzmasSingleThreadedStream)
{
	const std::string data = testenv::text_data(300000);
	const std::string want = fixture::kiv(data, LZMA_CHECK_CRC64, 6);
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-c"}, std::vector<std::string>{"-T1", "-c"},
	      std::vector<std::string>{"--block-size=0", "-c"}}) {
		SCOPED_TRACE(args[0]);
		const proc::Result r = kiv(args, data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out == want);
	}

	// -vv says nothing of threads, and the memory is the single-threaded encoder's.
	const proc::Result plain = kiv({"-vv", "-c"}, data);
	const proc::Result one = kiv({"-vv", "-T1", "-c"}, data);
	EXPECT_EQ(plain.err.find("thread"), std::string::npos) << plain.err;
	EXPECT_NE(plain.err.find("kiv: 94 MiB of memory is required."), std::string::npos)
		<< plain.err;
	// The summary line's time may differ.
	auto settings = [](const std::string &err) { return err.substr(0, err.rfind("kiv: ")); };
	EXPECT_EQ(settings(one.err), settings(plain.err));
}

TEST_F(Threads, BlockSizeCutsBlocksWithOrWithoutThreads)
{
	// Four blocks of 256 KiB and one of 1000 bytes.
	const std::string data = testenv::text_data((1 << 20) + 1000);
	file("f", data);
	const std::string want = fixture::kiv_mt(data, 256 << 10);
	for (const std::vector<std::string> &opts :
	     {std::vector<std::string>{"--block-size=256KiB"},
	      std::vector<std::string>{"--block-size=262144", "-T3"},
	      std::vector<std::string>{"-T2", "--block-size", "256k"},
	      std::vector<std::string>{"--block-size=1MiB", "-T2", "--block-size=256KiB"}}) {
		SCOPED_TRACE(opts[0]);
		std::vector<std::string> args = opts;
		args.insert(args.end(), {"-1", "-c", "f"});
		const proc::Result r = kiv(args);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out == want);
	}

	file("f.kiv", want);
	EXPECT_EQ(blocks_of("f.kiv"), 5);
	const std::string list = kiv({"-lv", "f.kiv"}).out;
	const std::string blocks = list.substr(list.find("\n  Blocks:\n"));
	const std::regex row("\n +1 +([0-9]+) +[0-9]+ +([0-9]+) +[0-9]+ +([0-9]+) +[0-9.]+ +CRC64");
	int rows = 0;
	for (std::sregex_iterator it(blocks.begin(), blocks.end(), row), end; it != end;
	     ++it, ++rows) {
		const uint64_t block = std::stoull((*it)[1]);
		EXPECT_EQ(block, static_cast<uint64_t>(rows + 1));
		EXPECT_EQ(std::stoull((*it)[2]), (block - 1) * (256 << 10));
		EXPECT_EQ(std::stoull((*it)[3]), block < 5 ? 256u << 10 : 1000u);
	}
	EXPECT_EQ(rows, 5) << list;

	// Read back without threads, with them, by kivunpack and by liblzma itself.
	for (const char *threads : {"-T1", "-T4"}) {
		const proc::Result d = kiv({threads, "-dc", "f.kiv"});
		EXPECT_TRUE(d.exited(0)) << d.err;
		EXPECT_TRUE(d.out == data) << threads;
	}
	EXPECT_TRUE(decoded_by_kivunpack(want) == data);
	EXPECT_TRUE(fixture::decode(want) == data);
}

TEST_F(Threads, EveryCheckAndAFilterChainRoundTrip)
{
	const std::string data = testenv::text_data(600000);
	file("f", data);
	struct Case {
		std::vector<std::string> options;
		lzma_check check;
		std::string check_name; // as kiv -lv shows it
	};
	const std::vector<Case> cases = {
		{{"-C", "none"}, LZMA_CHECK_NONE, "None"},
		{{"-C", "crc32"}, LZMA_CHECK_CRC32, "CRC32"},
		{{"-C", "crc64"}, LZMA_CHECK_CRC64, "CRC64"},
		{{"-C", "sha256"}, LZMA_CHECK_SHA256, "SHA-256"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.check_name);
		std::vector<std::string> args = c.options;
		args.insert(args.end(), {"-1", "-T3", "--block-size=128KiB", "-c", "f"});
		const proc::Result r = kiv(args);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out == fixture::kiv_mt(data, 128 << 10, 1, c.check));
		file("f.kiv", r.out);
		EXPECT_EQ(blocks_of("f.kiv"), 5);
		EXPECT_NE(kiv({"-lv", "f.kiv"})
				  .out.find("  Check:              " + c.check_name + "\n"),
			  std::string::npos);
		// Without a check liblzma says so, as it does without threads.
		const proc::Result d = kiv({"-T2", "-dc", "f.kiv"});
		EXPECT_TRUE(d.out == data);
		const proc::Result d1 = kiv({"-T1", "-dc", "f.kiv"});
		EXPECT_EQ(d.status, d1.status);
		EXPECT_EQ(d.err, d1.err);
	}

	// A BCJ filter before LZMA2: the default block size follows the LZMA2 dictionary.
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 0));
	const lzma_filter chain[] = {
		{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const std::string program = testenv::random_data(1 << 20) + data;
	file("p", program);
	const proc::Result r = kiv({"--x86", "--lzma2=preset=0", "-T4", "-c", "p"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(r.out == fixture::kiv_mt(program, 0, 1, LZMA_CHECK_CRC64, 0, chain));
	file("p.kiv", r.out);
	EXPECT_EQ(blocks_of("p.kiv"), 2);
	const proc::Result d = kiv({"-T4", "-dc", "p.kiv"});
	EXPECT_TRUE(d.exited(0)) << d.err;
	EXPECT_TRUE(d.out == program);
}

TEST_F(Threads, BlockSizeOutOfBoundsIsRefused)
{
	expect_refusals({
		{{"--block-size=1125899906842624"},
		 "kiv: Value of the option `block-size' must be in the range [0, "
		 "1125899906842623]\n"},
		{{"--block-size=1048576G"},
		 "kiv: Value of the option `block-size' must be in the range [0, "
		 "1125899906842623]\n"},
		{{"--block-size=-1"}, "kiv: -1: Value is not a non-negative decimal integer\n"},
		{{"--block-size=1KIB"},
		 "kiv: KIB: Invalid multiplier suffix\n"
		 "kiv: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and "
		 "`GiB' (2^30).\n"},
	});
}

// Damaged input through the threaded decoder gives what the single-threaded one gives:
// the same output before the damage, message, exit status and files.
TEST_F(Threads, BadInputGivesTheSameResults)
{
	const std::string data = testenv::text_data(1 << 20);
	const std::string packed = fixture::kiv_mt(data, 128 << 10);
	std::string corrupt = packed;
	corrupt[corrupt.size() / 2] ^= 0x55;
	// Byte 7 is in the stream flags, byte 14 in the first block header.
	std::string bad_stream_header = packed;
	bad_stream_header[7] ^= 1;
	std::string bad_block_header = packed;
	bad_block_header[14] ^= 1;
	// Preset 0 needs a 256 KiB dictionary, preset 1 a 1 MiB one.
	const std::string second_needs_more =
		fixture::kiv_mt(data.substr(0, 500000), 128 << 10, 1, LZMA_CHECK_CRC64, 0) +
		fixture::kiv_mt(data.substr(500000), 128 << 10, 1, LZMA_CHECK_CRC64, 1);
	const std::string mem_line = "kiv: 2 MiB of memory is required. The limit is 1 MiB.\n";

	struct Case {
		std::string what, input;
		std::vector<std::string> options;
		int status;
		std::string err; // for f.kiv
		bool dest_made;  // the destination existed before it was removed
	};
	const std::vector<Case> cases = {
		{"damaged stream header",
		 bad_stream_header,
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n",
		 false},
		{"damaged first block header",
		 bad_block_header,
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n",
		 false},
		{"truncated",
		 fixture::truncated(packed, packed.size() / 2),
		 {},
		 1,
		 "kiv: f.kiv: Unexpected end of input\n",
		 true},
		{"corrupt in a middle block",
		 corrupt,
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n",
		 true},
		{"trailing garbage",
		 packed + "garbage behind the stream",
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n",
		 true},
		{"unsupported check",
		 fixture::with_check_id(fixture::kiv_mt(data, 128 << 10, 1, LZMA_CHECK_CRC32), 2),
		 {},
		 2,
		 "kiv: f.kiv: Unsupported type of integrity check; not verifying file integrity\n",
		 true},
		{"first block beyond the memory limit",
		 packed,
		 {"-M", "1MiB"},
		 1,
		 "kiv: f.kiv: Memory usage limit reached\n" + mem_line,
		 false},
		{"second stream beyond the memory limit",
		 second_needs_more,
		 {"-M", "1MiB"},
		 1,
		 "kiv: f.kiv: Memory usage limit reached\n" + mem_line,
		 true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("f.kiv", c.input);
		std::optional<proc::Result> single;
		for (const char *threads : {"-T1", "-T4"}) {
			SCOPED_TRACE(threads);
			// An existing destination stays unless decoding got as far as making one.
			file("f", "precious\n");
			std::vector<std::string> args = c.options;
			args.insert(args.end(), {threads, "-dfk", "f.kiv"});
			proc::Result r = kiv(args);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(read_file(path("f.kiv")), c.input);
			if (c.status == 2)
				EXPECT_TRUE(read_file(path("f")) == data);
			else if (c.dest_made)
				EXPECT_FALSE(exists(path("f")));
			else
				EXPECT_EQ(read_file(path("f")), "precious\n");

			args = c.options;
			args.insert(args.end(), {threads, "-dc", "f.kiv"});
			r = kiv(args);
			EXPECT_EQ(r.err, c.err);
			if (!single)
				single = r;
			else
				EXPECT_TRUE(r.out == single->out);

			args = c.options;
			args.insert(args.end(), {threads, "-t", "f.kiv"});
			r = kiv(args);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
		}
	}
}

TEST_F(Threads, ListShowsEachBlockOfAThreadedFile)
{
	const std::string data = testenv::text_data(1000000);
	file("f", data);
	ASSERT_TRUE(kiv({"-1", "-T3", "--block-size=300000", "-k", "f"}).exited(0));
	const proc::Result r = kiv({"-lvv", "f.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	// Threaded output stores both sizes in every block header.
	const std::regex row("\n +1 +([0-9]+) +[0-9]+ +([0-9]+) +[0-9]+ +([0-9]+) .* cu +[0-9]+ ");
	std::vector<uint64_t> sizes;
	for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
		sizes.push_back(std::stoull((*it)[3]));
	EXPECT_EQ(sizes, (std::vector<uint64_t>{300000, 300000, 300000, 100000})) << r.out;
	EXPECT_NE(r.out.find("  Sizes in headers:   Yes\n"), std::string::npos) << r.out;
}

// One coder serves file after file, also when unrecognised data is copied in between;
// the summary lines tell what each file really was.
TEST_F(Threads, SeveralFilesAndPassThrough)
{
	const std::string a = testenv::text_data(5000, 1);
	const std::string b = testenv::random_data(3000, 2);
	file("a", a);
	file("b", b);
	proc::Result r = kiv({"-T3", "--block-size=1KiB", "-v", "-k", "a", "b"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	const std::string a_kiv = read_file(path("a.kiv"));
	const std::string b_kiv = read_file(path("b.kiv"));
	EXPECT_TRUE(a_kiv == fixture::kiv_mt(a, 1024, 1, LZMA_CHECK_CRC64, 6));
	EXPECT_TRUE(b_kiv == fixture::kiv_mt(b, 1024, 1, LZMA_CHECK_CRC64, 6));
	EXPECT_EQ(blocks_of("a.kiv"), 5);
	auto bytes = [](size_t n) { return std::to_string(n) + " B"; };
	auto ratio = [](size_t c, size_t u) {
		char buf[16];
		snprintf(buf, sizeof buf, "%.3f", static_cast<double>(c) / static_cast<double>(u));
		return std::string(buf);
	};
	EXPECT_TRUE(std::regex_match(
		r.err, std::regex("a: " + bytes(a_kiv.size()) + " / " + bytes(a.size()) + " = " +
				  ratio(a_kiv.size(), a.size()) + "(, .*)?\n" +
				  "b: " + bytes(b_kiv.size()) + " / " + bytes(b.size()) + " = " +
				  ratio(b_kiv.size(), b.size()) + "(, .*)?\n")))
		<< r.err;

	file("plain", "plain text\n");
	r = kiv({"-T3", "-dcfv", "a.kiv", "plain", "b.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(r.out == a + "plain text\n" + b);
	EXPECT_TRUE(std::regex_match(
		r.err, std::regex("a.kiv: " + bytes(a_kiv.size()) + " / " + bytes(a.size()) +
				  " = " + ratio(a_kiv.size(), a.size()) +
				  "(, .*)?\nplain: 11 B / 11 B = 1.000(, .*)?\nb.kiv: " +
				  bytes(b_kiv.size()) + " / " + bytes(b.size()) + " = " +
				  ratio(b_kiv.size(), b.size()) + "(, .*)?\n")))
		<< r.err;
}

TEST_F(Threads, VerboseTellsTheThreadsOnce)
{
	const std::string data = testenv::text_data(20000);
	file("a", data);
	file("a.kiv", fixture::kiv_mt(data, 4096));
	file("b.kiv", fixture::kiv_mt(data, 4096));
	file("a.lzma", fixture::lzma_alone(data));
	file("b.lzma", fixture::lzma_alone(data));
	auto mem_line = [](uint64_t usage) {
		return "kiv: " + std::to_string(round_up_to_mib(usage)) +
		       " MiB of memory is required. The limiter is disabled.\n";
	};
	auto before_summary = [](const std::string &err) {
		const size_t pos = err.find("\na");
		return pos == std::string::npos ? err : err.substr(0, pos + 1);
	};

	// The thread count comes before the memory line, which counts the threads.
	const std::string single = before_summary(kiv({"-vv", "-1", "-c", "a"}).err);
	const size_t chain_end = single.find('\n') + 1;
	const size_t mem_end = single.find('\n', chain_end) + 1;
	proc::Result r = kiv({"-vv", "-1", "-T2", "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(before_summary(r.err),
		  single.substr(0, chain_end) + "kiv: Using up to 2 threads.\n" +
			  mem_line(mt_encoder_memusage(1, 2)) + single.substr(mem_end));

	// Without threads --block-size shows the threaded encoder's memory, for one thread.
	r = kiv({"-vv", "-1", "--block-size=64KiB", "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err.find("thread"), std::string::npos) << r.err;

	r = kiv({"-vv", "-1", "-T2", "-F", "lzma", "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(
		before_summary(r.err).find("\nkiv: Only the .kiv format is coded with threads; "
					   "using one thread.\nkiv: 9 MiB of memory is required."),
		std::string::npos)
		<< r.err;

	struct Case {
		std::vector<std::string> args;
		size_t threads_lines, one_thread_lines;
	};
	const std::vector<Case> cases = {
		{{"-T3", "-dcvv", "a.kiv", "b.kiv"}, 1, 0},
		{{"-T3", "-dcvv", "a.lzma", "b.lzma"}, 0, 1},
		{{"-T3", "-dcvv", "a.lzma", "a.kiv", "b.lzma", "b.kiv"}, 1, 1},
		{{"-T3", "-F", "raw", "-dcvv"}, 0, 1},
		{{"-T1", "-dcvv", "a.lzma", "a.kiv"}, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		r = kiv(c.args, fixture::raw_lzma2(data));
		EXPECT_TRUE(r.exited(0)) << r.err;
		auto count = [&](const std::string &text) {
			size_t n = 0;
			for (size_t pos = 0; (pos = r.err.find(text, pos)) != std::string::npos;
			     ++pos)
				++n;
			return n;
		};
		EXPECT_EQ(count("kiv: Using up to 3 threads.\n"), c.threads_lines) << r.err;
		EXPECT_EQ(count("kiv: Only the .kiv format is coded with threads; using one "
				"thread.\n"),
			  c.one_thread_lines)
			<< r.err;
	}
}

// The compression limit takes threads away first; only one thread that does not fit
// makes the dictionary shrink, with the message of today.
TEST_F(Threads, MemoryLimitTakesThreadsBeforeTheDictionary)
{
	const std::string data = testenv::text_data(200000);
	file("a", data);
	const std::string want = fixture::kiv_mt(data, 0, 1, LZMA_CHECK_CRC64, 6);

	const uint64_t two = mt_encoder_memusage(6, 2);
	proc::Result r =
		kiv({"-vv", "-T4", "--memlimit-compress=" + std::to_string(two), "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(r.out == want);
	EXPECT_NE(r.err.find("kiv: Using up to 2 threads.\nkiv: " +
			     std::to_string(round_up_to_mib(two)) +
			     " MiB of memory is required. The limit is " +
			     std::to_string(round_up_to_mib(two)) + " MiB.\n"),
		  std::string::npos)
		<< r.err;
	EXPECT_EQ(r.err.find("Adjusted"), std::string::npos) << r.err;

	// One thread with a 6 MiB dictionary fits, 7 MiB does not.
	const uint64_t limit = mt_encoder_memusage(6, 1, 6 << 20);
	ASSERT_GT(mt_encoder_memusage(6, 1, 7 << 20), limit);
	r = kiv({"-vv", "-T4", "--memlimit-compress=" + std::to_string(limit), "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.err.find("kiv: Using up to 1 thread.\nkiv: " +
			     std::to_string(round_up_to_mib(mt_encoder_memusage(6, 1))) +
			     " MiB of memory is required. The limit is " +
			     std::to_string(round_up_to_mib(limit)) + " MiB.\n"),
		  std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("kiv: Adjusted LZMA2 dictionary size from 8 MiB to 6 MiB to not "
			     "exceed the memory usage limit of " +
			     std::to_string(round_up_to_mib(limit)) + " MiB\n"),
		  std::string::npos)
		<< r.err;
	EXPECT_TRUE(fixture::decode(r.out) == data);
	// Only the dictionary changed, and with it the default block size.
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 6));
	opt.dict_size = 6 << 20;
	const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	EXPECT_TRUE(r.out == fixture::kiv_mt(data, 0, 1, LZMA_CHECK_CRC64, 6, chain));

	expect_refusals({{{"-T4", "--no-adjust", "--memlimit-compress=" + std::to_string(limit)},
			  "kiv: Memory usage limit is too low for the given filter setup.\nkiv: " +
				  std::to_string(round_up_to_mib(mt_encoder_memusage(6, 1))) +
				  " MiB of memory is required. The limit is " +
				  std::to_string(round_up_to_mib(limit)) + " MiB.\n"}});
}

// SIGUSR1 during threaded coding gets its line from the main thread, and the run goes
// on: liblzma's threads block every signal.
TEST_F(Threads, ProgressLineOnRequest)
{
	const std::string data = testenv::random_data(512 << 10);
	struct Case {
		std::string what;
		std::vector<std::string> args;
		std::string input;
	};
	const std::vector<Case> cases = {
		{"compression", {"-T3", "--block-size=64KiB", "-c"}, data},
		{"decompression", {"-T3", "-dc"}, fixture::kiv_mt(data, 64 << 10)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		proc::Options o = options(c.args);
		o.stdin_fd = p[0];
		const int pid = proc::spawn(o, path("out"), path("err"));
		testenv::write_all(p[1], c.input.substr(0, 200 << 10));
		testenv::wait_drained(p[0]);
		ASSERT_EQ(kill(pid, SIGUSR1), 0);
		testenv::write_all(p[1], c.input.substr(200 << 10));
		close(p[1]);
		close(p[0]);
		const proc::Result r = proc::wait(pid);
		EXPECT_TRUE(r.exited(0)) << r.signal;
		if (c.what == "compression")
			EXPECT_TRUE(fixture::decode(read_file(path("out"))) == data);
		else
			EXPECT_TRUE(read_file(path("out")) == data);
		EXPECT_TRUE(
			std::regex_match(read_file(path("err")),
					 std::regex("\r +--- % +[0-9.]+ MiB / +[0-9.]+ MiB [=>] "
						    "[0-9.]+ +\r\n")))
			<< read_file(path("err"));
	}
}

// An interrupt stops threaded coding like any other: the unfinished destination goes,
// the source stays, no later file is started, and kiv dies by the signal.
TEST_F(Threads, InterruptDuringThreadedCoding)
{
	const std::string big = testenv::random_data(16 << 20);
	// Every byte a literal: decoding takes a while even in two threads.
	const std::string literals = literal_data(32 << 20);
	const std::string literals_kiv = fixture::kiv_mt(literals, 2 << 20, 4, LZMA_CHECK_CRC64, 0);
	struct Case {
		std::string what;
		std::vector<std::string> args; // the source, then a file that must not be started
		std::string src_data, dest, next_data;
	};
	const std::vector<Case> cases = {
		{"compression",
		 {"-T4", "--block-size=1MiB", "big", "next"},
		 big,
		 "big.kiv",
		 "next file\n"},
		{"decompression",
		 {"-T2", "-d", "big.kiv", "next.kiv"},
		 literals_kiv,
		 "big",
		 fixture::kiv("next file\n")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string src = c.args[c.args.size() - 2];
		const std::string next = c.args.back();
		file(src, c.src_data);
		file(next, c.next_data);
		const int pid = proc::spawn(options(c.args), path("out"), path("err"));
		int ended = 0;
		if (!kivtest::wait_for_path(pid, path(c.dest), &ended)) {
			kill(pid, SIGKILL);
			proc::wait(pid);
			FAIL() << c.dest << " never appeared; wait status " << ended << ": "
			       << read_file(path("err"));
		}
		ASSERT_EQ(kill(pid, SIGINT), 0);
		const proc::Result r = proc::wait(pid);
		EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
		EXPECT_EQ(read_file(path("err")), "");
		EXPECT_FALSE(exists(path(c.dest)));
		EXPECT_TRUE(read_file(path(src)) == c.src_data);
		EXPECT_EQ(read_file(path(next)), c.next_data);
		EXPECT_FALSE(exists(path(next == "next" ? "next.kiv" : "next")));
		unlink(path(src).c_str());
		unlink(path(next).c_str());
	}
}

} // namespace
