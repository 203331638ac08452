// kiv --rsyncable: blocks end where the content says, so the file is the same for every
// thread count and way of reading, and an edit of the input changes only the blocks
// around it; the files are ordinary multi-block .kiv files; formats without blocks are
// refused.

#include <fcntl.h>
#include <lzma.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::read_file;

class Rsyncable : public kivtest::KivTest
{
      protected:
	// kiv with args and the data on standard input, through a pipe that is given the
	// first 64 KiB a few bytes at a time, so that reads end anywhere.
	proc::Result kiv_trickled(const std::vector<std::string> &args, const std::string &data)
	{
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		proc::Options o = options(args);
		o.stdin_fd = p[0];
		const int pid = proc::spawn(o, path("trickled.out"), path("trickled.err"));
		close(p[0]);
		size_t pos = 0;
		for (size_t piece = 1; pos < std::min<size_t>(data.size(), 64 << 10); ++piece) {
			const size_t n = std::min(piece % 13 + 1, data.size() - pos);
			testenv::write_all(p[1], data.substr(pos, n));
			pos += n;
			if (piece % 512 == 0)
				testenv::wait_drained(p[1]);
		}
		testenv::write_all(p[1], data.substr(pos));
		close(p[1]);
		proc::Result r = proc::wait(pid);
		r.out = read_file(path("trickled.out"));
		r.err = read_file(path("trickled.err"));
		return r;
	}
};

// A .kiv file's blocks as --robot -lvv lists them.
struct listed_block {
	size_t offset;
	size_t size;
	uint64_t uncompressed_size;
	std::string flags; // "cu": the header stores both sizes
};

std::vector<listed_block> listed_blocks(const std::string &robot)
{
	std::vector<listed_block> blocks;
	std::istringstream lines(robot);
	for (std::string line; std::getline(lines, line);) {
		std::vector<std::string> f;
		std::istringstream fields(line);
		for (std::string field; std::getline(fields, field, '\t');)
			f.push_back(field);
		if (f.size() >= 13 && f[0] == "block")
			blocks.push_back(
				{std::stoul(f[4]), std::stoul(f[6]), std::stoull(f[7]), f[12]});
	}
	return blocks;
}

// The same bytes from a file and from a pipe, with and without threads; each file decodes
// with liblzma to the input, every header stores both sizes, and every block but the
// last lies between the least and the largest size of the rule: at least half the
// average, at most three times it.
TEST_F(Rsyncable, SameBytesForEveryThreadCountAndRead)
{
	constexpr size_t avg = 64 << 10, least = avg / 2, most = 3 * avg;
	const std::string text = testenv::text_data(2 << 20);
	struct Case {
		std::string what;
		std::string data;
	};
	// Zeros end no block: they are cut at the largest size.
	const std::vector<Case> cases = {
		{"text", text},
		{"empty", ""},
		{"one byte below the least", text.substr(0, least - 1)},
		{"the least", text.substr(0, least)},
		{"zeros, one byte below the largest", std::string(most - 1, '\0')},
		{"zeros, the largest", std::string(most, '\0')},
		{"zeros, one byte above the largest", std::string(most + 1, '\0')},
		{"zeros, then text", std::string(2 * most + 5, '\0') + text.substr(0, 600 << 10)},
		{"random", testenv::random_data(1 << 20)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("f", c.data);
		const proc::Result plain =
			kiv({"-0", "--rsyncable", "--block-size=64KiB", "-c", "f"});
		ASSERT_TRUE(plain.exited(0)) << plain.err;
		EXPECT_TRUE(fixture::decode(plain.out) == c.data);

		for (const std::string threads : {"-T1", "-T3", "-T0"}) {
			SCOPED_TRACE(threads);
			const proc::Result r = kiv(
				{"-0", "--rsyncable", "--block-size=64KiB", threads, "-c", "f"});
			EXPECT_TRUE(r.exited(0)) << r.err;
			EXPECT_TRUE(r.out == plain.out);
			const proc::Result piped = kiv_trickled(
				{"-0", threads, "--block-size=64KiB", "--rsyncable"}, c.data);
			EXPECT_TRUE(piped.exited(0)) << piped.err;
			EXPECT_TRUE(piped.out == plain.out);
		}

		file("f.kiv", plain.out);
		const proc::Result list = kiv({"--robot", "-lvv", "f.kiv"});
		ASSERT_TRUE(list.exited(0)) << list.err;
		const std::vector<listed_block> blocks = listed_blocks(list.out);
		ASSERT_EQ(blocks.size(), fixture::blocks_of(plain.out).size());
		for (size_t i = 0; i < blocks.size(); ++i) {
			EXPECT_EQ(blocks[i].flags, "cu");
			EXPECT_LE(blocks[i].uncompressed_size, most);
			if (i + 1 < blocks.size()) {
				EXPECT_GE(blocks[i].uncompressed_size, least);
			}
		}
		if (c.what == "text") {
			EXPECT_GE(blocks.size(), c.data.size() / most);
		}
	}
}

// An insertion and a deletion of a few bytes at two places in a multi-MiB input: at most
// two blocks around each differ between the two files, and every other block is byte for
// byte the same. Blocks counted by size change all after the first edit.
TEST_F(Rsyncable, AnEditChangesOnlyTheBlocksAroundIt)
{
	const std::string old_data = testenv::text_data(6 << 20, 7);
	std::string new_data = old_data;
	new_data.insert(2 << 20, "12345");
	new_data.erase(4 << 20, 7);
	file("old", old_data);
	file("new", new_data);

	struct Case {
		std::vector<std::string> args;
		size_t most_differing;
	};
	const std::vector<Case> cases = {
		{{"-0", "--rsyncable", "--block-size=128KiB", "-T3"}, 4},
		{{"-0", "--block-size=128KiB", "-T3"}, SIZE_MAX},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[1]);
		std::map<std::string, std::vector<listed_block>> blocks;
		std::map<std::string, std::string> packed;
		for (const std::string name : {"old", "new"}) {
			std::vector<std::string> args = c.args;
			args.insert(args.end(), {"-kf", name});
			ASSERT_TRUE(kiv(args).exited(0));
			packed[name] = read_file(path(name + ".kiv"));
			const proc::Result list = kiv({"--robot", "-lvv", name + ".kiv"});
			ASSERT_TRUE(list.exited(0)) << list.err;
			blocks[name] = listed_blocks(list.out);
			EXPECT_TRUE(fixture::decode(packed[name]) ==
				    (name == "old" ? old_data : new_data));
		}
		std::set<std::string> old_blocks;
		for (const listed_block &b : blocks["old"])
			old_blocks.insert(packed["old"].substr(b.offset, b.size));
		size_t differing = 0;
		for (const listed_block &b : blocks["new"])
			differing += old_blocks.count(packed["new"].substr(b.offset, b.size)) == 0;

		ASSERT_GE(blocks["old"].size(), 20u);
		if (c.most_differing != SIZE_MAX) {
			EXPECT_GE(differing, 2u);
			EXPECT_LE(differing, c.most_differing);
			EXPECT_LE(blocks["old"].size() - blocks["new"].size() + differing,
				  c.most_differing);
		} else {
			// The blocks from the insertion on have moved by 5 bytes.
			EXPECT_GE(differing, blocks["new"].size() - (2 << 20) / (128 << 10));
		}
	}
}

