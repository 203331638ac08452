// Writes the seed corpus of one kind of fuzz input into a directory, made at fuzz time
// by the test suite's fixture generator:
//   kiv_fuzz_seeds KIND DIR
// KIND is kiv, lzma, all (both), kivmt (kiv and files for the threaded decoder), raw
// (for --lzma2=dict=1MiB), salvage (kiv and damaged files of several blocks), options,
// number, env, cmdline, names or names0.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <lzma.h>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixture.h"

namespace
{

using corpus = std::map<std::string, std::string>;

// The stream with its first block header's LZMA2 dictionary byte set to dict_byte.
std::string with_lzma2_dict_byte(std::string s, uint8_t dict_byte)
{
	return fixture::with_lzma2_dict_byte(std::move(s), LZMA_STREAM_HEADER_SIZE, dict_byte);
}

lzma_options_lzma lzma2_preset(uint32_t preset)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, preset))
		throw std::runtime_error("seeds: preset");
	return opt;
}

void add_kiv(corpus &c)
{
	const std::string t = fixture::text_data(3000);
	c["empty-stream"] = fixture::kiv("");
	c["check-none"] = fixture::kiv(t, LZMA_CHECK_NONE);
	c["check-crc32"] = fixture::kiv(t, LZMA_CHECK_CRC32);
	c["check-crc64"] = fixture::kiv(t, LZMA_CHECK_CRC64);
	c["check-sha256"] = fixture::kiv(t, LZMA_CHECK_SHA256);
	c["check-unsupported"] = fixture::with_check_id(fixture::kiv(t, LZMA_CHECK_CRC32), 2);
	c["noise"] = fixture::kiv(fixture::random_data(1500));
	c["streams-3"] = fixture::kiv_streams({t.substr(0, 500), "", t.substr(500, 700)});
	c["streams-padding-4"] = fixture::kiv_streams({t.substr(0, 300), t.substr(300, 300)}, 4);
	c["streams-padding-12-sha256"] =
		fixture::kiv_streams({t.substr(0, 400), t.substr(400, 100)}, 12, LZMA_CHECK_SHA256);
	c["blocks-3"] = fixture::kiv_blocks({t.substr(0, 600), t.substr(600, 600), t.substr(1200)});
	c["blocks-none"] = fixture::kiv_blocks({});
	c["blocks-sizes-in-headers"] = fixture::kiv_buffer(t.substr(0, 1000), LZMA_CHECK_CRC32);
	c["dict-4gib"] = with_lzma2_dict_byte(fixture::kiv(t.substr(0, 500)), 40);
	// More than one 8192-byte buffer of output, and of input.
	c["large-output"] = fixture::kiv(fixture::text_data(40000));
	c["large-input"] = fixture::kiv(fixture::random_data(9000), LZMA_CHECK_CRC32);
	// A check this liblzma does not know, met in the second stream only.
	c["streams-second-unsupported"] =
		fixture::kiv(t.substr(0, 300)) +
		fixture::with_check_id(fixture::kiv(t.substr(0, 200), LZMA_CHECK_CRC32), 3);

	// Indexes that disagree with their blocks: a block header longer than its block, a
	// size past what 64 bits of offsets hold, blocks of the largest ratio.
	c["assembled-header-too-long"] =
		fixture::kiv_assembled("\x03" + std::string(15, 'x'), {{16, 1}}, LZMA_CHECK_CRC32);
	c["assembled-huge-size"] =
		fixture::kiv_assembled(std::string(16, 'x'), {{16, LZMA_VLI_MAX}});
	c["assembled-two-blocks"] =
		fixture::kiv_assembled(std::string(2 * 400, 'x'), {{400, 40}, {399, 1}});

	// Each filter in front of LZMA2.
	lzma_options_lzma lz = lzma2_preset(1);
	lzma_options_bcj bcj{};
	bcj.start_offset = 16;
	lzma_options_delta delta{};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 4;
	struct one_filter {
		const char *name;
		lzma_vli id;
		void *options;
	};
	const one_filter filters[] = {
		{"x86", LZMA_FILTER_X86, nullptr},
		{"powerpc", LZMA_FILTER_POWERPC, nullptr},
		{"ia64", LZMA_FILTER_IA64, nullptr},
		{"arm", LZMA_FILTER_ARM, nullptr},
		{"armthumb", LZMA_FILTER_ARMTHUMB, &bcj},
		{"sparc", LZMA_FILTER_SPARC, nullptr},
		{"delta", LZMA_FILTER_DELTA, &delta},
		{"arm64", LZMA_FILTER_ARM64, nullptr},
		{"riscv", fixture::filter_riscv, nullptr},
	};
	for (const one_filter &f : filters) {
		// ARM64 and RISC-V came later than the others: only where liblzma has them.
		if (!lzma_filter_encoder_is_supported(f.id))
			continue;
		const lzma_filter chain[] = {
			{f.id, f.options}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
		c[std::string("filter-") + f.name] =
			fixture::kiv_filters(fixture::random_data(256) + t.substr(0, 800), chain);
	}
	const lzma_filter three[] = {{LZMA_FILTER_DELTA, &delta},
				     {LZMA_FILTER_X86, nullptr},
				     {LZMA_FILTER_LZMA2, &lz},
				     {LZMA_VLI_UNKNOWN, nullptr}};
	c["filter-delta-x86"] = fixture::kiv_filters(t.substr(0, 800), three);
}

// Files of several blocks, with and without sizes in their headers, and the same with
// damage of each kind: in block data, a block header, a check, the index, the footer, the
// end cut off, garbage between streams.
void add_salvage(corpus &c)
{
	std::vector<std::string> parts;
	for (unsigned i = 0; i < 4; ++i)
		parts.push_back(fixture::text_data(1500 + 500 * i, i + 1));
	const std::string all = parts[0] + parts[1] + parts[2] + parts[3];
	const std::string sized = fixture::kiv_mt(all, 2048, 1, LZMA_CHECK_CRC32);
	const std::string unsized = fixture::kiv_blocks(parts, LZMA_CHECK_CRC64);
	c["salvage-sized"] = sized;
	c["salvage-unsized"] = unsized;
	c["salvage-streams"] = fixture::kiv_blocks({parts[0], parts[1]}, LZMA_CHECK_SHA256) +
			       std::string(8, '\0') + fixture::kiv_mt(parts[2], 1024);

	const auto flip = [](std::string s, size_t at) {
		s.at(at) = static_cast<char>(s[at] ^ 0x55);
		return s;
	};
	for (const auto &[name, f] : {std::pair{"sized", sized}, std::pair{"unsized", unsized}}) {
		const std::vector<fixture::block_span> b = fixture::blocks_of(f);
		const std::string n = std::string("salvage-") + name;
		c[n + "-data"] = flip(f, b[1].offset + b[1].header_size + 10);
		c[n + "-header"] = flip(f, b[1].offset + 2);
		c[n + "-check"] = flip(f, b[2].offset + b[2].total_size - 1);
		c[n + "-two"] = flip(flip(f, b[1].offset + b[1].header_size + 10),
				     b[2].offset + b[2].header_size + 10);
		c[n + "-index"] = flip(f, b.back().offset + b.back().total_size + 2);
		c[n + "-footer"] = flip(f, f.size() - 7);
		c[n + "-cut"] = fixture::truncated(f, b[2].offset + b[2].total_size / 2);
	}
	c["salvage-garbage"] = fixture::kiv_blocks({parts[0]}) + fixture::random_data(300, 9) +
			       fixture::kiv_mt(parts[1], 1024) + "tail";
}

// Text with an x86 call or jump (E8 or E9 and a 32-bit offset) every few words: what the
// x86 filter converts.
std::string x86_like(size_t size)
{
	const std::string t = fixture::text_data(size, 4);
	const std::string r = fixture::random_data(size / 8, 4);
	std::string s;
	for (size_t i = 0; s.size() < size; i += 24) {
		s += t.substr(i % t.size(), 24);
		s += (r[i % r.size()] & 1) != 0 ? '\xE8' : '\xE9';
		s += r.substr((i / 2) % (r.size() - 4), 2) + std::string(2, '\0');
	}
	s.resize(size);
	return s;
}

// Files the threaded decoder splits among its threads: blocks whose headers store both
// sizes, from liblzma's threaded encoder, in several streams with padding, with small
// blocks, every check, and a BCJ chain.
void add_kiv_threads(corpus &c)
{
	const std::string t = fixture::text_data(6000, 2);
	const std::string noise = fixture::random_data(1500, 2);
	c["mt-blocks-1k"] = fixture::kiv_mt(t, 1024);
	c["mt-blocks-256"] = fixture::kiv_mt(t.substr(0, 2000), 256, 2);
	c["mt-check-none"] = fixture::kiv_mt(t.substr(0, 3000), 700, 1, LZMA_CHECK_NONE);
	c["mt-check-crc32"] = fixture::kiv_mt(t.substr(0, 3000), 700, 1, LZMA_CHECK_CRC32);
	c["mt-check-sha256"] = fixture::kiv_mt(t.substr(0, 3000), 700, 1, LZMA_CHECK_SHA256);
	c["mt-check-unsupported"] = fixture::with_check_id(
		fixture::kiv_mt(t.substr(0, 2000), 500, 1, LZMA_CHECK_CRC32), 2);
	c["mt-noise"] = fixture::kiv_mt(noise + t.substr(0, 1000), 600);
	c["mt-one-block"] = fixture::kiv_mt(t.substr(0, 1500), 0);
	c["mt-empty"] = fixture::kiv_mt("", 1024);
	c["mt-streams-padding"] = fixture::kiv_mt(t.substr(0, 1800), 600) + std::string(8, '\0') +
				  fixture::kiv_mt(t.substr(1800, 1200), 400, 1, LZMA_CHECK_CRC32) +
				  std::string(4, '\0') + fixture::kiv("");
	c["mt-then-plain-blocks"] = fixture::kiv_mt(t.substr(0, 1000), 300) +
				    fixture::kiv_blocks({t.substr(0, 400), t.substr(400, 300)});
	c["mt-dict-4gib"] = with_lzma2_dict_byte(fixture::kiv_mt(t.substr(0, 900), 300), 40);

	lzma_options_lzma lz = lzma2_preset(1);
	lzma_options_delta delta{};
	delta.type = LZMA_DELTA_TYPE_BYTE;
	delta.dist = 2;
	const lzma_filter bcj[] = {
		{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
	c["mt-x86"] = fixture::kiv_mt(noise + t.substr(0, 2500), 800, 2, LZMA_CHECK_CRC64, 1, bcj);
	// Blocks large enough for the threaded decoder to hand out a block's output before
	// the block has ended.
	c["mt-x86-24k"] = fixture::kiv_mt(x86_like(49152), 24576, 2, LZMA_CHECK_CRC64, 1, bcj);
	const lzma_filter chain[] = {{LZMA_FILTER_DELTA, &delta},
				     {LZMA_FILTER_ARM, nullptr},
				     {LZMA_FILTER_LZMA2, &lz},
				     {LZMA_VLI_UNKNOWN, nullptr}};
	c["mt-delta-arm"] = fixture::kiv_mt(t.substr(0, 2500), 900, 1, LZMA_CHECK_CRC32, 1, chain);

	// Blocks of 4 KiB and more on average, the least that threads decode: these reach
	// the threaded decoder itself, from a file and from a pipe.
	const std::string big = fixture::text_data(20000, 3);
	c["mt-threads"] = fixture::kiv_mt(big, 5000);
	c["mt-threads-crc32-2"] = fixture::kiv_mt(big.substr(0, 12000), 4096, 2, LZMA_CHECK_CRC32);
	c["mt-threads-streams"] = fixture::kiv_mt(big.substr(0, 10000), 5000) +
				  std::string(4, '\0') +
				  fixture::kiv_mt(big.substr(10000), 5000, 1, LZMA_CHECK_SHA256);
	const lzma_filter delta_chain[] = {
		{LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
	c["mt-threads-delta"] =
		fixture::kiv_mt(big.substr(0, 15000), 5000, 1, LZMA_CHECK_CRC64, 1, delta_chain);
	// Damage in the third block's data, behind two sound blocks; and a dictionary
	// beyond any limit in the second block's header.
	std::string damaged = c["mt-threads"];
	const std::vector<fixture::block_span> spans = fixture::blocks_of(damaged);
	const size_t at = spans.at(2).offset + spans[2].header_size + 20;
	damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
	c["mt-threads-damaged"] = damaged;
	c["mt-threads-dict-4gib"] =
		fixture::with_lzma2_dict_byte(c["mt-threads"], spans.at(1).offset, 40);
}

void add_lzma(corpus &c)
{
	const std::string t = fixture::text_data(3000);
	c["lzma-size-unknown"] = fixture::lzma_alone(t);
	c["lzma-size-known"] = fixture::lzma_alone(t.substr(0, 1000), 1u << 16, true);
	c["lzma-empty"] = fixture::lzma_alone("", 4096, true);
	c["lzma-dict-3mib"] = fixture::lzma_alone(fixture::random_data(700), 3u << 20);
	c["lzma-large"] = fixture::lzma_alone(
		fixture::text_data(40000) + fixture::random_data(9000), 1u << 16, true);
	// A body behind headers that claim too much: a 4 GiB dictionary, an unknown size.
	const std::string body = fixture::lzma_alone(t.substr(0, 400)).substr(13);
	c["lzma-dict-4gib"] = fixture::lzma_header(0x5D, UINT32_MAX, UINT64_MAX) + body;
	c["lzma-header-only"] = fixture::lzma_header(0x5D, 1u << 20, 0);
	// lc=4, lp=0, pb=0 and the largest size still taken for plausible.
	c["lzma-header-lc4"] = fixture::lzma_header(4, 4096, UINT64_C(1) << 38);
}

void add_raw(corpus &c)
{
	const std::string t = fixture::text_data(3000);
	c["raw-text"] = fixture::raw_lzma2(t, 6, 1u << 20);
	c["raw-noise"] = fixture::raw_lzma2(fixture::random_data(1000), 1, 1u << 20);
	c["raw-empty"] = fixture::raw_lzma2("", 6, 1u << 20);
	c["raw-large"] = fixture::raw_lzma2(fixture::text_data(40000) + fixture::random_data(9000),
					    6, 1u << 20);
}

void add_options(corpus &c)
{
	c["lzma2-all"] = "lzma2=dict=64MiB,lc=4,lp=0,pb=0,mode=fast,nice=273,mf=hc4,depth=0";
	c["lzma2-preset"] = "lzma2=preset=9e";
	c["lzma2-later-keys"] = "lzma2=dict=1MiB,preset=1,dict=3MiB,lc=4,lp=1,lc=3";
	c["lzma2-empty-items"] = "--lzma2=,,dict=1MiB,";
	c["lzma1"] = "lzma1=lc=3,lp=1,pb=4,mf=bt2,nice=2";
	c["bcj-chain"] = "x86=start=4096\npowerpc\nia64=start=0\nlzma2=mode=normal,mf=bt3";
	c["arm-chain"] = "arm\narmthumb=start=4294967295\nsparc\nlzma2=dict=4KiB,depth=max";
	c["later-bcj-chain"] = "arm64=start=4096\nriscv=start=2\nlzma2=preset=0";
	c["delta"] = "delta=dist=256\nlzma2=dict=1536MiB";
	c["no-options"] = "delta\nlzma2";
}

void add_numbers(corpus &c)
{
	// The first byte picks the option whose range applies.
	c["memlimit"] = std::string("\x00", 1) + "64MiB";
	c["memlimit-max"] = std::string("\x00", 1) + "  max";
	c["percent"] = "\x01"
		       "50";
	c["threads"] = "\x02"
		       "4294967295";
	c["dict"] = "\x03"
		    "1536MiB";
	c["dict-k"] = "\x03"
		      "4k";
	c["lc"] = "\x04"
		  "\t4";
	c["nice"] = "\x05"
		    "273";
	c["dist"] = "\x06"
		    "256";
	c["start"] = "\x07"
		     "16Ki";
	c["block-size"] = "\x08"
			  "16MiB";
	c["block-size-max"] = "\x08"
			      "max";
}

// Values of KIV_OPT and KIV_DEFAULTS; the first byte picks the locale (odd: UTF-8).
void add_env(corpus &c)
{
	c["env-words"] = std::string("\0", 1) + "-9 -v  --lzma2=dict=1MiB\t-T2";
	c["env-blanks"] = std::string("\0", 1) + " \t\n\v\f\r-q \r";
	c["env-empty"] = std::string("\0", 1);
	c["env-utf8"] = "\x01-v\xc2\xa0-k \xe2\x80\x83 file\xc2\x85";
	c["env-high-bytes"] = std::string("\0", 1) + "\xa0\x85-c\xff \x80";
}

// Whole command lines for fuzz_cmdline: a word a line, or argv0=, KIV_OPT=,
// KIV_DEFAULTS=, stdin=.
void add_cmdline(corpus &c)
{
	c["cmd-dc"] = "-dc\na.kiv";
	c["cmd-compress-keep"] = "-k\nc.txt";
	c["cmd-decompress-two"] = "-d\nd.kiv\nb.lzma";
	c["cmd-files-test"] = "--files=names\n-t";
	c["cmd-files0-keep"] = "--files0=names0\n-dk";
	c["cmd-list"] = "-l\n-vv\na.kiv\nd.kiv\nsub";
	c["cmd-env"] = "KIV_OPT=-9 -v\n-1\n-c\nc.txt";
	c["cmd-defaults"] = "KIV_DEFAULTS=-T2 --block-size=1KiB\n-k\nc.txt";
	c["cmd-unkiv"] = "argv0=unkiv\nf.kiv\na.kiv";
	c["cmd-kivcat-force"] = "argv0=kivcat\n-f\ne\nc.txt";
	c["cmd-lzcat"] = "argv0=lzcat\nb.lzma";
	c["cmd-filters"] = "-zc\n--x86\n--lzma2=dict=1MiB,lc=4\nc.txt";
	c["cmd-raw"] = "-F\nraw\n--lzma2=dict=64KiB\n-S\n.raw\nc.txt";
	c["cmd-passthru"] = "-dcf\nc.txt\n-";
	c["cmd-stdin"] = "stdin=b.lzma\n-dc";
	c["cmd-robot"] = "--robot\n-lvv\na.kiv";
	c["cmd-memlimit"] = "-M\n1KiB\n-t\na.kiv";
	c["cmd-suffix"] = "-d\n--suffix=.txt\n-k\nc.txt\na.kiv";
	c["cmd-quiet-warnings"] = "-Qqv\n-t\nf.kiv\nd.kiv";
	c["cmd-threads"] = "-T0\n-dk\nd.kiv";
}

void add_names(corpus &c, char delim)
{
	const std::string d(1, delim);
	c["names"] = "a" + d + d + "b" + d + "-" + d;
	c["names-long"] = std::string(300, 'n') + d;
	c["names-unterminated"] = "a" + d + "b";
	c["names-null"] = std::string("a\0b", 3) + d;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s KIND DIR\n", argv[0]);
		return 2;
	}
	const std::string_view kind = argv[1];
	corpus c;
	if (kind == "kiv" || kind == "all" || kind == "kivmt")
		add_kiv(c);
	if (kind == "kivmt")
		add_kiv_threads(c);
	if (kind == "lzma" || kind == "all")
		add_lzma(c);
	if (kind == "raw")
		add_raw(c);
	if (kind == "salvage") {
		add_kiv(c);
		add_salvage(c);
	}
	if (kind == "options")
		add_options(c);
	if (kind == "number")
		add_numbers(c);
	if (kind == "env")
		add_env(c);
	if (kind == "cmdline")
		add_cmdline(c);
	if (kind == "names")
		add_names(c, '\n');
	if (kind == "names0")
		add_names(c, '\0');
	if (c.empty()) {
		fprintf(stderr, "%s: %s: unknown kind of seeds\n", argv[0], argv[1]);
		return 2;
	}

	for (const auto &[name, data] : c) {
		const std::string path = std::string(argv[2]) + "/" + name;
		std::ofstream f(path, std::ios::binary | std::ios::trunc);
		f.write(data.data(), static_cast<std::streamsize>(data.size()));
		if (!f) {
			perror(path.c_str());
			return 1;
		}
	}
	return 0;
}
