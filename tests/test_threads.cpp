// kiv with -T and --block-size: the bytes written depend on the chain and the block size,
// never on the thread count; threaded decoding says what single-threaded decoding says;
// memory limits take threads away before they shrink the dictionary; -vv tells the
// threads; progress, several files, pass-through and signals work as without threads.

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <lzma.h>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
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

// What liblzma's single-threaded encoder needs for a preset's chain.
uint64_t encoder_memusage(uint32_t preset, uint32_t dict_size = 0)
{
	lzma_options_lzma opt;
	EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
	if (dict_size != 0)
		opt.dict_size = dict_size;
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	return lzma_raw_encoder_memusage(filters);
}

// What kiv needs to compress a preset's chain in blocks of block_size in one thread: the
// encoder and a buffer for the largest block with the largest header.
uint64_t blocks_memusage(uint32_t preset, uint64_t block_size, uint32_t dict_size = 0)
{
	return encoder_memusage(preset, dict_size) + lzma_block_buffer_bound(block_size) +
	       LZMA_BLOCK_HEADER_SIZE_MAX;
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
	const std::string hint = "kiv: f.kiv: The file has more than one block: --salvage can "
				 "write those that are intact\n";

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
		 "kiv: f.kiv: Compressed data is corrupt\n" + hint,
		 false},
		{"damaged first block header",
		 bad_block_header,
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n" + hint,
		 false},
		{"truncated",
		 fixture::truncated(packed, packed.size() / 2),
		 {},
		 1,
		 "kiv: f.kiv: Unexpected end of input\n" + hint,
		 true},
		{"corrupt in a middle block",
		 corrupt,
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n" + hint,
		 true},
		{"trailing garbage",
		 packed + "garbage behind the stream",
		 {},
		 1,
		 "kiv: f.kiv: Compressed data is corrupt\n" + hint,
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

// The compression limit takes threads away first. When one is left, the blocks are
// compressed in this thread, to the same bytes; when their buffer does not fit either but
// the encoder without blocks does, that one keeps the dictionary (a single block, as
// without -T); only below it does the dictionary shrink.
TEST_F(Threads, MemoryLimitTakesThreadsBeforeTheDictionary)
{
	// Three blocks of preset 6's 24 MiB would take a while; a limit that leaves one
	// thread is the same for any number of them, as the blocks' bytes are.
	const std::string data = testenv::text_data(200000);
	file("a", data);
	const std::string blocks = fixture::kiv_mt(data, 0, 1, LZMA_CHECK_CRC64, 6);
	const std::string single = fixture::kiv(data, LZMA_CHECK_CRC64, 6);
	const uint64_t two = mt_encoder_memusage(6, 2);
	const uint64_t in_blocks = blocks_memusage(6, 24 << 20);
	const uint64_t plain = encoder_memusage(6);
	ASSERT_LT(in_blocks, mt_encoder_memusage(6, 1));
	ASSERT_LT(plain, in_blocks);

	// 6 MiB of dictionary fit below the encoder's own 8 MiB; 7 MiB do not.
	const uint64_t shrunk = encoder_memusage(6, 6 << 20);
	ASSERT_GT(encoder_memusage(6, 7 << 20), shrunk);
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 6));
	opt.dict_size = 6 << 20;
	const lzma_filter shrunk_chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

	auto mem_line = [](uint64_t usage, uint64_t limit) {
		return "kiv: " + std::to_string(round_up_to_mib(usage)) +
		       " MiB of memory is required. The limit is " +
		       std::to_string(round_up_to_mib(limit)) + " MiB.\n";
	};
	const std::string in_this_thread = "kiv: Using up to 1 thread.\nkiv: Compressing the "
					   "blocks in this thread, to the same bytes as more "
					   "threads write.\n";
	const std::string one_block = "kiv: Using up to 1 thread.\nkiv: Blocks do not fit the "
				      "memory usage limit; compressing into a single block, as "
				      "without -T.\n";
	struct Case {
		std::string what;
		uint64_t limit;
		std::string notes; // what -vv says before the memory line
		uint64_t usage;
		std::string want;
		bool adjusted;
	};
	const std::vector<Case> cases = {
		{"two threads fit", two, "kiv: Using up to 2 threads.\n", two, blocks, false},
		{"blocks in this thread", in_blocks, in_this_thread, in_blocks, blocks, false},
		{"one block", in_blocks - 1, one_block, plain, single, false},
		{"one block at its limit", plain, one_block, plain, single, false},
		{"a smaller dictionary", shrunk, one_block, plain,
		 fixture::kiv_filters(data, shrunk_chain), true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const proc::Result r =
			kiv({"-vv", "-T4", "--memlimit-compress=" + std::to_string(c.limit), "-c",
			     "a"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out == c.want);
		EXPECT_TRUE(fixture::decode(r.out) == data);
		EXPECT_NE(r.err.find("\n" + c.notes + mem_line(c.usage, c.limit)),
			  std::string::npos)
			<< r.err;
		const std::string adjusted = "kiv: Adjusted LZMA2 dictionary size from 8 MiB to 6 "
					     "MiB to not exceed the memory usage limit of " +
					     std::to_string(round_up_to_mib(c.limit)) + " MiB\n";
		EXPECT_EQ(r.err.find(adjusted) != std::string::npos, c.adjusted) << r.err;
	}

	expect_refusals({{{"-T4", "--no-adjust", "--memlimit-compress=" + std::to_string(shrunk)},
			  "kiv: Memory usage limit is too low for the given filter setup.\n" +
				  mem_line(plain, shrunk)}});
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
	// Every byte a literal, so that decoding is not over at once even in two threads.
	const std::string literals = literal_data(32 << 20);
	const std::string literals_kiv = fixture::kiv_mt(literals, 2 << 20, 4, LZMA_CHECK_CRC64, 0);
	struct Case {
		std::string what;
		std::vector<std::string> args; // the source, then a file that must not be started
		std::string src_data, dest, next_data;
		size_t dest_size; // of the destination once complete, about
	};
	const std::vector<Case> cases = {
		{"compression",
		 {"-T4", "--block-size=1MiB", "big", "next"},
		 big,
		 "big.kiv",
		 "next file\n",
		 big.size()},
		{"decompression",
		 {"-T2", "-d", "big.kiv", "next.kiv"},
		 literals_kiv,
		 "big",
		 fixture::kiv("next file\n"),
		 literals.size()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string src = c.args[c.args.size() - 2];
		const std::string next = c.args.back();
		const std::string next_dest = next == "next" ? "next.kiv" : "next";
		const std::optional<proc::Result> r = interrupted(
			c.args, c.dest, static_cast<off_t>(c.dest_size / 2), SIGINT, [&] {
				unlink(path(c.dest).c_str());
				unlink(path(next_dest).c_str());
				file(src, c.src_data);
				file(next, c.next_data);
			});
		ASSERT_TRUE(r);
		EXPECT_EQ(r->signal, SIGINT) << "status " << r->status;
		EXPECT_EQ(r->err, "");
		EXPECT_FALSE(exists(path(c.dest)));
		EXPECT_TRUE(read_file(path(src)) == c.src_data);
		EXPECT_EQ(read_file(path(next)), c.next_data);
		EXPECT_FALSE(exists(path(next_dest)));
		unlink(path(src).c_str());
		unlink(path(next).c_str());
	}
}

// Every block size, chain and check that one thread writes blocks for gives the bytes of
// liblzma's threaded encoder: --block-size alone codes without threads, and -T falls back
// to that when one thread is what is left.
TEST_F(Threads, BlocksInOneThreadAreTheThreadedEncodersBytes)
{
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	lzma_options_delta delta{};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 4;
	const lzma_filter lzma2[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const lzma_filter x86[] = {
		{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const lzma_filter with_delta[] = {{LZMA_FILTER_DELTA, &delta},
					  {LZMA_FILTER_LZMA2, &opt},
					  {LZMA_VLI_UNKNOWN, nullptr}};
	struct Chain {
		std::vector<std::string> options;
		const lzma_filter *filters;
		lzma_check check;
	};
	const std::vector<Chain> chains = {
		{{"--lzma2=preset=1", "-C", "none"}, lzma2, LZMA_CHECK_NONE},
		{{"--x86", "--lzma2=preset=1", "-C", "sha256"}, x86, LZMA_CHECK_SHA256},
		{{"--delta=dist=4", "--lzma2=preset=1", "-C", "crc32"},
		 with_delta,
		 LZMA_CHECK_CRC32},
	};
	struct Input {
		std::string what, data;
	};
	const std::vector<Input> inputs = {
		{"nothing", ""},
		{"one byte", "x"},
		{"text", testenv::text_data(150000)},
		{"noise", testenv::random_data(100000)},
	};
	// Sizes about the points where a size in a block header takes a byte more: the
	// header keeps room for a full block that did not compress.
	const std::vector<uint64_t> block_sizes = {1, 127, 1000, 16380, 65536, 2097100};
	for (const Chain &chain : chains)
		for (const Input &in : inputs)
			for (const uint64_t block_size : block_sizes) {
				if (block_size < 1000 && in.data.size() > 10000)
					continue;
				SCOPED_TRACE(chain.options.front() + " " + in.what + " " +
					     std::to_string(block_size));
				std::vector<std::string> args = chain.options;
				args.insert(args.end(),
					    {"--block-size=" + std::to_string(block_size), "-c"});
				const proc::Result r = kiv(args, in.data);
				EXPECT_TRUE(r.exited(0)) << r.err;
				EXPECT_TRUE(r.out == fixture::kiv_mt(in.data, block_size, 1,
								     chain.check, 1,
								     chain.filters));
			}

	// liblzma's block size for the chain: three times the dictionary, 1 MiB at least.
	// A limit that leaves one thread has the blocks cut here; a file of one block
	// needs no thread at all.
	const std::string data = testenv::text_data(2500000);
	struct Default {
		std::string option;
		uint32_t preset, dict_size;
		uint64_t block_size;
	};
	for (const Default &d :
	     std::vector<Default>{{"--lzma2=preset=0", 0, 256 << 10, 1 << 20},
				  {"--lzma2=preset=0,dict=300000", 0, 300000, 1 << 20},
				  {"--lzma2=preset=0,dict=400000", 0, 400000, 1200000},
				  {"--lzma2=preset=1", 1, 1 << 20, 3 << 20}}) {
		SCOPED_TRACE(d.option);
		ASSERT_FALSE(lzma_lzma_preset(&opt, d.preset));
		opt.dict_size = d.dict_size;
		const uint64_t limit = blocks_memusage(d.preset, d.block_size, d.dict_size);
		const proc::Result r = kiv({"-vv", d.option, "-T4",
					    "--memlimit-compress=" + std::to_string(limit), "-c"},
					   data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_NE(r.err.find("kiv: Compressing the blocks in this thread"),
			  std::string::npos)
			<< r.err;
		EXPECT_TRUE(r.out == fixture::kiv_mt(data, 0, 1, LZMA_CHECK_CRC64, 0, lzma2));
	}
}

// A block size is taken as given: one whose buffer leaves no room for the encoder within
// the compression limit, or within the physical memory when no limit is set, is refused
// before anything is read or written, naming the option and the memory; one that fits at
// the limit is used, by one thread when more do not fit.
TEST_F(Threads, BlockSizeMustFitTheMemory)
{
	const std::string data = testenv::text_data(100000);
	file("a", data);
	const uint64_t block = 64 << 20;
	const uint64_t need = blocks_memusage(1, block);
	for (const char *threads : {"-T1", "-T4"}) {
		SCOPED_TRACE(threads);
		const proc::Result r =
			kiv({threads, "-1", "--block-size=64MiB",
			     "--memlimit-compress=" + std::to_string(need), "-c", "a"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == fixture::kiv_mt(data, block));
	}

	auto mib = [](uint64_t n) { return std::to_string(round_up_to_mib(n)); };
	const uint64_t max = 1125899906842623;
	const std::string too_large = "kiv: --block-size=1125899906842623 needs " +
				      mib(blocks_memusage(6, max)) +
				      " MiB of memory, more than the " + mib(lzma_physmem()) +
				      " MiB of physical memory\n";
	expect_refusals({
		{{"-1", "--block-size=64MiB", "--memlimit-compress=" + std::to_string(need - 1)},
		 "kiv: --block-size=67108864 needs " + mib(need) +
			 " MiB of memory, more than the memory usage limit of " + mib(need - 1) +
			 " MiB\n"},
		{{"--block-size=max"}, too_large},
		{{"-c", "-T4", "--block-size=max"}, too_large},
		{{"-M", "50%", "-M", "0", "--block-size=max"}, too_large},
	});

	// Where the encoder itself does not fit, its dictionary shrinks as without blocks,
	// with the buffer counted.
	const uint64_t limit = encoder_memusage(6, 6 << 20) + lzma_block_buffer_bound(1 << 20) +
			       LZMA_BLOCK_HEADER_SIZE_MAX;
	const proc::Result r = kiv(
		{"--block-size=1MiB", "--memlimit-compress=" + std::to_string(limit), "-c", "a"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "kiv: Adjusted LZMA2 dictionary size from 8 MiB to 6 MiB to not exceed "
			 "the memory usage limit of " +
				 mib(limit) + " MiB\n");
	EXPECT_TRUE(fixture::decode(r.out) == data);
}

// The memory line after "Memory usage limit reached" names what the block needs, also
// when its header began in the read before the one that the threaded decoder stopped in:
// a table of the positions about the 8192-byte boundary.
TEST_F(Threads, MemoryLineWhereTheBlockHeaderStraddlesARead)
{
	std::string small;
	for (int i = 1; i <= 700; ++i)
		small += std::to_string(i) + "\n";
	std::string large;
	for (int i = 1; i <= 60000; ++i)
		large += std::to_string(i) + "\n";
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	opt.dict_size = 3 << 20;
	const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const std::string first = fixture::kiv_mt(small, 1000, 1, LZMA_CHECK_CRC64, 0);
	const std::string second = fixture::kiv_mt(large, 100000, 1, LZMA_CHECK_CRC64, 0, chain);
	const std::string err = "kiv: x.kiv: Memory usage limit reached\n"
				"kiv: 4 MiB of memory is required. The limit is 2 MiB.\n";

	// The second stream's first block header, of 12 bytes, begins 12 bytes behind the
	// padding.
	for (size_t header = 8192 - 40; header <= 8192 + 8; header += 4) {
		SCOPED_TRACE(header);
		file("x.kiv",
		     first + std::string(header - LZMA_STREAM_HEADER_SIZE - first.size(), '\0') +
			     second);
		for (const char *threads : {"-T1", "-T4", "-T0"}) {
			SCOPED_TRACE(threads);
			const proc::Result r = kiv({threads, "-dc", "-M", "2MiB", "x.kiv"});
			EXPECT_TRUE(r.exited(1));
			EXPECT_EQ(r.err, err);
		}
	}

	// The threads did decode it.
	const proc::Result r = kiv({"-T4", "-dcvv", "-M", "2MiB", "x.kiv"});
	EXPECT_EQ(r.err.find("one thread"), std::string::npos) << r.err;
}

// After damage, the summary tells what was decoded in order and written, whatever the
// threads were busy with further on.
TEST_F(Threads, SummaryAfterDamageTellsWhatWasWritten)
{
	std::string data;
	for (int i = 1; i <= 600000; ++i)
		data += std::to_string(i) + "\n";
	std::string packed = fixture::kiv_mt(data, 256 << 10);
	packed[packed.size() / 5] ^= 0x55;
	file("t.kiv", packed);

	std::optional<proc::Result> single;
	for (const char *threads : {"-T1", "-T4", "-T16"}) {
		SCOPED_TRACE(threads);
		const proc::Result r = kiv({threads, "-dcv", "t.kiv"});
		EXPECT_TRUE(r.exited(1));
		std::smatch m;
		// Then the hint of --salvage.
		static const std::regex summary("t\\.kiv: [0-9.]+ %, [0-9.]+ KiB / ([0-9.]+ KiB) = "
						"[0-9.]+\nkiv: t\\.kiv: The file has more than one "
						"block: [^\n]*\n$");
		ASSERT_TRUE(std::regex_search(r.err, m, summary)) << r.err;
		char written[32];
		snprintf(written, sizeof written, "%.1f KiB",
			 static_cast<double>(r.out.size()) / 1024);
		EXPECT_EQ(m[1], written);
		if (!single)
			single = r;
		EXPECT_TRUE(r.out == single->out);
	}
	// What came before the damaged block.
	EXPECT_TRUE(single->out.substr(0, data.size() / 10) == data.substr(0, data.size() / 10));
}

// liblzma's threaded decoder leaves the conversion of a BCJ filter undone before damage,
// differently from run to run: such blocks are decoded in one thread, wherever they are
// in the file. From a pipe the first block tells (for later ones see below).
TEST_F(Threads, BcjBlocksBeforeDamageAreWhatOneThreadWrites)
{
	// Machine code with calls to convert: kiv's own.
	const std::string program = read_file(testenv::program("kiv")).substr(0, 256 << 10);
	ASSERT_EQ(program.size(), 256u << 10);
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	const lzma_filter chain[] = {
		{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	std::string damaged = fixture::kiv_mt(program, 64 << 10, 2, LZMA_CHECK_CRC64, 1, chain);
	// Block 3 of 4 holds the bytes from five eighths on.
	damaged[damaged.size() * 5 / 8] ^= 0x55;
	const std::string text = testenv::text_data(1 << 20);
	const std::string plain_first = fixture::kiv_mt(text, 64 << 10) + damaged;

	struct Case {
		std::string what, input;
		bool pipe;
		size_t good; // bytes that must come out right
	};
	const std::vector<Case> cases = {
		{"one stream", damaged, false, 128 << 10},
		{"from a pipe", damaged, true, 128 << 10},
		{"a second stream", plain_first, false, text.size() + (128 << 10)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("p.kiv", c.input);
		auto run = [&](const char *threads) {
			return c.pipe ? kiv({threads, "-dc"}, c.input)
				      : kiv({threads, "-dc", "p.kiv"});
		};
		const proc::Result single = run("-T1");
		EXPECT_TRUE(single.exited(1));
		ASSERT_GT(single.out.size(), c.good);
		EXPECT_TRUE(single.out.substr(0, c.good) ==
			    (text.size() < c.good ? text + program : program).substr(0, c.good));
		for (int i = 0; i < 3; ++i) {
			const proc::Result r = run("-T4");
			EXPECT_EQ(r.status, single.status);
			EXPECT_EQ(r.err, single.err);
			EXPECT_TRUE(r.out == single.out) << "run " << i;
		}
	}
}

// From a pipe only the first block header is seen before decoding: the threads' output for
// a block with a BCJ filter further on (in a later stream, or among blocks of other chains)
// waits until the block has ended well, and after damage in it the kept block is decoded
// as one thread decodes it. Whatever the damage, -T4 writes the bytes, message, status and
// summary of -T1, in every run.
TEST_F(Threads, BcjBlocksFromAPipeAreWhatOneThreadWrites)
{
	const std::string program = read_file(testenv::program("kiv")).substr(0, 256 << 10);
	ASSERT_EQ(program.size(), 256u << 10);
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	const lzma_filter x86[] = {
		{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const lzma_filter lzma2[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const std::string text = testenv::text_data(1 << 20);
	const std::string plain = fixture::kiv_mt(text, 64 << 10);
	const std::string bcj = fixture::kiv_mt(program, 64 << 10, 2, LZMA_CHECK_CRC64, 1, x86);
	const std::string half = program.substr(0, 128 << 10);
	const std::string mixed = fixture::kiv_chains({{text.substr(0, 64 << 10), lzma2},
						       {half, x86},
						       {text.substr(0, 100000), lzma2},
						       {program.substr(128 << 10), x86}});
	// Blocks without sizes, which the threads decode in one thread, and stream padding.
	const std::string sizeless = fixture::kiv_blocks({text.substr(0, 100000), half});
	const size_t blocks = fixture::blocks_of(plain).size();

	struct File {
		std::string what, input, data;
		size_t damaged; // the block that the damage goes to
	};
	const std::vector<File> files = {
		{"a second stream", plain + bcj, text + program, blocks + 2},
		{"blocks of two chains", plain + mixed,
		 text + text.substr(0, 64 << 10) + half + text.substr(0, 100000) +
			 program.substr(128 << 10),
		 blocks + 3},
		{"behind blocks without sizes and padding",
		 plain + sizeless + std::string(8, '\0') + bcj,
		 text + text.substr(0, 100000) + half + program, blocks + 3},
	};
	struct Damage {
		std::string what;
		// The byte flipped, or the length, for block b of input with before ahead of it.
		size_t (*at)(const std::string &input, const fixture::block_span &b,
			     const fixture::block_span &before);
		bool truncate;
	};
	using span = fixture::block_span;
	const std::vector<Damage> damages = {
		{"in the data",
		 [](const std::string &, const span &b, const span &) {
			 return b.offset + b.header_size + (b.total_size - b.header_size) / 2;
		 },
		 false},
		{"in the first byte of data",
		 [](const std::string &, const span &b, const span &) {
			 return b.offset + b.header_size;
		 },
		 false},
		{"in the check",
		 [](const std::string &, const span &b, const span &) {
			 return b.offset + b.total_size - 1;
		 },
		 false},
		{"in the header",
		 [](const std::string &, const span &b, const span &) { return b.offset + 1; },
		 false},
		{"in the check of the block before",
		 [](const std::string &, const span &, const span &before) {
			 return before.offset + before.total_size - 1;
		 },
		 false},
		{"in the stream footer before",
		 [](const std::string &input, const span &b, const span &) {
			 // The footer's last byte, before the padding and the magic bytes
			 // of the block's stream.
			 size_t at = input.rfind(std::string("\xFD"
							     "7zXZ",
							     6),
						 b.offset) -
				     1;
			 while (input[at] == '\0')
				 --at;
			 return at;
		 },
		 false},
		{"truncated in the data",
		 [](const std::string &, const span &b, const span &) {
			 return b.offset + b.header_size + (b.total_size - b.header_size) / 3;
		 },
		 true},
		{"truncated behind the header",
		 [](const std::string &, const span &b, const span &) {
			 return b.offset + b.header_size;
		 },
		 true},
	};
	// The summary's compressed figure is what the threads had read.
	static const std::regex summary(" / ([0-9.,]+ [KM]iB) = [0-9.]+\n$");
	auto written = [](const proc::Result &r) {
		std::smatch m;
		return std::regex_search(r.err, m, summary) ? m[1].str() : "none in " + r.err;
	};
	auto messages = [](const std::string &err) {
		std::string lines;
		std::istringstream in(err);
		for (std::string line; std::getline(in, line);)
			if (line.rfind("kiv: ", 0) == 0)
				lines += line + "\n";
		return lines;
	};

	for (const File &f : files) {
		SCOPED_TRACE(f.what);
		const std::vector<fixture::block_span> spans = fixture::blocks_of(f.input);
		const fixture::block_span &b = spans[f.damaged];
		// Undamaged, the threads give it all; -vv tells that BCJ blocks are held.
		proc::Result r = kiv({"-T4", "-dc", "-vv"}, f.input);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out == f.data);
		EXPECT_NE(
			r.err.find("kiv: (stdin): A block has a BCJ filter, which threads do not "
				   "decode exactly after damage; holding back its output until it "
				   "has ended well.\n"),
			std::string::npos)
			<< r.err;
		EXPECT_EQ(r.err.find("one thread"), std::string::npos) << r.err;

		for (const Damage &d : damages) {
			SCOPED_TRACE(d.what);
			std::string input = f.input;
			const size_t at = d.at(f.input, b, spans[f.damaged - 1]);
			if (d.truncate)
				input.resize(at);
			else
				input[at] ^= 0x55;
			const proc::Result single = kiv({"-T1", "-dcv"}, input);
			EXPECT_TRUE(single.exited(1));
			for (int i = 0; i < 3; ++i) {
				r = kiv({"-T4", "-dcv"}, input);
				EXPECT_EQ(r.status, single.status);
				EXPECT_EQ(messages(r.err), messages(single.err));
				EXPECT_EQ(written(r), written(single));
				EXPECT_TRUE(r.out == single.out) << "run " << i;
			}
		}
	}

	// A held block that has ended well goes out as the threads gave it, also when damage
	// comes right behind it (in the next block's header or the index); after damage in
	// it, this thread decodes it from the kept bytes, which -vv tells.
	for (const File &f : files) {
		SCOPED_TRACE(f.what);
		const fixture::block_span b = fixture::blocks_of(f.input)[f.damaged];
		for (const bool inside : {false, true}) {
			SCOPED_TRACE(inside ? "inside" : "behind");
			std::string input = f.input;
			input[inside ? b.offset + b.header_size + (b.total_size - b.header_size) / 2
				     : b.offset + b.total_size] ^= 0x55;
			const proc::Result single = kiv({"-T1", "-dc"}, input);
			const proc::Result r = kiv({"-T4", "-dc", "-vv"}, input);
			EXPECT_TRUE(r.exited(1));
			EXPECT_TRUE(r.out == single.out);
			EXPECT_EQ(
				r.err.find("kiv: (stdin): A held block is damaged; decoding it in "
					   "this thread, as one thread does.\n") !=
					std::string::npos,
				inside)
				<< r.err;
		}
	}

	// A block whose sizes exceed the memory for threads is one that liblzma decodes in
	// one thread, exactly: it is not held.
	lzma_options_lzma small;
	ASSERT_FALSE(lzma_lzma_preset(&small, 1));
	small.dict_size = 64 << 10;
	const lzma_filter x86_small[] = {{LZMA_FILTER_X86, nullptr},
					 {LZMA_FILTER_LZMA2, &small},
					 {LZMA_VLI_UNKNOWN, nullptr}};
	const lzma_filter lzma2_small[] = {{LZMA_FILTER_LZMA2, &small},
					   {LZMA_VLI_UNKNOWN, nullptr}};
	std::string large;
	while (large.size() < (5u << 20))
		large += read_file(testenv::program("kiv"));
	std::string beyond = fixture::kiv_mt(text, 64 << 10, 1, LZMA_CHECK_CRC64, 1, lzma2_small) +
			     fixture::kiv_mt(large, 4 << 20, 2, LZMA_CHECK_CRC64, 1, x86_small);
	const fixture::block_span big = fixture::blocks_of(beyond)[blocks];
	beyond[big.offset + big.total_size / 2] ^= 0x55;
	const proc::Result single = kiv({"-T1", "-dc", "-M", "3MiB"}, beyond);
	EXPECT_TRUE(single.exited(1));
	for (int i = 0; i < 2; ++i) {
		const proc::Result r = kiv({"-T4", "-dc", "-vv", "-M", "3MiB"}, beyond);
		EXPECT_EQ(r.status, single.status);
		EXPECT_EQ(messages(r.err), "kiv: Using up to 4 threads.\n" + messages(single.err));
		EXPECT_TRUE(r.out == single.out) << "run " << i;
	}

	// Without a BCJ filter, all blocks from a pipe go to the threads.
	const proc::Result r = kiv({"-T4", "-dc", "-vv"}, plain + plain);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(r.out == text + text);
	EXPECT_NE(r.err.find("kiv: Using up to 4 threads.\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("one thread"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("holding back"), std::string::npos) << r.err;
}

// Where threads cannot win or cannot be exact, one thread decodes, and -vv says why: the
// index and every block header of a named file tell; from a pipe, the first block
// header. Whatever way is taken, the output is the one thread's.
TEST_F(Threads, OneThreadWhereThreadsCannotWin)
{
	const std::string text = testenv::text_data(1 << 20);
	std::string damaged_index = fixture::kiv_mt(text, 128 << 10);
	damaged_index[damaged_index.size() - 20] ^= 1;
	const std::string one_block = fixture::kiv_mt(text, 48 << 20);
	const std::string tiny = fixture::kiv_mt(text.substr(0, 5000), 1);
	const std::string one = "; decoding in one thread.\n";
	const std::string small = "The blocks are too small for threads to pay off" + one;
	const std::string blocks_one = "Not more than one block" + one;
	struct Case {
		std::string what, input;
		bool pipe;
		std::string why; // the -vv line after the file's name, empty for threads
	};
	const std::vector<Case> cases = {
		{"tiny blocks", tiny, false, small},
		{"tiny blocks from a pipe", tiny, true, small},
		{"blocks of 4 KiB", fixture::kiv_mt(text, 4096), false, ""},
		{"one block", one_block, false, blocks_one},
		// A pipe does not tell what follows its first block.
		{"one block from a pipe", one_block, true, ""},
		{"one block of one thread's encoder", fixture::kiv(text), false, blocks_one},
		{"nothing", fixture::kiv(""), false, blocks_one},
		{"blocks without sizes", fixture::kiv_blocks({text, text}), false,
		 "Not every block header stores the sizes that threads need" + one},
		{"a damaged index", damaged_index, false, "The blocks cannot be surveyed" + one},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("f.kiv", c.input);
		auto run = [&](std::vector<std::string> args) {
			if (!c.pipe)
				args.push_back("f.kiv");
			return kiv(args,
				   c.pipe ? std::optional<std::string>(c.input) : std::nullopt);
		};
		const proc::Result single = run({"-T1", "-dc"});
		const proc::Result r = run({"-T4", "-dc", "-vv"});
		EXPECT_EQ(r.status, single.status);
		EXPECT_TRUE(r.out == single.out);
		const std::string name = c.pipe ? "(stdin)" : "f.kiv";
		if (c.why.empty()) {
			EXPECT_EQ(r.err.find("one thread"), std::string::npos) << r.err;
		} else {
			EXPECT_NE(r.err.find("\nkiv: " + name + ": " + c.why), std::string::npos)
				<< r.err;
		}
	}
}

// The survey of a named file reads its indexes and block headers, and what the decoder
// reads goes on behind the first read: little more than the file is read, where each
// positioned read of a block header once read ahead 32 KiB.
TEST_F(Threads, TheSurveyReadsWhatItNeeds)
{
	const std::string packed = fixture::kiv_mt(testenv::random_data(4 << 20), 4096);
	ASSERT_EQ(fixture::blocks_of(packed).size(), 1024u);
	file("f.kiv", packed);
	for (const char *threads : {"-T1", "-T2"}) {
		SCOPED_TRACE(threads);
		uint64_t read = 0;
		const proc::Result r = kivtest::run_counting_reads(
			options({threads, "-vv", "-t", "f.kiv"}), path("out"), path("err"), &read);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err.find("one thread"), std::string::npos) << r.err;
		if (read == 0)
			GTEST_SKIP() << "no rchar in /proc/PID/io";
		EXPECT_LT(read, packed.size() * 3 / 2);
	}
}

// A process may be allowed fewer threads than were asked for: kiv codes with as many as
// it can start, and with none, before anything is written, to the same bytes; --block-size
// alone needs no thread. Memory that runs out as threads start makes it start the file
// again with fewer.
TEST_F(Threads, ThreadsThatCannotStart)
{
	const std::string data = testenv::text_data(1 << 20);
	const std::string packed = fixture::kiv_mt(data, 128 << 10);
	ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
	file("f", data);
	file("f.kiv", packed);
	// A user of its own, so that no other process counts against its limit; it is
	// set after the user, since a user already at the limit could not start kiv.
	const auto uid = static_cast<uid_t>(2000000000 + getpid() % 100000);
	auto limited = [&](const std::vector<std::string> &args, int resource, rlim_t value) {
		proc::Options o = options(args);
		// The leak checker needs a thread of its own at the end; leaks are checked
		// in every other run, which takes the same paths.
		o.env["ASAN_OPTIONS"] = "detect_leaks=0";
		o.in_child = [uid, resource, value] {
			const struct rlimit rl = {value, value};
			if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 ||
			    setrlimit(resource, &rl) != 0)
				_exit(125);
		};
		return proc::run(o);
	};

	struct Case {
		std::vector<std::string> args;
		rlim_t processes; // 1: none but kiv itself
		std::string want, note;
	};
	const std::string none = "Only 0 of 4 threads could be started; using one thread.\n";
	const std::vector<Case> cases = {
		{{"-1", "--block-size=128KiB", "-c", "f"}, 1, packed, ""},
		{{"-T4", "-1", "--block-size=128KiB", "-c", "f"}, 1, packed, "kiv: f: " + none},
		{{"-T4", "-1", "--block-size=128KiB", "-c", "f"},
		 3,
		 packed,
		 "kiv: f: Only 2 of 4 threads could be started; using them.\n"},
		{{"-T4", "-dc", "f.kiv"}, 1, data, "kiv: f.kiv: " + none},
		{{"-T4", "-dc", "f.kiv"},
		 2,
		 data,
		 "kiv: f.kiv: Only 1 of 4 threads could be started; using one thread.\n"},
		{{"-T4", "-t", "f.kiv"},
		 3,
		 "",
		 "kiv: f.kiv: Only 2 of 4 threads could be started; using them.\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.front() + " " + c.args[1] + " " + c.args[2] + " " +
			     std::to_string(c.processes));
		proc::Result r = limited(c.args, RLIMIT_NPROC, c.processes);
		if (r.exited(125))
			GTEST_SKIP() << "cannot become an ordinary user";
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == c.want);

		std::vector<std::string> args = c.args;
		args.insert(args.begin(), "-vv");
		r = limited(args, RLIMIT_NPROC, c.processes);
		EXPECT_TRUE(r.exited(0)) << r.err;
		if (!c.note.empty()) {
			EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
		}
	}

#if !defined(__SANITIZE_ADDRESS__)
	// Limits on memory, which a sanitizer's own mappings would not fit: two threads of
	// preset 6 need more address space than the limit, and one in this thread fits;
	// the limit on data does not count in that reckoning, so the two threads start and
	// run out of memory, and the file is started again (with --rsyncable, its blocks
	// found again from the start).
	const std::string big = testenv::text_data(1200000);
	file("big", big);
	const std::string want = fixture::kiv_mt(big, 1 << 20, 1, LZMA_CHECK_CRC64, 6);
	const std::vector<std::string> rsyncable = {"-6", "--rsyncable", "--block-size=340KiB"};
	std::vector<std::string> one_thread = rsyncable;
	one_thread.insert(one_thread.end(), {"-c", "big"});
	const std::string rsyncable_want = kiv(one_thread).out;
	ASSERT_GE(fixture::blocks_of(rsyncable_want).size(), 3u);
	struct Memory {
		int resource;
		std::vector<std::string> args;
		std::string want, note;
	};
	// The limit on address space is said to have cut the threads, and the memory line
	// names it rather than a disabled limiter.
	const std::vector<Memory> memory = {
		{RLIMIT_AS,
		 {"-6", "--block-size=1MiB"},
		 want,
		 "kiv: Using up to 1 thread.\nkiv: Fewer threads than asked for: the limit on "
		 "address space (ulimit -v) is 150 MiB.\n"},
		{RLIMIT_AS,
		 {"-6", "--block-size=1MiB"},
		 want,
		 " MiB of memory is required. The limit on address space is 150 MiB.\n"},
		{RLIMIT_DATA,
		 {"-6", "--block-size=1MiB"},
		 want,
		 "kiv: big: Out of memory; starting again in one thread.\n"},
		{RLIMIT_DATA, rsyncable, rsyncable_want,
		 "kiv: big: Out of memory; starting again in one thread.\n"},
	};
	for (const Memory &m : memory) {
		SCOPED_TRACE(m.resource);
		std::vector<std::string> args = {"-vv", "-T2"};
		args.insert(args.end(), m.args.begin(), m.args.end());
		args.insert(args.end(), {"-c", "big"});
		const proc::Result r = limited(args, m.resource, 150 << 20);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_NE(r.err.find(m.note), std::string::npos) << r.err;
		if (m.resource == RLIMIT_AS) {
			EXPECT_EQ(r.err.find("The limiter is disabled"), std::string::npos)
				<< r.err;
		}
		EXPECT_TRUE(r.out == m.want);
	}
#endif
}

} // namespace

namespace
{

// A decoder that runs out of memory starts the file again with fewer threads, and at last
// in one; the checks it cannot verify in the streams it reads again were told the first
// time. Both streams here have such a check; the second one's block declares a
// dictionary of 2 GiB, which no start can allocate under the limits below.
TEST_F(Threads, StartingAgainTellsEachUnverifiedCheckOnce)
{
	const std::string data = testenv::text_data(30000);
	const std::string first = fixture::with_check_id(fixture::kiv_mt(data, 8192), 5);
	const std::string second =
		fixture::with_lzma2_dict_byte(first, LZMA_STREAM_HEADER_SIZE, 38);
	file("f.kiv", first + second);
	for (const char *threads : {"-T1", "-T4"}) {
		for (const bool from_stdin : {false, true}) {
			SCOPED_TRACE(std::string(threads) + (from_stdin ? " from a pipe" : ""));
			proc::Options o = options({threads, "-t"});
			if (from_stdin)
				o.stdin_data = first + second;
			else
				o.argv.push_back("f.kiv");
			kivtest::cap_allocations(o);
			const proc::Result r = proc::run(o);
			const std::string name = from_stdin ? "(stdin)" : "f.kiv";
			const std::string warning = "kiv: " + name +
						    ": Unsupported type of integrity check; not "
						    "verifying file integrity\n";
			EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal << " " << r.err;
			EXPECT_EQ(kivtest::without_refused_allocations(r.err),
				  warning + warning + "kiv: " + name +
					  ": Cannot allocate memory\n");
		}
	}
}

} // namespace