// Formats without blocks are refused before anything is touched; decompressing, which has
// no blocks to cut, takes the option as it takes --block-size (so that it may stand in
// KIV_DEFAULTS).
TEST_F(Rsyncable, RefusedWithoutBlocksIgnoredWhenDecompressing)
{
	const std::string refused = "kiv: --rsyncable works only with the .kiv format: the .lzma "
				    "and raw formats have no blocks\n";
	expect_refusals({
		{{"--rsyncable", "-F", "lzma"}, refused},
		{{"--format=alone", "--rsyncable", "-T4"}, refused},
		{{"--rsyncable", "-F", "raw", "-c"}, kivtest::raw_preset_note + refused},
		{{"-F", "raw", "--lzma2", "--rsyncable", "--suffix=.raw"}, refused},
	});

	proc::Options o = options({"-d", "-k", "f.kiv"});
	o.env["KIV_DEFAULTS"] = "--rsyncable -T2";
	file("f.kiv", fixture::kiv("some data\n"));
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(read_file(path("f")), "some data\n");

	o = options({"-k", "f"});
	o.argv0 = "lzma";
	o.env["KIV_DEFAULTS"] = "--rsyncable";
	const proc::Result lzma = proc::run(o);
	EXPECT_TRUE(lzma.exited(1));
	EXPECT_EQ(lzma.err, "lzma" + refused.substr(3));
	EXPECT_FALSE(testenv::exists(path("f.lzma")));
}

// -vv tells the rule: the dictionary (at least 1 MiB) or --block-size is the average, also
// after the dictionary was shrunk to fit the memory limit.
TEST_F(Rsyncable, VeryVerboseTellsTheBlockSizes)
{
	struct Case {
		std::vector<std::string> args;
		std::string line;
	};
	const std::vector<Case> cases = {
		{{"-6"}, "8192.0 KiB on average, from 4096.0 KiB to 24.0 MiB."},
		{{"-0"}, "1024.0 KiB on average, from 512.0 KiB to 3072.0 KiB."},
		{{"-3", "-T2", "--block-size=100KiB"},
		 "100.0 KiB on average, from 50.0 KiB to 300.0 KiB."},
		{{"--block-size=1", "-T3"}, "1 B on average, from 1 B to 3 B."},
		{{"-6", "--memlimit-compress=60MiB"},
		 "4096.0 KiB on average, from 2048.0 KiB to 12.0 MiB."},
	};
	file("f", "a few bytes\n");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-vv", "--rsyncable", "-c", "f"});
		const proc::Result r = kiv(args);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_NE(r.err.find("kiv: Blocks end where the data says (--rsyncable): " +
				     c.line + "\n"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(fixture::decode(r.out), "a few bytes\n");
	}
}

// The memory of --rsyncable is that of its largest blocks, three times the average: a
// --block-size that fits without --rsyncable may not with it.
TEST_F(Rsyncable, MemoryOfTheLargestBlocks)
{
	lzma_options_lzma opt;
	ASSERT_FALSE(lzma_lzma_preset(&opt, 1));
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const auto need = [&](uint64_t block_size) {
		return lzma_raw_encoder_memusage(filters) + lzma_block_buffer_bound(block_size) +
		       LZMA_BLOCK_HEADER_SIZE_MAX;
	};
	const uint64_t limit = need(64 << 20) + (1 << 20);
	const std::string limit_option = "--memlimit-compress=" + std::to_string(limit);
	file("f", "a few bytes\n");
	EXPECT_TRUE(kiv({"-1", "--block-size=64MiB", limit_option, "-c", "f"}).exited(0));
	const auto mib = [](uint64_t n) { return std::to_string((n + (1 << 20) - 1) >> 20); };
	expect_refusals({{{"-1", "--block-size=64MiB", "--rsyncable", limit_option},
			  "kiv: --block-size=67108864 needs " + mib(need(192 << 20)) +
				  " MiB of memory, more than the memory usage limit of " +
				  mib(limit) + " MiB\n"}});
}

} // namespace
