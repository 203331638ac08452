// kiv --salvage: damaged multi-block files (sizes in the block headers or not, one or
// several streams, every check) with a flipped byte in block data, a block header, a check
// field, an index or a stream footer, truncated, with two damaged blocks in a row, a
// damaged first block, garbage between streams; read from a file (where the indexes
// help) and from a pipe; written to a file, to a pipe, or tested. Then the exact reports,
// the --robot records, what stays and what goes, memory limits, and the formats without
// blocks.

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using fixture::block_span;
using testenv::random_data;
using testenv::text_data;

// One --robot record, split at its tabs.
using record = std::vector<std::string>;

std::vector<record> records(const std::string &err)
{
	std::vector<record> out;
	std::istringstream lines(err);
	for (std::string line; std::getline(lines, line);) {
		if (line.starts_with("kiv: "))
			continue; // a message
		record r;
		std::istringstream fields(line);
		for (std::string f; std::getline(fields, f, '\t');)
			r.push_back(f);
		out.push_back(r);
	}
	return out;
}

std::string flipped(std::string s, size_t at)
{
	s.at(at) = static_cast<char>(s[at] ^ 0x55);
	return s;
}

// The parts, each a block of its own.
std::vector<std::string> parts()
{
	std::vector<std::string> p;
	for (unsigned i = 0; i < 5; ++i)
		p.push_back(text_data(20000 + 3000 * i, i + 1));
	return p;
}

std::string joined(const std::vector<std::string> &p)
{
	std::string s;
	for (const auto &x : p)
		s += x;
	return s;
}

// The parts with those of lost blocks replaced: by zeros, or by nothing.
std::string with_lost(std::vector<std::string> p, const std::vector<size_t> &lost, bool zeros)
{
	for (size_t i : lost)
		p[i] = zeros ? std::string(p[i].size(), '\0') : std::string();
	return joined(p);
}

// A record's fields as expected: type, then the rest.
record lost_record(const block_span &b, const std::string &reason)
{
	return {"lost",
		std::to_string(b.offset),
		std::to_string(b.total_size),
		std::to_string(b.uncompressed_offset),
		std::to_string(b.uncompressed_size),
		reason};
}

// The summary record's fields.
record summary(uint64_t intact, uint64_t lost, uint64_t intact_bytes, uint64_t lost_bytes,
	       uint64_t unknown, uint64_t damaged)
{
	return {"summary",
		std::to_string(intact),
		std::to_string(lost),
		std::to_string(intact_bytes),
		std::to_string(lost_bytes),
		std::to_string(unknown),
		std::to_string(damaged)};
}

class Salvage : public kivtest::KivTest
{
      protected:
	const std::vector<std::string> p = parts();
	const std::string data = joined(p);

	// Salvages name into a file (-dk), to a pipe (-dc) and tests it (-t) with --robot,
	// and expects the same of each: the status, the output (want_out) and the records;
	// with pipe_too also when the file comes from a pipe, which is read forward only.
	// Returns the records of the test run.
	std::vector<record> salvage_all_ways(const std::string &name, int want_status,
					     const std::string &want_out, bool pipe_too,
					     const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> common = {"--salvage", "--robot"};
		common.insert(common.end(), extra.begin(), extra.end());

		auto args = common;
		args.insert(args.end(), {"-t", name});
		const proc::Result t = kiv(args);
		EXPECT_TRUE(t.exited(want_status)) << t.err;
		EXPECT_EQ(t.out, "");

		args = common;
		args.insert(args.end(), {"-dc", name});
		const proc::Result c = kiv(args);
		EXPECT_TRUE(c.exited(want_status)) << c.err;
		EXPECT_TRUE(c.out == want_out) << "to a pipe";
		EXPECT_EQ(c.err, t.err);

		const std::string dest = name.substr(0, name.size() - 4);
		args = common;
		args.insert(args.end(), {"-dk", name});
		const proc::Result d = kiv(args);
		EXPECT_TRUE(d.exited(want_status)) << d.err;
		EXPECT_TRUE(testenv::read_file(path(dest)) == want_out) << "to a file";
		EXPECT_EQ(d.err, t.err);
		std::remove(path(dest).c_str());

		if (pipe_too) {
			args = common;
			args.insert(args.end(), {"-dc"});
			const proc::Result s = kiv(args, testenv::read_file(path(name)));
			EXPECT_TRUE(s.exited(want_status)) << s.err;
			EXPECT_TRUE(s.out == want_out) << "from a pipe";
			std::vector<record> r = records(s.err), want = records(t.err);
			if (!r.empty() && !want.empty())
				r[0] = want[0]; // the name
			EXPECT_EQ(r, want) << "from a pipe";
		}
		return records(t.err);
	}
};

