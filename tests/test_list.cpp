// kiv --list: the one-line table and its totals, the -v and -vv reports, the --robot
// records, files of several streams with padding, every check type, and the files that
// cannot be listed: too small, truncated, corrupt, not regular, over the memory limit.

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::random_data;
using testenv::text_data;

// Each element gets its own newline, the last one included, so an expected text built here also
// checks that the program ends its output with a newline. No elements give an empty string.
std::string lines(const std::vector<std::string> &ls)
{
	std::string s;
	for (const auto &l : ls)
		s += l + "\n";
	return s;
}

// The value as a number, most significant digit first and padded to eight digits: 0x1a gives
// "0000001a". CRCs are listed this way, unlike the SHA-256 bytes that go through hex_bytes.
std::string hex32(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%08x", v);
	return buf;
}

std::string hex64(uint64_t v)
{
	char buf[32];
	// The cast makes the argument match %lx, which relies on an unsigned long of 64 bits; 16
	// digits and the terminator fit the buffer easily.
	snprintf(buf, sizeof buf, "%016lx", static_cast<unsigned long>(v));
	return buf;
}

// Bytes in file order as lowercase hexadecimal.
std::string hex_bytes(std::string_view s)
{
	std::string out;
	char buf[4];
	// The loop variable has to be unsigned. A plain char may be signed, and 0xff would then be
	// promoted to a negative int, printed as a run of f digits and cut off at the buffer's end.
	for (unsigned char c : s) {
		snprintf(buf, sizeof buf, "%02x", c);
		out += buf;
	}
	return out;
}

uint32_t crc32_of(std::string_view s)
{
	// Zero is liblzma's starting value for a new CRC. Taking a view lets with_backward_size pass
	// just a part of a file.
	return lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()), s.size(), 0);
}

uint64_t crc64_of(std::string_view s)
{
	return lzma_crc64(reinterpret_cast<const uint8_t *>(s.data()), s.size(), 0);
}

// What a decoder of a lone LZMA2 filter with this dictionary needs.
uint64_t lzma2_memusage(uint32_t dict)
{
	lzma_options_lzma opt;
	// The preset fills every field of the options, so only the dictionary size has to be replaced
	// afterwards; without it the struct would be read uninitialised.
	lzma_lzma_preset(&opt, 1);
	opt.dict_size = dict;
	// LZMA_VLI_UNKNOWN ends the chain. liblzma finds the end by it, as no length is passed.
	const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	return lzma_raw_decoder_memusage(filters);
}

// A stream footer's backward size replaced, its CRC32 recomputed.
std::string with_backward_size(std::string s, uint32_t backward_size)
{
	// The footer is the last 12 bytes: CRC32, backward size, two bytes of flags, two of magic. The
	// string must therefore end with the footer, without stream padding after it.
	const size_t foot = s.size() - 12;
	// The field counts units of four bytes, less one: 1 MiB is stored as 262144 - 1 = 0x3ffff, or
	// ff ff 03 00 in little-endian order. The size must be a multiple of four and not 0, which
	// would wrap around.
	const uint32_t stored = backward_size / 4 - 1;
	for (int i = 0; i < 4; ++i)
		s[foot + 4 + i] = static_cast<char>(stored >> (8 * i));
	// The CRC32 covers the six bytes of backward size and flags, not the magic, so it can be
	// computed only after the new size is in place.
	const uint32_t crc = crc32_of(std::string_view(s).substr(foot + 4, 6));
	for (int i = 0; i < 4; ++i)
		s[foot + i] = static_cast<char>(crc >> (8 * i));
	return s;
}

// A block header with a valid CRC32 and one filter; id is the filter's.
std::string block_header(uint8_t filter_id)
{
	// The size byte 1 means (1 + 1) * 4 = 8 bytes, CRC32 included. Flags of 0 mean one filter and
	// no stored sizes, and the last byte says that the filter has no properties. The id must be
	// below 0x80 to fit in one byte. The list of characters keeps the zero bytes, at which a
	// string literal would end.
	std::string h = {'\x01', '\x00', static_cast<char>(filter_id), '\x00'};
	const uint32_t crc = crc32_of(h);
	for (int i = 0; i < 4; ++i)
		h += static_cast<char>(crc >> (8 * i));
	return h;
}

const std::string heading = "Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename";
// The parentheses matter: with braces the string would be the two characters 79 and '-'.
const std::string dashes(79, '-');
const std::string stream_heading =
	"  Streams:\n    Stream    Blocks      CompOffset    UncompOffset        CompSize"
	"      UncompSize  Ratio  Check      Padding";
// There is no newline at the end, because at -vv the columns of details_heading continue the same
// line.
const std::string block_heading = "  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
				  "       TotalSize      UncompSize  Ratio  Check";
// The CheckVal column is as wide as its title, eight characters, which is what a CRC32 needs. A
// wider check moves the columns after it, as DebugCheckColumnFollowsTheWidestCheck shows.
const std::string details_heading =
	"      CheckVal  Header  Flags        CompSize    MemUsage  Filters";

// The tests write their input into the test's directory with file(), run the program on it with
// kiv() and compare exit status, messages and listing, mostly character by character. The sizes
// and offsets expected are those of the data below, so changing a payload or a writer changes the
// numbers in several tests.
class List : public kivtest::KivTest
{
      protected:
	// The two parts make the 8000 bytes of multi.kiv, and the second block starts at uncompressed
	// offset 3000. Their compressed sizes, 570 and 888, are written out in the expected reports
	// and depend on the text and on the encoder's settings.
	const std::string part1 = text_data(3000, 1);
	const std::string part2 = text_data(5000, 2);
	// Five bytes are stored as 9 bytes of LZMA2 data. With a 12-byte header, 3 bytes of padding
	// and a CRC64 that is a block of 32 bytes in a stream of 64; with a CRC32 it is 28 in 60.
	const std::string hello = "hello";

	// One stream of two CRC32 blocks whose headers store no sizes.
	void write_multi()
	{
		// The file has 1532 bytes: a 12-byte stream header, blocks of 588 and 904 bytes, a 16-byte
		// index and a 12-byte footer. So the second block starts at offset 600.
		file("multi.kiv", fixture::kiv_blocks({part1, part2}, LZMA_CHECK_CRC32));
	}

	// A CRC32 stream of one block, 8 bytes of padding, a CRC64 stream without blocks and
	// 4 bytes of padding.
	void write_streams()
	{
		// The sizes are 60 + 8 + 32 + 4 = 104, which puts the second stream at offset 68. The
		// padding counts towards the file's size but not towards either stream's.
		file("streams.kiv", fixture::kiv(hello, LZMA_CHECK_CRC32) + std::string(8, '\0') +
					    fixture::kiv_blocks({}) + std::string(4, '\0'));
	}
};

// One row for each kind of file, then the sums: 7 streams, 6 blocks, 4536 of 19008 bytes, ratio
// 0.239. A ratio above 9.999 (52 / 3) or without uncompressed data is shown as dashes. The totals
// name each check once, in the order of the check ids and not in that of the files.
TEST_F(List, OneLineTableWithTotals)
{
	file("one.kiv", fixture::kiv(text_data(10000)));
	write_multi();
	file("buffer.kiv", fixture::kiv_buffer(random_data(1000), LZMA_CHECK_SHA256));
	file("none.kiv", fixture::kiv("abc", LZMA_CHECK_NONE));
	write_streams();
	file("empty.kiv", fixture::kiv(""));

	auto r = kiv({"-l", "one.kiv", "multi.kiv", "buffer.kiv", "none.kiv", "streams.kiv",
		      "empty.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(
		r.out,
		lines({
			heading,
			"    1       1       1728 B      9.8 KiB  0.173  CRC64   one.kiv",
			"    1       2       1532 B       8000 B  0.192  CRC32   multi.kiv",
			"    1       1       1088 B       1000 B  1.088  SHA-256 buffer.kiv",
			"    1       1         52 B          3 B    ---  None    none.kiv",
			"    2       1        104 B          5 B    ---  CRC32,CRC64 streams.kiv",
			"    1       0         32 B          0 B    ---  CRC64   empty.kiv",
			dashes,
			"    7       6       4536 B     18.6 KiB  0.239  None,CRC32,CRC64,SHA-256 "
			"6 files",
		}));

	// One file: no totals. -q hides messages, not the listing.
	r = kiv({"-l", "-q", "one.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out,
		  lines({heading,
			 "    1       1       1728 B      9.8 KiB  0.173  CRC64   one.kiv"}));
}

// A name given twice is listed and counted twice, so the totals are 2 * 64 and 2 * 5 bytes. The
// files that fail add a message and exit status 1, but do not stop the ones after them.
TEST_F(List, FilesThatFailAreLeftOutOfTheTotals)
{
	file("a.kiv", fixture::kiv(hello));
	file("bad.kiv", std::string(30, 'x'));
	auto r = kiv({"--list", "a.kiv", "bad.kiv", "missing", "a.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: bad.kiv: File format not recognized\n"
			 "kiv: missing: No such file or directory\n");
	EXPECT_EQ(r.out,
		  lines({heading, "    1       1         64 B          5 B    ---  CRC64   a.kiv",
			 "    1       1         64 B          5 B    ---  CRC64   a.kiv", dashes,
			 "    2       2        128 B         10 B    ---  CRC64   2 files"}));

	// The heading waits for the first file that is listed.
	r = kiv({"-l", "bad.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.out, "");
}

// The streams' own sizes are 60 and 32, while the file's 104 includes 12 bytes of padding. The
// same data has a ratio in the block table, 28 / 5 = 5.600, but not in the stream table, where 60
// / 5 = 12 is over the limit.
TEST_F(List, VerboseReportOfStreamsWithPadding)
{
	write_streams();
	file("empty.kiv", fixture::kiv(""));
	auto r = kiv({"-lv", "streams.kiv", "empty.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(
		r.out,
		lines({
			"streams.kiv (1/2)",
			"  Streams:            2",
			"  Blocks:             1",
			"  Compressed size:    104 B",
			"  Uncompressed size:  5 B",
			"  Ratio:              ---",
			"  Check:              CRC32, CRC64",
			"  Stream padding:     12 B",
			stream_heading,
			"         1         1               0               0              60      "
			"         5    ---  CRC32            8",
			"         2         0              68               5              32      "
			"         0    ---  CRC64            4",
			block_heading,
			"         1         1              12               0              28      "
			"         5  5.600  CRC32",
			"",
			// Without blocks there is no block table.
			"empty.kiv (2/2)",
			"  Streams:            1",
			"  Blocks:             0",
			"  Compressed size:    32 B",
			"  Uncompressed size:  0 B",
			"  Ratio:              ---",
			"  Check:              CRC64",
			"  Stream padding:     0 B",
			stream_heading,
			"         1         0               0               0              32      "
			"         0    ---  CRC64            0",
			"",
			"Totals:",
			"  Number of files:    2",
			"  Streams:            3",
			"  Blocks:             1",
			"  Compressed size:    136 B",
			"  Uncompressed size:  5 B",
			"  Ratio:              ---",
			"  Check:              CRC32, CRC64",
			"  Stream padding:     12 B",
		}));
}

// At -vv a block's CompSize is the bare compressed data and its TotalSize adds header, padding and
// check: 12 + 570 + 2 + 4 = 588 for the first one. The flags "--" stand for a header that stores
// neither size, which also makes the last line "No".
TEST_F(List, DebugReportShowsHeadersChecksAndChains)
{
	write_multi();
	// The report rounds memory up to whole MiB, so one byte more than 1 MiB is shown as 2 MiB. The
	// robot records give the exact number of bytes instead.
	const std::string mem = std::to_string((lzma2_memusage(1u << 20) + (1u << 20) - 1) >> 20);
	auto r = kiv({"-lvv", "multi.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(
		r.out,
		lines({
			"multi.kiv (1/1)",
			"  Streams:            1",
			"  Blocks:             2",
			"  Compressed size:    1532 B",
			"  Uncompressed size:  8000 B",
			"  Ratio:              0.192",
			"  Check:              CRC32",
			"  Stream padding:     0 B",
			stream_heading,
			"         1         2               0               0            1532     "
			"       8000  0.192  CRC32            0",
			block_heading + details_heading,
			"         1         1              12               0             588     "
			"       3000  0.196  CRC32      " +
				hex32(crc32_of(part1)) + "      12  --                570       " +
				mem + " MiB  --lzma2=dict=1MiB",
			"         1         2             600            3000             904     "
			"       5000  0.181  CRC32      " +
				hex32(crc32_of(part2)) + "      12  --                888       " +
				mem + " MiB  --lzma2=dict=1MiB",
			"  Memory needed:      " + mem + " MiB",
			"  Sizes in headers:   No",
		}));

	// No blocks: still the memory and sizes lines.
	file("empty.kiv", fixture::kiv(""));
	// With no block that lacks sizes in its header the answer is "Yes", and with nothing to decode
	// the memory is 0.
	r = kiv({"-lvv", "empty.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("         0    ---  CRC64            0\n"
			     "  Memory needed:      0 MiB\n"
			     "  Sizes in headers:   Yes\n"),
		  std::string::npos)
		<< r.out;
}

TEST_F(List, DebugCheckColumnFollowsTheWidestCheck)
{
	// Random data is stored, so the block's size is fixed by the format.
	const std::string data = random_data(1000);
	// The 1000 bytes become 1004 of LZMA2 data; with a 16-byte header and a 32-byte check the
	// block has 1052.
	const std::string sha = fixture::kiv_buffer(data, LZMA_CHECK_SHA256);
	file("sha.kiv", sha);
	const std::string mem = std::to_string((lzma2_memusage(1u << 20) + (1u << 20) - 1) >> 20);
	auto r = kiv({"-lvv", "sha.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	// The block starts after the 12-byte stream header and ends with its check, so the digest is
	// the last 32 bytes of those 1052. As text it takes 64 digits, 56 more than the word CheckVal,
	// hence the 56 spaces in the heading.
	const std::string check = hex_bytes(std::string_view(sha).substr(12 + 1052 - 32, 32));
	EXPECT_NE(
		r.out.find(
			block_heading + "      CheckVal " + std::string(56, ' ') +
			" Header  Flags        CompSize    MemUsage  Filters\n"
			"         1         1              12               0            1052     "
			"       1000  1.052  SHA-256    " +
			check + "      16  cu               1004       " + mem +
			" MiB  --lzma2=dict=1MiB\n"
			"  Memory needed:      " +
			mem +
			" MiB\n"
			"  Sizes in headers:   Yes\n"),
		std::string::npos)
		<< r.out;
}

// The last field of a block record gives the filter chain as options, with the filters in the
// order of the chain. The first two files share their data and differ in the filter before LZMA2.
TEST_F(List, ChecksAndChainsInBlockRecords)
{
	const std::string data = text_data(2000);
	lzma_options_lzma opt;
	lzma_lzma_preset(&opt, 1);
	opt.dict_size = 64 << 10;
	lzma_options_bcj bcj{};
	// A start offset other than 0 has to be stored as four bytes of filter properties. That is why
	// the x86 block has a header of 16 bytes and the delta block one of 12.
	bcj.start_offset = 16;
	lzma_options_delta delta{};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 4;
	// The chains hold pointers to opt, bcj and delta, which must stay alive and unchanged until
	// the memory use is computed from the same arrays further down.
	const lzma_filter x86[] = {
		{LZMA_FILTER_X86, &bcj}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	const lzma_filter dlt[] = {{LZMA_FILTER_DELTA, &delta},
				   {LZMA_FILTER_LZMA2, &opt},
				   {LZMA_VLI_UNKNOWN, nullptr}};
	file("x86.kiv", fixture::kiv_filters(data, x86));
	file("delta.kiv", fixture::kiv_filters(data, dlt));
	file("none.kiv", fixture::kiv("abc", LZMA_CHECK_NONE));
	file("crc64.kiv", fixture::kiv(hello, LZMA_CHECK_CRC64));

	auto r = kiv({"-lvv", "--robot", "x86.kiv", "delta.kiv", "none.kiv", "crc64.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	// The check is taken over the uncompressed data, so both filtered files have the same value
	// whatever their chain.
	const std::string crc = hex64(crc64_of(data));
	const std::string m1 = std::to_string(lzma2_memusage(1u << 20));
	const std::string x86_mem = std::to_string(lzma_raw_decoder_memusage(x86));
	const std::string dlt_mem = std::to_string(lzma_raw_decoder_memusage(dlt));
	// The memory in the totals is the largest need of a single file, not a sum: the chains with 64
	// KiB dictionaries need less than m1. A block without a check has dashes for its value.
	EXPECT_EQ(
		r.out,
		lines({
			"name\tx86.kiv",
			"file\t1\t1\t460\t2000\t0.230\tCRC64\t0",
			"stream\t1\t1\t0\t0\t460\t2000\t0.230\tCRC64\t0",
			"block\t1\t1\t1\t12\t0\t424\t2000\t0.212\tCRC64\t" + crc +
				"\t16\t--\t400\t" + x86_mem + "\t--x86=start=16 --lzma2=dict=64KiB",
			"summary\t" + x86_mem + "\tno",
			"name\tdelta.kiv",
			"file\t1\t1\t652\t2000\t0.326\tCRC64\t0",
			"stream\t1\t1\t0\t0\t652\t2000\t0.326\tCRC64\t0",
			"block\t1\t1\t1\t12\t0\t616\t2000\t0.308\tCRC64\t" + crc +
				"\t12\t--\t596\t" + dlt_mem + "\t--delta=dist=4 --lzma2=dict=64KiB",
			"summary\t" + dlt_mem + "\tno",
			"name\tnone.kiv",
			"file\t1\t1\t52\t3\t---\tNone\t0",
			"stream\t1\t1\t0\t0\t52\t3\t---\tNone\t0",
			"block\t1\t1\t1\t12\t0\t20\t3\t6.667\tNone\t---\t12\t--\t7\t" + m1 +
				"\t--lzma2=dict=1MiB",
			"summary\t" + m1 + "\tno",
			"name\tcrc64.kiv",
			"file\t1\t1\t64\t5\t---\tCRC64\t0",
			"stream\t1\t1\t0\t0\t64\t5\t---\tCRC64\t0",
			"block\t1\t1\t1\t12\t0\t32\t5\t6.400\tCRC64\t" + hex64(crc64_of(hello)) +
				"\t12\t--\t9\t" + m1 + "\t--lzma2=dict=1MiB",
			"summary\t" + m1 + "\tno",
			"totals\t4\t4\t1228\t4008\t0.306\tNone,CRC64\t0\t4\t" + m1 + "\tno",
		}));
}

// Each -v extends the records: -lv adds stream and block lines after the file line, and -lvv
// lengthens the block lines and closes each file with a summary. Within a file all stream records
// come before the block records.
TEST_F(List, RobotRecordsAtEachVerbosity)
{
	write_multi();
	write_streams();
	const std::string m1 = std::to_string(lzma2_memusage(1u << 20));
	const std::vector<std::string> plain = {
		"name\tmulti.kiv",
		"file\t1\t2\t1532\t8000\t0.192\tCRC32\t0",
		"name\tstreams.kiv",
		"file\t2\t1\t104\t5\t---\tCRC32,CRC64\t12",
	};
	const std::vector<std::string> verbose = {
		"name\tmulti.kiv",
		"file\t1\t2\t1532\t8000\t0.192\tCRC32\t0",
		"stream\t1\t2\t0\t0\t1532\t8000\t0.192\tCRC32\t0",
		"block\t1\t1\t1\t12\t0\t588\t3000\t0.196\tCRC32",
		"block\t1\t2\t2\t600\t3000\t904\t5000\t0.181\tCRC32",
		"name\tstreams.kiv",
		"file\t2\t1\t104\t5\t---\tCRC32,CRC64\t12",
		"stream\t1\t1\t0\t0\t60\t5\t---\tCRC32\t8",
		"stream\t2\t0\t68\t5\t32\t0\t---\tCRC64\t4",
		"block\t1\t1\t1\t12\t0\t28\t5\t5.600\tCRC32",
	};
	// The six fields added to a block are check value, header size, flags, compressed size, memory
	// in bytes and filters. The fields before them stay as in the verbose records, so a reader can
	// rely on their positions.
	const std::vector<std::string> debug = {
		"name\tmulti.kiv",
		"file\t1\t2\t1532\t8000\t0.192\tCRC32\t0",
		"stream\t1\t2\t0\t0\t1532\t8000\t0.192\tCRC32\t0",
		"block\t1\t1\t1\t12\t0\t588\t3000\t0.196\tCRC32\t" + hex32(crc32_of(part1)) +
			"\t12\t--\t570\t" + m1 + "\t--lzma2=dict=1MiB",
		"block\t1\t2\t2\t600\t3000\t904\t5000\t0.181\tCRC32\t" + hex32(crc32_of(part2)) +
			"\t12\t--\t888\t" + m1 + "\t--lzma2=dict=1MiB",
		"summary\t" + m1 + "\tno",
		"name\tstreams.kiv",
		"file\t2\t1\t104\t5\t---\tCRC32,CRC64\t12",
		"stream\t1\t1\t0\t0\t60\t5\t---\tCRC32\t8",
		"stream\t2\t0\t68\t5\t32\t0\t---\tCRC64\t4",
		"block\t1\t1\t1\t12\t0\t28\t5\t5.600\tCRC32\t" + hex32(crc32_of(hello)) +
			"\t12\t--\t9\t" + m1 + "\t--lzma2=dict=1MiB",
		"summary\t" + m1 + "\tno",
	};
	// The sums of both files: 1532 + 104 = 1636 bytes for 3000 + 5000 + 5 = 8005, 12 bytes of
	// padding, and the number of files last. At -vv the memory and the sizes flag follow that
	// number.
	const std::string totals = "totals\t3\t3\t1636\t8005\t0.204\tCRC32,CRC64\t12\t2";

	struct Case {
		std::string flag;
		std::vector<std::string> records;
		std::string totals;
	};
	const Case cases[] = {
		{"-l", plain, totals},
		{"-lv", verbose, totals},
		{"-lvv", debug, totals + "\t" + m1 + "\tno"},
	};
	for (const auto &c : cases) {
		auto r = kiv({c.flag, "--robot", "multi.kiv", "streams.kiv"});
		EXPECT_TRUE(r.exited(0)) << c.flag << r.err;
		EXPECT_EQ(r.err, "") << c.flag;
		std::vector<std::string> want = c.records;
		// The totals record comes once, after the records of all files.
		want.push_back(c.totals);
		EXPECT_EQ(r.out, lines(want)) << c.flag;
	}

	// One file still gets its totals; so does a run that listed nothing.
	auto r = kiv({"-l", "--robot", "multi.kiv"});
	EXPECT_EQ(r.out,
		  lines({plain[0], plain[1], "totals\t1\t2\t1532\t8000\t0.192\tCRC32\t0\t1"}));
	r = kiv({"-l", "--robot", "missing"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: missing: No such file or directory\n");
	// With no stream seen the list of checks is an empty field, which leaves two tabs side by
	// side, so the number of fields stays the same.
	EXPECT_EQ(r.out, "totals\t0\t0\t0\t0\t---\t\t0\t0\n");
}

TEST_F(List, RatiosAtTheLimit)
{
	// The blocks are never read below -vv, so stand-ins of the right size do.
	file("r.kiv",
	     fixture::kiv_assembled(std::string(2 * 39996, 'x'), {{39996, 4000}, {39996, 3999}}));
	auto r = kiv({"-lv", "--robot", "r.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("block\t1\t1\t1\t12\t0\t39996\t4000\t9.999\tCRC64\n"
			     "block\t1\t2\t2\t40008\t4000\t39996\t3999\t---\tCRC64\n"),
		  std::string::npos)
		<< r.out;
}

// The sum stays at 2^64 - 1 once it would go beyond it. Plain 64-bit addition would wrap around to
// 2^63 - 3, which looks like a believable size.
TEST_F(List, TotalOfHugeClaimsStopsAtTheLargestNumber)
{
	// An index may claim 2^63 - 1 bytes for one block; three such files exceed 64 bits.
	file("huge.kiv", fixture::kiv_assembled(std::string(16, 'x'), {{16, LZMA_VLI_MAX}}));
	auto r = kiv({"-l", "--robot", "huge.kiv", "huge.kiv", "huge.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("\ntotals\t3\t3\t168\t18446744073709551615\t0.000\tCRC64\t0\t3\n"),
		  std::string::npos)
		<< r.out;
}

// With names from a list the heading gives only the position, "(1)", where names on the command
// line give "(1/2)". A blank line separates the files and the totals.
TEST_F(List, FileNameLinesWithANameList)
{
	file("a.kiv", fixture::kiv(hello));
	file("list", "a.kiv\na.kiv\n");
	auto r = kiv({"-lv", "--files=list"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	// Searching backwards from position 0 can match only there, so this asks whether the output
	// begins with the text.
	EXPECT_EQ(r.out.rfind("a.kiv (1)\n  Streams:", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("\n\na.kiv (2)\n  Streams:"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\n\nTotals:\n  Number of files:    2\n"), std::string::npos) << r.out;
}

// The listing is refused for damage that shows without reading any block header. A file whose end
// is not a stream footer is "not recognized"; trouble found beyond a good footer is "corrupt", and
// so is a file of nothing but zeros.
TEST_F(List, FilesThatAreNotKivFiles)
{
	const std::string good = fixture::kiv(text_data(10000));
	// Without its first 10 bytes the first stream has no whole header, while the second one is
	// intact. One good stream at the end is not enough for the file to be listed.
	const std::string two = fixture::kiv(hello) + fixture::kiv(hello);
	std::string corrupt_index = good;
	corrupt_index[good.size() - 14] ^= 0x01; // inside the index, before the footer
	// Only the 12 bytes of the stream header come from the altered copy, so they disagree with the
	// flags in the footer of good.
	std::string flags_differ = fixture::with_check_id(good, 5).substr(0, 12) + good.substr(12);

	struct Case {
		std::string name;
		std::string data;
		std::string message;
	};
	// 24 bytes, a header and a footer, are the least a stream needs: 23 are too small, while the
	// last 24 of a good file pass the size test and fail later. "index-too-big" claims an index of
	// 1 MiB in a file of 1728 bytes, and "blocks-too-big" has an index that describes more block
	// data than is left.
	const Case cases[] = {
		{"empty", "", "File is empty"},
		{"small", good.substr(good.size() - 23), "Too small to be a valid .kiv file"},
		{"text", std::string(100, 't'), "File format not recognized"},
		{"lzma", fixture::lzma_alone(hello), "File format not recognized"},
		{"truncated", fixture::truncated(good, good.size() - 1),
		 "File format not recognized"},
		{"only-footer", good.substr(good.size() - 24), "Compressed data is corrupt"},
		{"index-corrupt", corrupt_index, "Compressed data is corrupt"},
		{"flags-differ", flags_differ, "Compressed data is corrupt"},
		{"index-too-big", with_backward_size(good, 1u << 20), "Compressed data is corrupt"},
		{"blocks-too-big", good.substr(100), "Compressed data is corrupt"},
		{"junk-in-front", "abcd" + good, "Compressed data is corrupt"},
		{"half-of-two", two.substr(10), "Compressed data is corrupt"},
		{"zeros", std::string(48, '\0'), "Compressed data is corrupt"},
		{"padding-3", good + std::string(3, '\0'), "File format not recognized"},
		{"padding-in-front", std::string(4, '\0') + good, "Compressed data is corrupt"},
	};
	for (const auto &c : cases) {
		file(c.name, c.data);
		// The message must not depend on the verbosity, as these files fail before the detail that
		// -v and -vv add.
		for (const char *flag : {"-l", "-lv", "-lvv"}) {
			auto r = kiv({flag, c.name});
			EXPECT_TRUE(r.exited(1)) << c.name;
			EXPECT_EQ(r.err, "kiv: " + c.name + ": " + c.message + "\n") << c.name;
		}
		auto r = kiv({"-l", c.name});
		EXPECT_EQ(r.out, "") << c.name;
		// The verbose report prints the file's name before it examines the file, so that line
		// remains after a failure. The table prints nothing at all, and the robot output has just
		// its empty totals, without a name record.
		r = kiv({"-lv", c.name});
		EXPECT_EQ(r.out, c.name + " (1/1)\n") << c.name;
		r = kiv({"-l", "--robot", c.name});
		EXPECT_EQ(r.out, "totals\t0\t0\t0\t0\t---\t\t0\t0\n") << c.name;
	}
}

// Padding comes in multiples of four bytes. With 8 the file has 2 * (64 + 8) = 144 bytes, the
// second stream starts at 72 and its block at 72 + 12 = 84.
TEST_F(List, PaddingOfEachLengthIsRecordedWithItsStream)
{
	for (size_t pad : {4, 8, 12, 16}) {
		const std::string s = fixture::kiv(hello);
		// The same padding follows both streams, so the one between them and the one at the end of
		// the file are both covered.
		file("p.kiv", s + std::string(pad, '\0') + s + std::string(pad, '\0'));
		auto r = kiv({"-lv", "--robot", "p.kiv"});
		EXPECT_TRUE(r.exited(0)) << pad << r.err;
		const std::string p = std::to_string(pad);
		const std::string off = std::to_string(s.size() + pad);
		EXPECT_EQ(r.out,
			  lines({"name\tp.kiv",
				 "file\t2\t2\t" + std::to_string(2 * (s.size() + pad)) +
					 "\t10\t---\tCRC64\t" + std::to_string(2 * pad),
				 "stream\t1\t1\t0\t0\t64\t5\t---\tCRC64\t" + p,
				 "stream\t2\t1\t" + off + "\t5\t64\t5\t---\tCRC64\t" + p,
				 "block\t1\t1\t1\t12\t0\t32\t5\t6.400\tCRC64",
				 "block\t2\t1\t2\t" + std::to_string(s.size() + pad + 12) +
					 "\t5\t32\t5\t6.400\tCRC64",
				 "totals\t2\t2\t" + std::to_string(2 * (s.size() + pad)) +
					 "\t10\t---\tCRC64\t" + std::to_string(2 * pad) + "\t1"}))
			<< pad;
	}
}

// The index of each of these files is consistent, so -lv lists them. Only -vv reads the block
// headers and meets the fault.
TEST_F(List, BadBlockHeadersStopTheFileAtDebugLevel)
{
	const std::string stored = fixture::kiv_buffer(random_data(1000));
	// Stored data: a 16-byte header, 1004 bytes of LZMA2 and an 8-byte check. The
	// header's compressed size against an index one byte shorter, which rounds to the
	// same total size.
	const std::string size_mismatch =
		fixture::kiv_assembled(stored.substr(12, 1028), {{1027, 1000}});
	// The 8-byte header is followed by four bytes as data and four in place of the CRC32, which
	// makes the 16 bytes that the index claims. As the header's own CRC32 is right, the filter id
	// is what gets refused, with a message different from that for damage.
	const std::string unknown_filter = block_header(0x7f) + "dataCRC!";

	struct Case {
		std::string name;
		std::string data;
		std::string message;
	};
	// The first byte gives the header's size as (byte + 1) * 4. With 3 it is 16 bytes, the whole
	// block, leaving no room for data and check; with 1 it is 8 bytes, whose last four are not
	// their CRC32. A first byte of 0 marks an index, not a block.
	const Case cases[] = {
		// A block too small for its stream's check: the header must not be looked
		// for outside the block.
		{"tiny-sha256",
		 fixture::kiv_assembled(std::string(8, '\x01'), {{5, 1}}, LZMA_CHECK_SHA256),
		 "Compressed data is corrupt"},
		{"first-byte-0", fixture::kiv_assembled(std::string(16, '\0'), {{16, 1}}),
		 "Compressed data is corrupt"},
		{"header-too-long",
		 fixture::kiv_assembled("\x03" + std::string(15, 'x'), {{16, 1}}, LZMA_CHECK_CRC32),
		 "Compressed data is corrupt"},
		{"header-crc", fixture::kiv_assembled("\x01" + std::string(15, 'x'), {{16, 1}}),
		 "Compressed data is corrupt"},
		{"size-mismatch", size_mismatch, "Compressed data is corrupt"},
		{"unknown-filter",
		 fixture::kiv_assembled(unknown_filter, {{16, 1}}, LZMA_CHECK_CRC32),
		 "Unsupported options"},
	};
	for (const auto &c : cases) {
		file(c.name, c.data);
		auto r = kiv({"-lv", "--robot", c.name});
		EXPECT_TRUE(r.exited(0)) << c.name << r.err;

		r = kiv({"-lvv", "--robot", c.name});
		EXPECT_TRUE(r.exited(1)) << c.name;
		EXPECT_EQ(r.err, "kiv: " + c.name + ": " + c.message + "\n") << c.name;
		// The first block already fails, so there is neither a block record nor a summary, and the
		// file adds nothing to the totals.
		EXPECT_EQ(r.out.find("block\t"), std::string::npos) << c.name << r.out;
		EXPECT_EQ(r.out.find("summary\t"), std::string::npos) << c.name << r.out;
		EXPECT_NE(r.out.find("\ntotals\t0\t0\t0\t0\t---\t\t0\t0\t0\tyes\n"),
			  std::string::npos)
			<< c.name << r.out;

		r = kiv({"-lvv", c.name});
		EXPECT_TRUE(r.exited(1)) << c.name;
		EXPECT_EQ(r.out.find("Memory needed"), std::string::npos) << c.name << r.out;
		// The heading of the block table is the last line.
		const std::string tail = "MemUsage  Filters\n";
		// Without this the subtraction below could wrap around and substr would throw instead of
		// reporting a failed check.
		ASSERT_GE(r.out.size(), tail.size()) << c.name;
		EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.name << r.out;
	}
}

TEST_F(List, FailureInTheThirdBlockKeepsTheRecordsBeforeIt)
{
	// The file has 12 + 3 * 32 + 12 + 12 = 132 bytes, which gives the ratio 132 / 15 = 8.800.
	std::string s = fixture::kiv_blocks({hello, hello, hello});
	// Blocks of 32 bytes each from offset 12: break the third header's CRC32.
	s[12 + 2 * 32 + 4] ^= 0x01;
	file("three.kiv", s);
	file("good.kiv", fixture::kiv(hello));
	const std::string m1 = std::to_string(lzma2_memusage(1u << 20));
	const std::string check = hex64(crc64_of(hello));

	// The two blocks before the fault stay in the output, but three.kiv gets no summary and is
	// missing from the totals, which hold just the numbers of good.kiv.
	auto r = kiv({"-lvv", "--robot", "three.kiv", "good.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: three.kiv: Compressed data is corrupt\n");
	const std::string block = "\t12\t0\t32\t5\t6.400\tCRC64\t" + check + "\t12\t--\t9\t" + m1 +
				  "\t--lzma2=dict=1MiB";
	EXPECT_EQ(
		r.out,
		lines({
			"name\tthree.kiv",
			"file\t1\t3\t" + std::to_string(s.size()) + "\t15\t8.800\tCRC64\t0",
			"stream\t1\t3\t0\t0\t" + std::to_string(s.size()) + "\t15\t8.800\tCRC64\t0",
			"block\t1\t1\t1\t12\t0\t32\t5\t6.400\tCRC64\t" + check + "\t12\t--\t9\t" +
				m1 + "\t--lzma2=dict=1MiB",
			"block\t1\t2\t2\t44\t5\t32\t5\t6.400\tCRC64\t" + check + "\t12\t--\t9\t" +
				m1 + "\t--lzma2=dict=1MiB",
			"name\tgood.kiv",
			"file\t1\t1\t64\t5\t---\tCRC64\t0",
			"stream\t1\t1\t0\t0\t64\t5\t---\tCRC64\t0",
			"block\t1\t1\t1" + block,
			"summary\t" + m1 + "\tno",
			"totals\t1\t1\t64\t5\t---\tCRC64\t0\t1\t" + m1 + "\tno",
		}));
}

// A directory or a FIFO is skipped with a warning and exit status 2, and the files after it are
// still listed. Symbolic links are followed, and setuid files and those with several hard links
// are listed like others. The totals count the three listed files only.
TEST_F(List, FilesThatAreNotRegular)
{
	file("a.kiv", fixture::kiv(hello));
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
	ASSERT_EQ(symlink("a.kiv", path("link").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
	// Refusals that guard a source about to be removed do not apply to listing.
	file("setuid.kiv", fixture::kiv(hello), 04755);
	ASSERT_EQ(link(path("a.kiv").c_str(), path("hard.kiv").c_str()), 0);

	auto r = kiv({"-l", "dir", "fifo", "link", "setuid.kiv", "hard.kiv"});
	EXPECT_TRUE(r.exited(2)) << r.err;
	EXPECT_EQ(r.err, "kiv: dir: Is a directory, skipping\n"
			 "kiv: Use -r (--recursive) to walk directories\n"
			 "kiv: fifo: Not a regular file, skipping\n");
	EXPECT_EQ(r.out,
		  lines({heading, "    1       1         64 B          5 B    ---  CRC64   link",
			 "    1       1         64 B          5 B    ---  CRC64   setuid.kiv",
			 "    1       1         64 B          5 B    ---  CRC64   hard.kiv", dashes,
			 "    3       3        192 B         15 B    ---  CRC64   3 files"}));

	// -Q keeps a warning from changing the exit status. In the next run an error and a warning
	// come together, and the error's status 1 wins over the warning's 2.
	r = kiv({"-l", "-Q", "dir"});
	EXPECT_TRUE(r.exited(0));
	r = kiv({"-l", "dangling", "/dev/null"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: dangling: No such file or directory\n"
			 "kiv: /dev/null: Not a regular file, skipping\n");
}

// Standard input is refused whether "-" names it or no name is given at all. In the first case the
// file after it is still listed, and the exit status is 1.
TEST_F(List, StandardInputAndOtherFormatsAreRefused)
{
	file("a.kiv", fixture::kiv(hello));
	const std::string row = "    1       1         64 B          5 B    ---  CRC64   a.kiv";

	auto r = kiv({"-l", "-", "a.kiv"}, fixture::kiv(hello));
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: --list does not support reading from standard input\n");
	EXPECT_EQ(r.out, lines({heading, row}));

	r = kiv({"-l"}, fixture::kiv(hello));
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: --list does not support reading from standard input\n");
	EXPECT_EQ(r.out, "");

	// A name from a list is a file, even "-".
	file("-", fixture::kiv(hello));
	// The explicit length keeps the zero byte that ends the name; a plain literal would lose it.
	r = kiv({"-l", "--files0"}, std::string("-\0", 2));
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out,
		  lines({heading, "    1       1         64 B          5 B    ---  CRC64   -"}));

	// Another format is refused for the whole run, so not even a.kiv is listed. The comparison
	// looks only at the end of the messages and allows other text before it.
	for (const char *format : {"--format=lzma", "--format=raw", "-Falone"}) {
		r = kiv({"-l", format, "a.kiv", "a.kiv"});
		EXPECT_TRUE(r.exited(1)) << format;
		EXPECT_EQ(r.out, "") << format;
		const std::string fatal =
			"kiv: --list works only on .kiv files (--format=kiv or --format=auto)\n";
		ASSERT_GE(r.err.size(), fatal.size()) << format;
		EXPECT_EQ(r.err.substr(r.err.size() - fatal.size()), fatal) << format;
	}
	r = kiv({"-l", "--format=kiv", "a.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, lines({heading, row}));

	// The listing looks only at the data: the name needs no suffix, and nothing is
	// created or removed.
	r = kiv({"--list", "--keep", "a.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(testenv::exists(path("a.kiv")));
}

// A limit of one byte is too small even for the index. The failure belongs to each file, so naming
// the file twice gives the two messages twice, and the amount needed is shown rounded up to 1 MiB.
TEST_F(List, IndexOverTheMemoryLimit)
{
	file("a.kiv", fixture::kiv(hello));
	auto r = kiv({"-l", "--memlimit-decompress=1", "a.kiv", "a.kiv"});
	EXPECT_TRUE(r.exited(1));
	const std::string msg = "kiv: a.kiv: Memory usage limit reached\n"
				"kiv: 1 MiB of memory is required. The limit is 1 B.\n";
	EXPECT_EQ(r.err, msg + msg);
	EXPECT_EQ(r.out, "");

	// The compression limit does not apply.
	r = kiv({"-l", "--memlimit-compress=1", "a.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
}

TEST_F(List, IndexLargerThanOneRead)
{
	// 3000 one-byte blocks: an index of several buffers.
	std::vector<std::string> parts(3000, "x");
	// Each block takes two bytes in the index, one for each of its sizes, so the index has about
	// 6000 bytes and its parts have to be joined correctly across reads.
	const std::string s = fixture::kiv_blocks(parts, LZMA_CHECK_NONE);
	file("many.kiv", s);
	auto r = kiv({"-l", "--robot", "many.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, "name\tmany.kiv\nfile\t1\t3000\t" + std::to_string(s.size()) +
				 "\t3000\t---\tNone\t0\ntotals\t1\t3000\t" +
				 std::to_string(s.size()) + "\t3000\t---\tNone\t0\t1\n");
}

// 10239897 / 1024 is just under 9999.9 and stays in KiB, while one byte more goes over it and
// becomes 9.8 MiB. 2^60 bytes are 2^20 TiB, shown in full as there is no larger unit. The verbose
// text adds the exact number of bytes as soon as a unit other than B is used.
TEST_F(List, SizeTextsAtTheUnitBoundaries)
{
	// The blocks are never read below -vv: one 12-byte stand-in block of any size.
	struct Case {
		uint64_t size;
		std::string column;  // the one-line table's uncompressed column
		std::string verbose; // the -v report's uncompressed size
	};
	const std::vector<Case> cases = {
		{9999, "9999 B", "9999 B"},
		{10000, "9.8 KiB", "9.8 KiB (10000 B)"},
		// The unit steps up only above 9999.9 of the smaller one.
		{10239897, "9999.9 KiB", "9999.9 KiB (10239897 B)"},
		{10239898, "9.8 MiB", "9.8 MiB (10239898 B)"},
		// TiB is the largest unit.
		{UINT64_C(1) << 60, "1048576.0 TiB", "1048576.0 TiB (1152921504606846976 B)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		// The index takes the uncompressed size as given, so a 12-byte block can claim any size.
		// Twelve is a multiple of four, so the block needs no padding.
		file("s.kiv", fixture::kiv_assembled(std::string(12, 'x'), {{12, c.size}}));
		auto r = kiv({"-l", "s.kiv"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		// The spaces on both sides tie the match to the whole column, so that a longer number
		// ending in the same digits does not pass.
		EXPECT_NE(r.out.find(" " + c.column + "  "), std::string::npos) << r.out;
		r = kiv({"-lv", "s.kiv"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_NE(r.out.find("\n  Uncompressed size:  " + c.verbose + "\n"),
			  std::string::npos)
			<< r.out;
	}
}

} // namespace