TEST_F(Salvage, UndamagedFilesGiveTheNormalOutput)
{
	struct Case {
		std::string name;
		std::string file;
		std::string content;
	};
	const std::vector<Case> cases = {
		{"sized", fixture::kiv_mt(data, 32768), data},
		{"unsized", fixture::kiv_blocks(p, LZMA_CHECK_CRC32), data},
		{"one", fixture::kiv(data, LZMA_CHECK_SHA256), data},
		{"streams",
		 fixture::kiv_blocks({p[0], p[1]}, LZMA_CHECK_NONE) + std::string(8, '\0') +
			 fixture::kiv("") + fixture::kiv_mt(p[2], 8192, 1, LZMA_CHECK_CRC32) +
			 std::string(4, '\0'),
		 p[0] + p[1] + p[2]},
		{"empty", fixture::kiv_blocks({}), ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		file(c.name + ".kiv", c.file);
		for (const std::string mode : {"-dc", "-t"}) {
			const proc::Result normal = kiv({mode, c.name + ".kiv"});
			const proc::Result salvaged = kiv({mode, "--salvage", c.name + ".kiv"});
			EXPECT_TRUE(salvaged.exited(0)) << salvaged.err;
			EXPECT_EQ(salvaged.err, "");
			EXPECT_TRUE(salvaged.out == normal.out);
			// From a pipe, too.
			const proc::Result piped = kiv({mode, "--salvage"}, c.file);
			EXPECT_TRUE(piped.exited(0)) << piped.err;
			EXPECT_TRUE(piped.out == normal.out);
			// And -v gives the same figures.
			EXPECT_EQ(kiv({mode, "-v", "--salvage", c.name + ".kiv"}).err,
				  kiv({mode, "-v", c.name + ".kiv"}).err);
			EXPECT_EQ(kiv({mode, "-v", "--salvage"}, c.file).err,
				  kiv({mode, "-v"}, c.file).err);
		}

		// Into a file: the source goes as usual.
		const proc::Result d = kiv({"-d", "--salvage", c.name + ".kiv"});
		EXPECT_TRUE(d.exited(0)) << d.err;
		EXPECT_FALSE(testenv::exists(path(c.name + ".kiv")));
		EXPECT_TRUE(testenv::read_file(path(c.name)) == c.content);

		const std::vector<record> r =
			records(kiv({"-t", "--salvage", "--robot"}, c.file).err);
		ASSERT_EQ(r.size(), 2u);
		EXPECT_EQ(r[0], (record{"name", "(stdin)"}));
		EXPECT_EQ(r[1][0], "summary");
		EXPECT_EQ(r[1][3], std::to_string(c.content.size()));
		EXPECT_EQ(r[1][2] + r[1][4] + r[1][5] + r[1][6], "0000");
	}
}

// A check this liblzma does not know is said of each stream as without --salvage, and
// its blocks are decoded unverified.
TEST_F(Salvage, UnsupportedChecksAsWithoutSalvage)
{
	const std::string f = fixture::with_check_id(fixture::kiv(p[0], LZMA_CHECK_CRC32), 2) +
			      fixture::kiv(p[1]) +
			      fixture::with_check_id(fixture::kiv(p[2], LZMA_CHECK_CRC32), 3);
	file("u.kiv", f);
	const proc::Result normal = kiv({"-dc", "u.kiv"});
	ASSERT_TRUE(normal.exited(2));
	for (const bool pipe : {false, true}) {
		SCOPED_TRACE(pipe ? "from a pipe" : "from the file");
		const proc::Result r =
			pipe ? kiv({"-dc", "--salvage"}, f) : kiv({"-dc", "--salvage", "u.kiv"});
		EXPECT_TRUE(r.exited(2)) << r.err;
		EXPECT_TRUE(r.out == p[0] + p[1] + p[2]);
		EXPECT_EQ(r.err,
			  pipe ? std::regex_replace(normal.err, std::regex("u\\.kiv"), "(stdin)")
			       : normal.err);
	}
}

// Damage where the file's blocks are known: from the index, or from headers that store
// both sizes. Every lost block is zeros at its offset.
TEST_F(Salvage, LostBlocksOfKnownSizeBecomeZeros)
{
	struct Case {
		std::string name;
		bool sized; // block headers store both sizes (else only the index knows them)
		lzma_check check;
		std::vector<size_t> lost; // the damaged blocks
		int where;                // 0 in the data, 1 in the header, 2 in the check field
	};
	const std::vector<Case> cases = {
		{"data-sized", true, LZMA_CHECK_CRC64, {2}, 0},
		{"data-unsized", false, LZMA_CHECK_CRC32, {2}, 0},
		{"header-sized", true, LZMA_CHECK_SHA256, {1}, 1},
		{"header-unsized", false, LZMA_CHECK_NONE, {1}, 1},
		{"check-sized", true, LZMA_CHECK_CRC32, {3}, 2},
		{"check-unsized", false, LZMA_CHECK_SHA256, {4}, 2},
		{"first", false, LZMA_CHECK_CRC64, {0}, 0},
		{"two-sized", true, LZMA_CHECK_CRC64, {1, 2}, 0},
		{"two-unsized", false, LZMA_CHECK_CRC64, {2, 3}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string f = c.sized ? fixture::kiv_mt(data, 0, 1, c.check)
					: fixture::kiv_blocks(p, c.check);
		std::vector<block_span> blocks = fixture::blocks_of(f);
		if (c.sized) {
			// Blocks of the parts' sizes: a stream per part.
			f.clear();
			for (const auto &part : p)
				f += fixture::kiv_mt(part, 0, 1, c.check);
			blocks = fixture::blocks_of(f);
		}
		ASSERT_EQ(blocks.size(), 5u);
		for (size_t i : c.lost) {
			const block_span &b = blocks[i];
			const size_t at = c.where == 0   ? b.offset + b.header_size + 20
					  : c.where == 1 ? b.offset + 1
							 : b.offset + b.total_size - 1;
			f = flipped(f, at);
		}
		file(c.name + ".kiv", f);

		std::vector<record> want = {{"name", c.name + ".kiv"}};
		uint64_t lost_bytes = 0;
		for (size_t i : c.lost) {
			want.push_back(lost_record(blocks[i], "corrupt"));
			lost_bytes += blocks[i].uncompressed_size;
		}
		want.push_back(summary(5 - c.lost.size(), c.lost.size(), data.size() - lost_bytes,
				       lost_bytes, 0, 0));
		// Read forward, only headers that store the sizes tell them.
		const bool pipe_too = c.sized && c.where != 1;
		EXPECT_EQ(
			salvage_all_ways(c.name + ".kiv", 1, with_lost(p, c.lost, true), pipe_too),
			want);
	}
}

// Read forward (from a pipe, or a file whose indexes do not help), the end of a block
// without sizes is lost with it: nothing is written for it, the offsets after it shift.
TEST_F(Salvage, LostBlocksOfUnknownSizeLeaveNothing)
{
	std::string f = fixture::kiv_blocks(p, LZMA_CHECK_CRC64);
	const std::vector<block_span> b = fixture::blocks_of(f);
	struct Case {
		std::string name;
		std::string file;
		std::vector<size_t> lost;
		std::vector<record> want;
		uint64_t lost_blocks; // those known to be lost
	};
	// Damaged data in block 2; then also in its neighbour, or its neighbour's header,
	// which the search for the next header then passes over.
	const std::string one = flipped(f, b[2].offset + b[2].header_size + 30);
	const std::string two = flipped(one, b[3].offset + b[3].header_size + 30);
	const std::string header = flipped(one, b[3].offset + 2);
	// Nothing is written for a region of unknown length: the next begins where it did.
	const auto unknown = [&](size_t from, size_t to) {
		return record{"lost",
			      std::to_string(b[from].offset),
			      std::to_string(b[to].offset - b[from].offset),
			      std::to_string(b[2].uncompressed_offset),
			      "unknown",
			      "corrupt"};
	};
	const std::vector<Case> cases = {
		{"one", one, {2}, {unknown(2, 3)}, 1},
		{"two", two, {2, 3}, {unknown(2, 3), unknown(3, 4)}, 2},
		{"header", header, {2, 3}, {unknown(2, 4)}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const proc::Result r = kiv({"-dc", "--salvage", "--robot"}, c.file);
		EXPECT_TRUE(r.exited(1)) << r.err;
		EXPECT_TRUE(r.out == with_lost(p, c.lost, false));
		std::vector<record> want = {{"name", "(stdin)"}};
		want.insert(want.end(), c.want.begin(), c.want.end());
		uint64_t intact = data.size();
		for (size_t i : c.lost)
			intact -= p[i].size();
		want.push_back(
			summary(5 - c.lost.size(), c.lost_blocks, intact, 0, c.want.size(), 0));
		EXPECT_EQ(records(r.err), want);
	}

	// The human report of the first, and the summary line.
	const proc::Result h = kiv({"-dc", "--salvage"}, one);
	EXPECT_EQ(h.err,
		  "kiv: (stdin): Lost data of unknown length at uncompressed offset " +
			  std::to_string(b[2].uncompressed_offset) + " (compressed offset " +
			  std::to_string(b[2].offset) + ", " +
			  std::to_string(b[3].offset - b[2].offset) +
			  " bytes): Compressed data is corrupt; the offsets after it are shifted\n"
			  "kiv: (stdin): Intact blocks: 4, lost blocks: 1; intact bytes: " +
			  std::to_string(data.size() - p[2].size()) +
			  ", lost bytes: 0 and data of unknown length\n");
}

// A stream header whose CRC32 fails: from a file its footer, whose CRC32 holds, tells the
// flags, and the header is damage that loses nothing. Read forward (from a pipe), only a
// check that the header seems to give and that a block then verifies makes the block
// intact: with None or a check this liblzma does not know, none of the stream's blocks
// can be, and that is said. Whatever the header says, no unverified byte is intact.
TEST_F(Salvage, DamagedStreamHeaders)
{
	const std::string whole = random_data(90000, 5);
	const std::string f = fixture::kiv_mt(whole, 30000, 1, LZMA_CHECK_CRC64);
	const std::vector<block_span> b = fixture::blocks_of(f);
	ASSERT_EQ(b.size(), 3u);
	const std::string damaged = flipped(f, b[1].offset + b[1].header_size + 2000);
	const auto check_id = [](std::string s, char id) {
		s[7] = id; // the CRC32 after it is left as it was
		return s;
	};
	const record header = {"damaged", "0", "12", "0", "0", "corrupt"};
	const auto intact = [&](size_t i) {
		return record{"intact",
			      std::to_string(b[i].offset),
			      std::to_string(b[i].total_size),
			      std::to_string(b[i].uncompressed_offset),
			      std::to_string(b[i].uncompressed_size),
			      "CRC64"};
	};
	const std::vector<record> from_footer = {
		{"name", "h.kiv"}, header,
		intact(0),         lost_record(b[1], "corrupt"),
		intact(2),         summary(2, 1, 60000, 30000, 0, 1)};
	// Of name: a damaged header, and every block intact.
	const auto all_intact = [&](const std::string &name) {
		std::vector<record> r = {{"name", name}, header};
		for (size_t i = 0; i < b.size(); ++i)
			r.push_back(intact(i));
		r.push_back(summary(3, 0, 90000, 0, 0, 1));
		return r;
	};
	std::string zeroed = whole;
	zeroed.replace(30000, 30000, std::string(30000, '\0'));
	struct Case {
		std::string what, file;
		int status;               // from the file
		std::string out;          // from the file
		std::vector<record> want; // from the file
		int pipe_status;
		std::vector<record> pipe_want; // empty: none intact, all zeros or nothing
	};
	const std::vector<Case> cases = {
		{"Unknown-5",
		 check_id(damaged, 5),
		 1,
		 zeroed,
		 from_footer,
		 1,
		 {{"name", "(stdin)"},
		  header,
		  lost_record(b[0], "corrupt"),
		  lost_record(b[1], "corrupt"),
		  lost_record(b[2], "corrupt"),
		  summary(0, 3, 0, 90000, 0, 1)}},
		{"None", check_id(damaged, 0), 1, zeroed, from_footer, 1, {}},
		{"CRC32", check_id(f, 1), 2, whole, all_intact("h.kiv"), 1, {}},
		{"the CRC32 alone", flipped(f, 9), 2, whole, all_intact("h.kiv"), 2,
		 all_intact("(stdin)")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("h.kiv", c.file);
		const proc::Result r = kiv({"-dc", "--salvage", "--robot", "-v", "h.kiv"});
		EXPECT_TRUE(r.exited(c.status)) << r.err;
		EXPECT_TRUE(r.out == c.out);
		EXPECT_EQ(records(r.err), c.want);

		const proc::Result piped = kiv({"-dc", "--salvage", "--robot", "-v"}, c.file);
		EXPECT_TRUE(piped.exited(c.pipe_status)) << piped.err;
		if (!c.pipe_want.empty()) {
			EXPECT_EQ(records(piped.err), c.pipe_want);
			if (c.pipe_status == 2) {
				EXPECT_TRUE(piped.out == whole);
			}
			continue;
		}
		EXPECT_EQ(piped.err.find("\nintact\t"), std::string::npos) << piped.err;
		EXPECT_EQ(piped.out.find_first_not_of('\0'), std::string::npos);
	}

	// Said once for the stream, as a warning: its blocks are errors of their own.
	const proc::Result h = kiv({"-t", "--salvage"}, check_id(f, 5));
	EXPECT_TRUE(h.exited(1));
	EXPECT_EQ(h.err.substr(0, h.err.find('\n') + 1),
		  "kiv: (stdin): Damaged stream header at compressed offset 0: the integrity "
		  "check of its stream is unknown, so none of its blocks can be verified\n");

	// Where there are no blocks, nothing is lost.
	const proc::Result empty = kiv({"-t", "--salvage"}, check_id(fixture::kiv(""), 0));
	EXPECT_TRUE(empty.exited(2)) << empty.err;

	// A later stream's header, its magic bytes damaged.
	const std::string first = fixture::kiv(whole.substr(0, 1000));
	file("two.kiv", flipped(first + f, first.size() + 2));
	const proc::Result two = kiv({"-dc", "--salvage", "--robot", "two.kiv"});
	EXPECT_TRUE(two.exited(2)) << two.err;
	EXPECT_TRUE(two.out == whole.substr(0, 1000) + whole);
	EXPECT_EQ(records(two.err), (std::vector<record>{{"name", "two.kiv"},
							 {"damaged", std::to_string(first.size()),
							  "12", "1000", "0", "corrupt"},
							 summary(4, 0, 91000, 0, 0, 1)}));
}

// Damage in the structures around the blocks: the data is all there.
TEST_F(Salvage, DamagedIndexOrFooterLosesNothing)
{
	for (const bool sized : {true, false}) {
		SCOPED_TRACE(sized ? "sized" : "unsized");
		const std::string f = sized ? fixture::kiv_mt(data, 16384, 1, LZMA_CHECK_CRC32)
					    : fixture::kiv_blocks(p, LZMA_CHECK_CRC32);
		const std::vector<block_span> b = fixture::blocks_of(f);
		const size_t index_at = b.back().offset + b.back().total_size;
		const size_t footer_at = f.size() - 12;

		file("index.kiv", flipped(f, index_at + 3));
		auto r = salvage_all_ways("index.kiv", 2, data, true);
		ASSERT_EQ(r.size(), 3u);
		EXPECT_EQ(r[1], (record{"damaged", std::to_string(index_at),
					std::to_string(footer_at - index_at),
					std::to_string(data.size()), "0", "corrupt"}));
		EXPECT_EQ(r[2], summary(b.size(), 0, data.size(), 0, 0, 1));

		file("footer.kiv", flipped(f, footer_at + 5));
		r = salvage_all_ways("footer.kiv", 2, data, true);
		ASSERT_EQ(r.size(), 3u);
		EXPECT_EQ(r[1], (record{"damaged", std::to_string(footer_at), "12",
					std::to_string(data.size()), "0", "corrupt"}));
	}

	// Warnings: -Q makes the status 0; the source stays all the same.
	file("q.kiv", flipped(fixture::kiv_blocks(p), fixture::kiv_blocks(p).size() - 12 + 5));
	const proc::Result q = kiv({"-dQ", "--salvage", "q.kiv"});
	EXPECT_TRUE(q.exited(0)) << q.err;
	EXPECT_TRUE(testenv::exists(path("q.kiv")));
	EXPECT_TRUE(testenv::read_file(path("q")) == data);
}

TEST_F(Salvage, TruncatedFiles)
{
	for (const bool sized : {true, false}) {
		SCOPED_TRACE(sized ? "sized" : "unsized");
		std::string f;
		for (const auto &part : p)
			f += sized ? fixture::kiv_mt(part, 0) : fixture::kiv_blocks({part});
		const std::vector<block_span> b = fixture::blocks_of(f);
		const size_t cut = b[3].offset + b[3].total_size / 2;
		file("cut.kiv", fixture::truncated(f, cut));

		std::vector<record> want = {{"name", "cut.kiv"}};
		if (sized) {
			// The header tells the size of what is cut off; what came after is gone.
			want.push_back({"lost", std::to_string(b[3].offset),
					std::to_string(cut - b[3].offset),
					std::to_string(b[3].uncompressed_offset),
					std::to_string(p[3].size()), "truncated"});
			want.push_back({"lost", std::to_string(cut), "0",
					std::to_string(b[4].uncompressed_offset), "unknown",
					"truncated"});
			want.push_back(summary(3, 1, b[3].uncompressed_offset, p[3].size(), 1, 0));
		} else {
			want.push_back({"lost", std::to_string(b[3].offset),
					std::to_string(cut - b[3].offset),
					std::to_string(b[3].uncompressed_offset), "unknown",
					"truncated"});
			want.push_back(summary(3, 1, b[3].uncompressed_offset, 0, 1, 0));
		}
		EXPECT_EQ(
			salvage_all_ways("cut.kiv", 1,
					 sized ? p[0] + p[1] + p[2] + std::string(p[3].size(), '\0')
					       : p[0] + p[1] + p[2],
					 true),
			want);
	}

	// Cut inside a stream header, of the first stream or a later one.
	for (const std::string &before : {std::string(), fixture::kiv(p[0])}) {
		for (const size_t keep : {4, 6, 11}) {
			SCOPED_TRACE(std::to_string(keep) + (before.empty() ? " first" : " later"));
			if (before.empty() && keep < 6)
				continue; // no .kiv file
			const std::string f = before + fixture::kiv(p[1]).substr(0, keep);
			const std::vector<record> r =
				records(kiv({"-t", "--salvage", "--robot"}, f).err);
			ASSERT_GE(r.size(), 2u);
			EXPECT_EQ(
				r[r.size() - 2],
				(record{"lost", std::to_string(before.size()), std::to_string(keep),
					std::to_string(before.empty() ? 0 : p[0].size()), "unknown",
					"truncated"}));
		}
	}

	// Cut between two streams: the first is whole, the rest unknown.
	const std::string two = fixture::kiv(p[0]) + fixture::kiv(p[1]);
	file("between.kiv", fixture::truncated(two, fixture::kiv(p[0]).size() + 12));
	const proc::Result r = kiv({"-t", "--salvage", "between.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err,
		  "kiv: between.kiv: Lost data of unknown length at uncompressed offset " +
			  std::to_string(p[0].size()) + " (compressed offset " +
			  std::to_string(fixture::kiv(p[0]).size() + 12) +
			  ", 0 bytes): Unexpected end of input\n"
			  "kiv: between.kiv: Intact blocks: 1, lost blocks: 0; intact bytes: " +
			  std::to_string(p[0].size()) +
			  ", lost bytes: 0 and data of unknown length\n");
}

// A lost block's zeros are not taken back with what a later block decoded before it was
// lost: here the last block, cut short, whose size is unknown. The zeros are whole
// buffers, which become a hole in a file.
// A lost block's size is believed up to 2^14 times the bytes it takes in the file, as
// its header or the index gives them, or as many as the file still has: no LZMA2 data
// expands more. Beyond, it is of unknown length. The block headers and the indexes here
// declare what they like, with their CRC32s right.
TEST_F(Salvage, DeclaredSizesBeyondWhatTheBlockCanHold)
{
	// Data that LZMA2 refuses at its first byte.
	const auto garbage = [](size_t n) { return "\x03" + random_data(n - 1, 9); };
	struct Case {
		std::string what;
		size_t data;        // the block's compressed data
		uint64_t ratio;     // its declared uncompressed size over its size in the file
		size_t cut;         // the bytes of its data the file keeps, if fewer
		bool believed;      // its zeros are written
		std::string before; // a stream in front of it
	};
	const uint64_t most = uint64_t{1} << 14;
	const std::string big = fixture::kiv_mt(random_data(200000, 3), 65536);
	const std::vector<Case> cases = {
		// 3 GiB in about 100 KB, in a file of 300 KB.
		{"3 GiB", 100036, 0, 0, false, big},
		{"at the bound", 64, most, 0, true, ""},
		{"beyond the bound", 64, most + 1, 0, false, ""},
		{"at the bound of a cut file", 64, most, 40, false, ""},
		{"within what a cut file holds", 64, most * 2 / 5, 40, true, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The header's length depends on the size it declares.
		lzma_vli unpadded;
		std::string block;
		uint64_t size = c.ratio == 0 ? uint64_t{3} << 30 : 0;
		while (block.empty() || (c.ratio != 0 && size != c.ratio * block.size())) {
			if (!block.empty())
				size = c.ratio * block.size();
			block = fixture::block_declaring(garbage(c.data), size, LZMA_CHECK_CRC32,
							 &unpadded);
		}
		const uint64_t in_file = block.size();
		std::string f = c.before +
				fixture::kiv_assembled(block, {{unpadded, size}}, LZMA_CHECK_CRC32);
		const size_t at = c.before.size() + LZMA_STREAM_HEADER_SIZE;
		const size_t header = block.size() - c.data - 4 - (4 - c.data % 4) % 4;
		if (c.cut != 0)
			f.resize(at + header + c.cut);
		file("d.kiv", f);
		const std::string clen = std::to_string(c.cut != 0 ? header + c.cut : in_file);
		const std::string uoff = std::to_string(c.before.empty() ? 0 : 200000);
		const record want = {"lost",
				     std::to_string(at),
				     clen,
				     uoff,
				     c.believed ? std::to_string(size) : "unknown",
				     "corrupt"};
		for (const bool pipe : {false, true}) {
			SCOPED_TRACE(pipe ? "from a pipe" : "from the file");
			const proc::Result r = pipe ? kiv({"-t", "--salvage", "--robot"}, f)
						    : kiv({"-t", "--salvage", "--robot", "d.kiv"});
			EXPECT_TRUE(r.exited(1)) << r.err;
			const std::vector<record> got = records(r.err);
			ASSERT_GE(got.size(), 3u) << r.err;
			EXPECT_EQ(got[1], want);
		}
		if (c.believed) {
			const proc::Result r = kiv({"-dc", "--salvage", "d.kiv"});
			EXPECT_TRUE(r.out == std::string(size, '\0'));
		}
	}
}

TEST_F(Salvage, ZerosBeforeALostLastBlockStay)
{
	const std::vector<std::string> q = {text_data(8192, 1), text_data(16384, 2), p[2]};
	const std::string f =
		fixture::kiv_mt(q[0], 0) + fixture::kiv_mt(q[1], 0) + fixture::kiv_blocks({q[2]});
	const std::vector<block_span> b = fixture::blocks_of(f);
	ASSERT_EQ(b.size(), 3u);
	const size_t cut = b[2].offset + b[2].total_size / 2;
	file("cut.kiv", fixture::truncated(flipped(f, b[1].offset + b[1].total_size - 1), cut));
	const std::vector<record> want = {
		{"name", "cut.kiv"},
		lost_record(b[1], "corrupt"),
		{"lost", std::to_string(b[2].offset), std::to_string(cut - b[2].offset),
		 std::to_string(b[2].uncompressed_offset), "unknown", "truncated"},
		summary(1, 2, q[0].size(), q[1].size(), 1, 0)};
	EXPECT_EQ(salvage_all_ways("cut.kiv", 1, q[0] + std::string(q[1].size(), '\0'), true),
		  want);
}

TEST_F(Salvage, GarbageBetweenAndAfterStreams)
{
	const std::string s1 = fixture::kiv_blocks({p[0], p[1]});
	const std::string s2 = fixture::kiv_mt(p[2], 8192, 1, LZMA_CHECK_SHA256);
	const std::string junk = random_data(1000, 7);
	file("junk.kiv", s1 + junk + s2 + "trailing");
	const std::vector<record> r = salvage_all_ways("junk.kiv", 1, p[0] + p[1] + p[2], true);
	ASSERT_EQ(r.size(), 4u);
	const std::string end1 = std::to_string(p[0].size() + p[1].size());
	EXPECT_EQ(r[1],
		  (record{"lost", std::to_string(s1.size()), "1000", end1, "unknown", "corrupt"}));
	EXPECT_EQ(r[2], (record{"lost", std::to_string(s1.size() + 1000 + s2.size()), "8",
				std::to_string(p[0].size() + p[1].size() + p[2].size()), "unknown",
				"corrupt"}));
	EXPECT_EQ(r[3][0], "summary");
}

TEST_F(Salvage, TheDestinationStaysTheSourceToo)
{
	const std::string f = fixture::kiv_blocks(p);
	const std::vector<block_span> b = fixture::blocks_of(f);
	file("bad.kiv", flipped(f, b[1].offset + b[1].header_size + 40));
	file("good.kiv", f);

	// -d without -k: both files stay when anything is lost; the good one goes as usual.
	const proc::Result r = kiv({"-d", "--salvage", "bad.kiv", "good.kiv"});
	EXPECT_TRUE(r.exited(1)) << r.err;
	EXPECT_TRUE(testenv::exists(path("bad.kiv")));
	EXPECT_TRUE(testenv::read_file(path("bad")) == with_lost(p, {1}, true));
	EXPECT_FALSE(testenv::exists(path("good.kiv")));
	EXPECT_TRUE(testenv::read_file(path("good")) == data);
	EXPECT_EQ(testenv::stat_of(path("bad")).st_mode & 07777,
		  testenv::stat_of(path("bad.kiv")).st_mode & 07777);

	// Test mode writes nothing at all.
	std::remove(path("bad").c_str());
	const proc::Result t = kiv({"-t", "--salvage", "bad.kiv"});
	EXPECT_TRUE(t.exited(1));
	EXPECT_EQ(t.out, "");
	EXPECT_FALSE(testenv::exists(path("bad")));

	// Without --salvage, nothing changes but the hint of it.
	const proc::Result n = kiv({"-d", "bad.kiv"});
	EXPECT_TRUE(n.exited(1));
	EXPECT_EQ(n.err,
		  "kiv: bad.kiv: Compressed data is corrupt\n"
		  "kiv: bad.kiv: The file has more than one block: --salvage can write those "
		  "that are intact\n");
	EXPECT_FALSE(testenv::exists(path("bad")));
}

// When -d or -t fails on a named .kiv file of more than one block (as its indexes tell,
// or the first two block headers when they cannot be read), a line says that --salvage
// can write the intact blocks; not with -q, not where the file has one block or cannot
// be read again, and not for other failures.
TEST_F(Salvage, APlainFailureHintsAtSalvage)
{
	const std::string f = fixture::kiv_mt(data, 32768);
	const std::vector<block_span> b = fixture::blocks_of(f);
	const std::string bad = flipped(f, b[1].offset + b[1].header_size + 5);
	const std::string corrupt = "kiv: h.kiv: Compressed data is corrupt\n";
	const std::string hint =
		"kiv: h.kiv: The file has more than one block: --salvage can write those that "
		"are intact\n";
	struct Case {
		std::string what, file;
		std::vector<std::string> args;
		bool named;
		std::string err;
	};
	const std::vector<Case> cases = {
		{"decompressing", bad, {"-d"}, true, corrupt + hint},
		{"testing", bad, {"-t"}, true, corrupt + hint},
		{"to standard output", bad, {"-dc"}, true, corrupt + hint},
		{"the indexes cut off",
		 fixture::truncated(f, b[3].offset + 100),
		 {"-t"},
		 true,
		 "kiv: h.kiv: Unexpected end of input\n" + hint},
		{"quiet", bad, {"-tq"}, true, corrupt},
		{"from standard input",
		 bad,
		 {"-t"},
		 false,
		 "kiv: (stdin): Compressed data is corrupt\n"},
		{"one block", flipped(fixture::kiv(data), 100), {"-t"}, true, corrupt},
		{"a memory limit",
		 f,
		 {"-t", "-M", "1MiB"},
		 true,
		 "kiv: h.kiv: Memory usage limit reached\n"
		 "kiv: 2 MiB of memory is required. The limit is 1 MiB.\n"},
		{".lzma", flipped(fixture::lzma_alone(data), 100), {"-t"}, true, corrupt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file("h.kiv", c.file);
		std::vector<std::string> args = c.args;
		if (c.named)
			args.push_back("h.kiv");
		const proc::Result r =
			c.named ? kiv(args) : kiv(args, std::optional<std::string>(c.file));
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, c.err);
	}
}

TEST_F(Salvage, ZerosOfALostBlockAreHoles)
{
	// Blocks of 1 MiB of which the second is lost: its zeros become a hole.
	const std::string big = text_data(3 << 20, 3);
	std::string f = fixture::kiv_mt(big, 1 << 20, 1, LZMA_CHECK_CRC32);
	const std::vector<block_span> b = fixture::blocks_of(f);
	ASSERT_EQ(b.size(), 3u);
	file("big.kiv", flipped(f, b[1].offset + b[1].total_size - 1));
	const proc::Result r = kiv({"-dk", "--salvage", "big.kiv"});
	EXPECT_TRUE(r.exited(1)) << r.err;
	std::string want = big;
	want.replace(1 << 20, 1 << 20, std::string(1 << 20, '\0'));
	EXPECT_TRUE(testenv::read_file(path("big")) == want);
	EXPECT_LT(testenv::stat_of(path("big")).st_blocks * 512, 2.5 * (1 << 20));
}

TEST_F(Salvage, MemoryLimitPerBlock)
{
	// A stream whose block needs 8 MiB of dictionary between two that need 1 MiB.
	const std::string f = fixture::kiv(p[0], LZMA_CHECK_CRC64, 1) +
			      fixture::kiv(p[1], LZMA_CHECK_CRC64, 6) +
			      fixture::kiv(p[2], LZMA_CHECK_CRC64, 1);
	const std::vector<block_span> b = fixture::blocks_of(f);
	file("mem.kiv", f);
	const std::vector<record> r = salvage_all_ways(
		"mem.kiv", 1, p[0] + std::string(p[1].size(), '\0') + p[2], false, {"-M", "5MiB"});
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[1], lost_record(b[1], "memlimit"));

	const proc::Result h = kiv({"-t", "--salvage", "-M", "5MiB", "mem.kiv"});
	EXPECT_EQ(h.err.substr(0, h.err.find('\n', h.err.find('\n') + 1) + 1),
		  "kiv: mem.kiv: Lost " + std::to_string(p[1].size()) +
			  " bytes at uncompressed offset " + std::to_string(p[0].size()) +
			  " (compressed offset " + std::to_string(b[1].offset) + ", " +
			  std::to_string(b[1].total_size) +
			  " bytes): Memory usage limit reached\n"
			  "kiv: 9 MiB of memory is required. The limit is 5 MiB.\n");
}

// Into a pipe, a block waits in memory until its check is verified: one larger than the
// limit is lost for it, whether its header tells its size or not. Into a file it is not.
TEST_F(Salvage, BlocksHeldForAPipeMustFitTheLimit)
{
	const std::string whole = p[0] + text_data(4 << 20, 5) + p[1];
	for (const bool sized : {true, false}) {
		SCOPED_TRACE(sized ? "sized" : "unsized");
		const std::string f =
			sized ? fixture::kiv_mt(whole, 4 << 20, 1, LZMA_CHECK_CRC32)
			      : fixture::kiv_blocks({p[0], whole.substr(p[0].size(), 4 << 20),
						     whole.substr(p[0].size() + (4 << 20))});
		file("held.kiv", f);

		// Under a limit of 3 MiB only the block of 4 MiB is too large.
		std::string want = whole;
		std::vector<record> lost;
		for (const block_span &b : fixture::blocks_of(f)) {
			if (b.uncompressed_size < (2 << 20))
				continue;
			want.replace(b.uncompressed_offset, b.uncompressed_size,
				     std::string(b.uncompressed_size, '\0'));
			lost.push_back(lost_record(b, "memlimit"));
		}
		ASSERT_EQ(lost.size(), 1u);
		const proc::Result piped =
			kiv({"-dc", "--salvage", "--robot", "-M", "3MiB", "held.kiv"});
		EXPECT_TRUE(piped.exited(1)) << piped.err;
		EXPECT_TRUE(piped.out == want);
		EXPECT_EQ(records(piped.err)[1], lost[0]);

		const proc::Result d = kiv({"-dk", "--salvage", "-M", "3MiB", "held.kiv"});
		EXPECT_TRUE(d.exited(0)) << d.err;
		EXPECT_TRUE(testenv::read_file(path("held")) == whole);
		std::remove(path("held").c_str());
	}
}

TEST_F(Salvage, VerboseRecordsNameEveryIntactBlock)
{
	const std::string f = fixture::kiv_blocks({p[0], p[1]}, LZMA_CHECK_SHA256);
	const std::vector<block_span> b = fixture::blocks_of(f);
	file("v.kiv", flipped(f, b[0].offset + b[0].header_size + 10));
	const std::vector<record> r = records(kiv({"-tv", "--salvage", "--robot", "v.kiv"}).err);
	const std::vector<record> want = {
		{"name", "v.kiv"},
		lost_record(b[0], "corrupt"),
		{"intact", std::to_string(b[1].offset), std::to_string(b[1].total_size),
		 std::to_string(p[0].size()), std::to_string(p[1].size()), "SHA-256"},
		summary(1, 1, p[1].size(), p[0].size(), 0, 0),
	};
	EXPECT_EQ(r, want);
}

// With -v the figures of a file are its last line before the summary, which comes after
// the whole file was read: on a terminal "100 %". With --robot there are none, also
// around the message of a write error: nothing but records and messages.
TEST_F(Salvage, ProgressFiguresAndRecords)
{
	const std::string f = fixture::kiv_blocks({p[0], p[1]});
	const std::vector<block_span> b = fixture::blocks_of(f);
	file("v.kiv", flipped(f, b[0].offset + b[0].header_size + 10));
	proc::Options o = options({"-tv", "--salvage", "v.kiv"});
	o.pty_stderr = true;
	const proc::Result t = proc::run(o);
	EXPECT_TRUE(t.exited(1));
	EXPECT_TRUE(
		std::regex_search(t.err, std::regex("\r  100 % [^\r\n]*\r\nkiv: v\\.kiv: Intact "
						    "blocks: 1, lost blocks: 1; [^\n]*\r\n$")))
		<< t.err;

	const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	for (const bool write_error : {false, true}) {
		SCOPED_TRACE(write_error ? "write error" : "test");
		if (write_error && full < 0)
			continue;
		o = options({write_error ? "-dcv" : "-tv", "--salvage", "--robot", "v.kiv"});
		o.stdout_fd = write_error ? full : -1;
		const proc::Result r = proc::run(o);
		std::istringstream lines(r.err);
		for (std::string line; std::getline(lines, line);) {
			static const std::regex record_or_message(
				"(name|lost|damaged|intact|summary)\t.*|kiv: .*");
			EXPECT_TRUE(std::regex_match(line, record_or_message)) << line;
		}
		EXPECT_EQ(r.err.find("kiv: (stdout): Write error") != std::string::npos,
			  write_error)
			<< r.err;
	}
	if (full >= 0)
		close(full);
}

TEST_F(Salvage, FormatsWithoutBlocksKeepWhatCameBeforeTheDamage)
{
	const std::string lz = fixture::lzma_alone(data);
	file("cut.lzma", fixture::truncated(lz, lz.size() / 2));
	const proc::Result normal = kiv({"-dc", "cut.lzma"});
	const proc::Result r = kiv({"-dk", "--salvage", "cut.lzma"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: cut.lzma: Unexpected end of input\n"
			 "kiv: cut.lzma: A .lzma file has no blocks: nothing after the damage "
			 "can be recovered\n");
	EXPECT_TRUE(testenv::read_file(path("cut")) == normal.out);
	EXPECT_GT(normal.out.size(), 0u);

	const proc::Result robot = kiv({"-t", "--salvage", "--robot", "cut.lzma"});
	const std::vector<record> rec = records(robot.err);
	ASSERT_EQ(rec.size(), 3u);
	EXPECT_EQ(rec[1][0], "lost");
	EXPECT_EQ(rec[1][4], "unknown");
	EXPECT_EQ(rec[1][5], "truncated");
	EXPECT_EQ(rec[2], summary(0, 0, std::stoull(rec[1][3]), 0, 1, 0));

	// Undamaged, and without --salvage: as always.
	file("whole.lzma", lz);
	const proc::Result w = kiv({"-d", "--salvage", "whole.lzma"});
	EXPECT_TRUE(w.exited(0)) << w.err;
	EXPECT_FALSE(testenv::exists(path("whole.lzma")));
	EXPECT_TRUE(kiv({"-d", "cut.lzma"}).exited(1));
}

// A progress line on request, then the rest; and an interrupt, which ends the run by
// itself, with nothing said.
TEST_F(Salvage, SignalsDuringASalvage)
{
	const std::string big = random_data(1 << 20, 4);
	const std::string f = fixture::kiv_blocks({big.substr(0, 1 << 19), big.substr(1 << 19)});
	const std::vector<block_span> b = fixture::blocks_of(f);
	const std::string bad = flipped(f, b[1].offset + b[1].header_size + 100);
	struct Case {
		int sig;
		bool robot;
	};
	for (const Case c : {Case{SIGUSR1, false}, Case{SIGINT, false}, Case{SIGUSR1, true}}) {
		const int sig = c.sig;
		SCOPED_TRACE(std::to_string(sig) + (c.robot ? " --robot" : ""));
		int ends[2];
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		proc::Options o = options({"-dc", "--salvage"});
		if (c.robot)
			o.argv.push_back("--robot");
		o.stdin_fd = ends[0];
		const int pid = proc::spawn(o, path("out"), path("err"));
		testenv::write_all(ends[1], bad.substr(0, bad.size() / 4));
		testenv::wait_drained(ends[0]);
		ASSERT_EQ(kill(pid, sig), 0);
		if (sig == SIGUSR1)
			testenv::write_all(ends[1], bad.substr(bad.size() / 4));
		close(ends[1]);
		close(ends[0]);
		const proc::Result r = proc::wait(pid);
		const std::string err = testenv::read_file(path("err"));
		if (sig == SIGINT) {
			EXPECT_EQ(r.signal, SIGINT) << r.status;
			EXPECT_EQ(err, "");
			continue;
		}
		EXPECT_TRUE(r.exited(1)) << r.signal;
		EXPECT_TRUE(testenv::read_file(path("out")) == big.substr(0, 1 << 19));
		if (c.robot) {
			// The request is for a line of figures, which records have none of.
			EXPECT_TRUE(
				std::regex_match(err, std::regex("name\t\\(stdin\\)\nlost\t[^\n]*"
								 "\nsummary\t[^\n]*\n")))
				<< err;
			continue;
		}
		EXPECT_TRUE(
			std::regex_search(err, std::regex("^\r +--- % +[0-9.]+ MiB / +[0-9.]+ "
							  "MiB [=>] [0-9.]+ +\r\nkiv: \\(stdin\\): "
							  "Lost data of unknown length")))
			<< err;
	}
}

// A read that fails ends the file, said once, as it does without --salvage: here the
// first read of the indexes, the positioned reads and seeks beyond 1 MiB failing (the
// program loader reads the libraries below that).
TEST_F(Salvage, AReadThatFailsIsTheEndOfTheFile)
{
	file("f.kiv", fixture::kiv_blocks({random_data(1 << 20), p[0]}));
	proc::Options o = options({"-dc", "--salvage", "--robot", "f.kiv"});
	kivtest::fail_syscalls(o, {{SYS_pread64, 3}, {SYS_lseek, 1}}, 1 << 20, EIO);
	const proc::Result r = proc::run(o);
	if (r.exited(126))
		GTEST_SKIP() << "no seccomp filter";
	EXPECT_TRUE(r.exited(1));
	EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes";
	EXPECT_EQ(r.err, "name\tf.kiv\nkiv: f.kiv: Read error: Input/output error\n");
}

TEST_F(Salvage, OnlyForDecompressingAndTesting)
{
	expect_refusals({
		{{"--salvage"}, "kiv: --salvage works only when decompressing or testing\n"},
		{{"-z", "--salvage"}, "kiv: --salvage works only when decompressing or testing\n"},
		{{"-l", "--salvage"}, "kiv: --salvage works only when decompressing or testing\n"},
		{{"--robot", "-z", "--salvage"},
		 "kiv: --salvage works only when decompressing or testing\n"},
	});
}

} // namespace
