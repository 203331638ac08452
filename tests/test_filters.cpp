// kiv: the filter options (--lzma1, --lzma2, the BCJ filters, --delta), their option
// strings and errors, the chain text of -vv, and how they meet presets, formats and the
// memory limit.

#include <cstdint>
#include <cstdio>
#include <lzma.h>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

// Written out by hand, not built with preset_text(), so the default chain is held to fixed values;
// the cases that use preset_text(6, ...) would follow liblzma if it changed its preset 6.
const std::string preset6 = "dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0";

// The trailing space belongs to the prefix: chain_of() cuts by its length, so what it returns
// starts right at the first option.
const std::string chain_prefix = "kiv: Filter chain: ";

// The LZMA option text of a liblzma preset, as the chain line writes it; dict replaces
// the dictionary text when not empty.
std::string preset_text(uint32_t preset, const std::string &dict = "")
{
	lzma_options_lzma o;
	// lzma_lzma_preset() returns true on failure, so false is the good outcome here.
	EXPECT_FALSE(lzma_lzma_preset(&o, preset));
	// A given dict goes into the text as it stands, so callers must spell it the way kiv prints
	// it: "1025KiB" or "4097", not "1049600" for the former.
	std::string d = dict;
	if (d.empty()) {
		// Every preset's dictionary is a whole number of KiB.
		d = o.dict_size % (1u << 20) == 0 ? std::to_string(o.dict_size >> 20) + "MiB"
						  : std::to_string(o.dict_size >> 10) + "KiB";
	}
	const char *mode = o.mode == LZMA_MODE_FAST ? "fast" : "normal";
	const char *mf = o.mf == LZMA_MF_HC3   ? "hc3"
			 : o.mf == LZMA_MF_HC4 ? "hc4"
			 : o.mf == LZMA_MF_BT2 ? "bt2"
			 : o.mf == LZMA_MF_BT3 ? "bt3"
					       : "bt4";
	// The keys have one fixed order in the chain line, whatever order the option string gave them
	// in. The tests compare whole strings, so a changed order here fails nearly all of them.
	return "dict=" + d + ",lc=" + std::to_string(o.lc) + ",lp=" + std::to_string(o.lp) +
	       ",pb=" + std::to_string(o.pb) + ",mode=" + mode +
	       ",nice=" + std::to_string(o.nice_len) + ",mf=" + mf +
	       ",depth=" + std::to_string(o.depth);
}

// Bytes to whole MiB, rounded up: 1 byte gives 1, exactly 1 MiB gives 1, and one byte more gives
// 2. The sum wraps for values within 1 MiB of the 64-bit maximum, so UINT64_MAX, liblzma's error
// value for memory usage, gives 0.
uint64_t mib_up(uint64_t n)
{
	return (n + (1u << 20) - 1) >> 20;
}

// Adds one helper to the common fixture: chain_of() turns a command line into the chain text that
// kiv reports for it, so that the parsing of options can be tested without compressing anything.
class Filters : public kivtest::KivTest
{
      protected:
	// The chain that kiv -vv shows for args, without the prefix; empty if none. A
	// one-byte limit with --no-adjust ends the run right after the chain is shown, so
	// even huge dictionaries cost nothing.
	std::string chain_of(const std::vector<std::string> &args,
			     const std::map<std::string, std::string> &env = {})
	{
		// Both limits are set because some cases decode (raw with -d) and would not meet the one
		// for compression.
		std::vector<std::string> all = {"-vv", "--no-adjust", "--memlimit-compress=1",
						"--memlimit-decompress=1"};
		all.insert(all.end(), args.begin(), args.end());
		proc::Options o = options(all);
		for (const auto &[k, v] : env)
			o.env[k] = v;
		const proc::Result r = proc::run(o);
		// Status 1 is the expected end of each such run; 0 would mean that the one-byte limit did
		// not stop it and the data was processed after all.
		EXPECT_TRUE(r.exited(1)) << r.err;
		// rfind() from position 0 matches at the very start only, so a message printed ahead of
		// the chain line makes this return the empty string and the caller's comparison fail.
		if (r.err.rfind(chain_prefix, 0) != 0)
			return "";
		return r.err.substr(chain_prefix.size(), r.err.find('\n') - chain_prefix.size());
	}
};

TEST_F(Filters, OptionStringsAndTheChainText)
{
	const std::string p9 = preset_text(9);
	const std::string p9e = preset_text(9 | LZMA_PRESET_EXTREME);
	// The arguments and the chain text expected for them, without the prefix.
	struct Case {
		std::vector<std::string> args;
		std::string chain;
	};
	// The expected texts show kiv's own spelling of what it parsed. preset= overwrites each key
	// set before it, so "dict=1MiB,preset=9" ends with the dictionary of preset 9, while the
	// reverse order keeps 1MiB. A start of 0 is the default and is not printed. Sizes take the
	// largest unit that divides them: 1049600 is 1025 * 1024 and becomes 1025KiB, 4097 stays
	// plain. A numbered preset discards the filters before it, and a filter after it starts from
	// preset 6 again, not from that number.
	const std::vector<Case> cases = {
		{{}, "--lzma2=" + preset6},
		{{"--lzma2"}, "--lzma2=" + preset6},
		{{"--lzma2="}, "--lzma2=" + preset6},
		{{"--lzma2=dict=64MiB,lc=4,lp=0,pb=0,mode=fast,nice=273,mf=hc4,depth=0"},
		 "--lzma2=dict=64MiB,lc=4,lp=0,pb=0,mode=fast,nice=273,mf=hc4,depth=0"},
		{{"--lzma2=lc=0,lp=4,pb=4,mode=normal,mf=bt3,nice=3,depth=4294967295"},
		 "--lzma2=dict=8MiB,lc=0,lp=4,pb=4,mode=normal,nice=3,mf=bt3,depth=4294967295"},
		{{"--lzma2=mf=bt2,nice=2"},
		 "--lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=2,mf=bt2,depth=0"},
		{{"--lzma2=mf=hc3,nice=3"},
		 "--lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=3,mf=hc3,depth=0"},
		// Presets
		{{"--lzma2=preset=0"}, "--lzma2=" + preset_text(0)},
		{{"--lzma2=preset=9e"}, "--lzma2=" + p9e},
		{{"--lzma2=dict=1MiB,preset=9"}, "--lzma2=" + p9},
		{{"--lzma2=preset=9,dict=1MiB"}, "--lzma2=" + preset_text(9, "1MiB")},
		// Keys apply left to right; the lc+lp check sees only the final values.
		{{"--lzma2=lc=4,lp=1,lc=3"},
		 "--lzma2=dict=8MiB,lc=3,lp=1,pb=2,mode=normal,nice=64,mf=bt4,depth=0"},
		{{"--lzma2=mf=bt4,nice=3,preset=0"}, "--lzma2=" + preset_text(0)},
		{{"--lzma2=,,dict=1MiB,"}, "--lzma2=" + preset_text(6, "1MiB")},
		// Number texts: suffixes only where they divide exactly, "max", blanks.
		{{"--lzma2=dict=4KiB"}, "--lzma2=" + preset_text(6, "4KiB")},
		{{"--lzma2=dict=1536MiB"}, "--lzma2=" + preset_text(6, "1536MiB")},
		{{"--lzma2=dict=max"}, "--lzma2=" + preset_text(6, "1536MiB")},
		{{"--lzma2=dict=1610612736"}, "--lzma2=" + preset_text(6, "1536MiB")},
		{{"--lzma2=dict=65536"}, "--lzma2=" + preset_text(6, "64KiB")},
		{{"--lzma2=dict=1049600"}, "--lzma2=" + preset_text(6, "1025KiB")},
		{{"--lzma2=dict=4097"}, "--lzma2=" + preset_text(6, "4097")},
		{{"--lzma2=dict=1048577"}, "--lzma2=" + preset_text(6, "1048577")},
		{{"--lzma2=dict= 2m"}, "--lzma2=" + preset_text(6, "2MiB")},
		// BCJ and delta filters
		{{"--x86", "--lzma2"}, "--x86 --lzma2=" + preset6},
		{{"--x86=start=0", "--lzma2"}, "--x86 --lzma2=" + preset6},
		{{"--x86=start=16", "--lzma2"}, "--x86=start=16 --lzma2=" + preset6},
		{{"--x86=start=4294967295", "--lzma2"},
		 "--x86=start=4294967295 --lzma2=" + preset6},
		{{"--powerpc", "--ia64=start=4", "--arm", "--lzma2"},
		 "--powerpc --ia64=start=4 --arm --lzma2=" + preset6},
		{{"--armthumb", "--sparc=start=8", "--lzma2=dict=1MiB"},
		 "--armthumb --sparc=start=8 --lzma2=" + preset_text(6, "1MiB")},
		{{"--delta", "--lzma2"}, "--delta=dist=1 --lzma2=" + preset6},
		{{"--delta=dist=256", "--lzma2"}, "--delta=dist=256 --lzma2=" + preset6},
		{{"--delta=dist=4", "--x86=start=1", "--lzma2=preset=1"},
		 "--delta=dist=4 --x86=start=1 --lzma2=" + preset_text(1)},
		// The chain and the numbered presets
		{{"-9", "--lzma2=dict=1MiB"}, "--lzma2=" + preset_text(6, "1MiB")},
		{{"--lzma2=dict=1MiB", "-9"}, "--lzma2=" + p9},
		{{"--lzma2=preset=1", "-6"}, "--lzma2=" + preset6},
		{{"-6", "--lzma2=preset=1"}, "--lzma2=" + preset_text(1)},
		{{"--x86", "--delta", "-1"}, "--lzma2=" + preset_text(1)},
		{{"-9e"}, "--lzma2=" + p9e},
		{{"-e", "-9"}, "--lzma2=" + p9e},
		{{"-9", "-e", "--lzma2"}, "--lzma2=" + preset6},
		// The .lzma and raw formats
		{{"--format=lzma"}, "--lzma1=" + preset6},
		{{"--format=lzma", "--lzma1=dict=64KiB,lc=0,lp=2,pb=1"},
		 "--lzma1=dict=64KiB,lc=0,lp=2,pb=1,mode=normal,nice=64,mf=bt4,depth=0"},
		{{"--format=raw", "--delta=dist=2", "--lzma1=preset=0"},
		 "--delta=dist=2 --lzma1=" + preset_text(0)},
		{{"--format=raw", "-d", "--lzma2=dict=64KiB"},
		 "--lzma2=" + preset_text(6, "64KiB")},
	};
	for (const Case &c : cases) {
		// The empty case needs its own label, since front() and back() on an empty vector are
		// undefined.
		SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " ... " + c.args.back());
		EXPECT_EQ(chain_of(c.args), c.chain);
	}
}

TEST_F(Filters, FilterOptionsFromTheEnvironmentComeFirst)
{
	// The variable holds only the BCJ filter and the command line only LZMA2, so the joined chain
	// shows both that they are combined and in which order.
	EXPECT_EQ(chain_of({"--lzma2=dict=1MiB"}, {{"KIV_OPT", "--x86=start=32"}}),
		  "--x86=start=32 --lzma2=" + preset_text(6, "1MiB"));
	// The order is KIV_DEFAULTS, KIV_OPT, command line. This chain ends in a BCJ filter and could
	// not be encoded, but the line is printed before that matters, and the exit status is 1 either
	// way.
	EXPECT_EQ(chain_of({"--x86"}, {{"KIV_DEFAULTS", "--delta=dist=3"}, {"KIV_OPT", "--arm"}}),
		  "--delta=dist=3 --arm --x86");
	// A preset on the command line drops the filters of the variables.
	EXPECT_EQ(chain_of({"-9"}, {{"KIV_OPT", "--lzma2=dict=1MiB"}}),
		  "--lzma2=" + preset_text(9));
}

TEST_F(Filters, ChainIsShownOnlyWithTwoVerbose)
{
	const std::string data = testenv::text_data(5000);
	// The output of this run is also the input of the decoding run at the end of the test.
	const proc::Result vv = kiv({"-vv", "-c", "--lzma2=preset=1"}, data);
	EXPECT_TRUE(vv.exited(0)) << vv.err;
	// Only the first line is compared, as -vv may print more after it. Without any newline, npos +
	// 1 wraps to 0 and the comparison fails on an empty string.
	EXPECT_EQ(vv.err.substr(0, vv.err.find('\n') + 1),
		  chain_prefix + "--lzma2=" + preset_text(1) + "\n");
	EXPECT_EQ(fixture::decode(vv.out), data);

	// The last two cases take levels back with -q: 2 - 1 and 3 - 2 both leave one, and the chain
	// line needs two.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"-v", "-c", "--lzma2=preset=1"},
		     {"-c", "--x86", "--lzma2"},
		     {"-vv", "-q", "-c"},
		     {"-vvv", "-qq", "-c"},
	     }) {
		SCOPED_TRACE(args.front());
		const proc::Result r = kiv(args, data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err.find("Filter chain"), std::string::npos) << r.err;
	}

	// Decoding .kiv uses the chain of the file's own headers: nothing to show.
	const proc::Result d = kiv({"-vv", "-dc"}, vv.out);
	EXPECT_TRUE(d.exited(0)) << d.err;
	EXPECT_EQ(d.out, data);
	EXPECT_EQ(d.err.find("Filter chain"), std::string::npos) << d.err;
}

TEST_F(Filters, BadOptionStrings)
{
	// The tail of a message whose head is the whole option string, not just the bad pair:
	// "lc=1,pb" is quoted in full although only "pb" lacks its value.
	const std::string pairs = ": Options must be `name=value' pairs separated with commas\n";
	// Follows the suffix error only. In "dict=1=2" the pair is split at the first equals sign, the
	// number 1 is read from "1=2", and "=2" is left over as the suffix; "big" has no digits at all
	// and gets another message without this line.
	const std::string suffixes =
		"kiv: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).\n";
	// The upper end is 1536 MiB. The cases probe one byte below the range, one MiB above it, and 4
	// GiB, which would become 0 if it were cut to 32 bits before the check.
	const std::string dict_range =
		"kiv: Value of the option `dict' must be in the range [4096, 1610612736]\n";
	const std::string preset = "kiv: Unsupported LZMA1/LZMA2 preset: ";
	// The cases go roughly in the order of the checks: splitting into pairs, names, values,
	// ranges, then rules that join two keys. "nice=3" alone is refused because the default match
	// finder bt4 needs 4, while bt3 takes 3 but not 2. The last groups are well-formed options
	// that make a chain no format can use.
	const std::vector<Refusal> cases = {
		{{"--lzma2=dict"}, "kiv: dict" + pairs},
		{{"--lzma2=dict="}, "kiv: dict=" + pairs},
		{{"--lzma2=lc=1,pb"}, "kiv: lc=1,pb" + pairs},
		{{"--lzma2=lc=1,,pb=,"}, "kiv: lc=1,,pb=," + pairs},
		{{"--x86=start"}, "kiv: start" + pairs},
		{{"--delta=,dist"}, "kiv: ,dist" + pairs},
		{{"--lzma2==4"}, "kiv: : Invalid option name\n"},
		{{"--lzma2=Dict=1MiB"}, "kiv: Dict: Invalid option name\n"},
		{{"--lzma2=lc=1,dictionary=1MiB"}, "kiv: dictionary: Invalid option name\n"},
		{{"--lzma2=start=1"}, "kiv: start: Invalid option name\n"},
		{{"--x86=dist=4"}, "kiv: dist: Invalid option name\n"},
		{{"--delta=start=4"}, "kiv: start: Invalid option name\n"},
		{{"--lzma2=mode=Fast"}, "kiv: Fast: Invalid option value\n"},
		{{"--lzma2=mode=1"}, "kiv: 1: Invalid option value\n"},
		{{"--lzma2=mf=bt5"}, "kiv: bt5: Invalid option value\n"},
		{{"--lzma2=preset=10"}, preset + "10\n"},
		{{"--lzma2=preset=9x"}, preset + "9x\n"},
		{{"--lzma2=preset=9ee"}, preset + "9ee\n"},
		{{"--lzma2=preset=e"}, preset + "e\n"},
		{{"--lzma1=preset=-1"}, preset + "-1\n"},
		{{"--lzma2=dict=4095"}, dict_range},
		{{"--lzma2=dict=1537MiB"}, dict_range},
		{{"--lzma2=dict=4GiB"}, dict_range},
		{{"--lzma2=dict=1=2"}, "kiv: =2: Invalid multiplier suffix\n" + suffixes},
		{{"--lzma2=dict=big"}, "kiv: big: Value is not a non-negative decimal integer\n"},
		{{"--lzma2=lc=5"}, "kiv: Value of the option `lc' must be in the range [0, 4]\n"},
		{{"--lzma2=pb=5"}, "kiv: Value of the option `pb' must be in the range [0, 4]\n"},
		{{"--lzma2=nice=1"},
		 "kiv: Value of the option `nice' must be in the range [2, 273]\n"},
		{{"--lzma2=nice=274"},
		 "kiv: Value of the option `nice' must be in the range [2, 273]\n"},
		{{"--lzma2=depth=4294967296"},
		 "kiv: Value of the option `depth' must be in the range [0, 4294967295]\n"},
		{{"--lzma2=lc=3,lp=2"}, "kiv: The sum of lc and lp must not exceed 4\n"},
		{{"--lzma2=lc=4,lp=1"}, "kiv: The sum of lc and lp must not exceed 4\n"},
		{{"--lzma2=mf=hc4,nice=3"},
		 "kiv: The selected match finder requires at least nice=4\n"},
		{{"--lzma2=nice=3"}, "kiv: The selected match finder requires at least nice=4\n"},
		{{"--lzma2=mf=bt3,nice=2"},
		 "kiv: The selected match finder requires at least nice=3\n"},
		{{"--delta=dist=0"},
		 "kiv: Value of the option `dist' must be in the range [1, 256]\n"},
		{{"--delta=dist=257"},
		 "kiv: Value of the option `dist' must be in the range [1, 256]\n"},
		{{"--x86=start=4294967296"},
		 "kiv: Value of the option `start' must be in the range [0, 4294967295]\n"},
		// Chains that the formats or liblzma refuse
		{{"--lzma1"}, "kiv: LZMA1 cannot be used with the .kiv format\n"},
		{{"--x86", "--lzma1=dict=1MiB"},
		 "kiv: LZMA1 cannot be used with the .kiv format\n"},
		{{"--format=lzma", "--x86", "--lzma1"},
		 "kiv: The .lzma format supports only the LZMA1 filter\n"},
		{{"--format=lzma", "--lzma2"},
		 "kiv: The .lzma format supports only the LZMA1 filter\n"},
		{{"--x86"}, "kiv: Unsupported filter chain or filter options\n"},
		{{"--delta"}, "kiv: Unsupported filter chain or filter options\n"},
		{{"--lzma2", "--x86"}, "kiv: Unsupported filter chain or filter options\n"},
		{{"--format=raw", "-d", "--x86"},
		 "kiv: Unsupported filter chain or filter options\n"},
		// The fifth filter is refused as it is read, before any later option.
		{{"--x86", "--x86", "--x86", "--x86", "--x86", "--lzma2=Dict=1"},
		 "kiv: Maximum number of filters is four\n"},
		{{"--delta", "--arm", "--sparc", "--x86", "--lzma2"},
		 "kiv: Maximum number of filters is four\n"},
	};
	expect_refusals(cases);

	// The same from a variable, before the command line is read.
	proc::Options o = options({"--bogus-never-read", "witness"});
	// Both the variable and the command line are wrong here; that the message is about "Fast" and
	// nothing else shows which is parsed first.
	o.env["KIV_OPT"] = "--lzma2=mode=Fast";
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: Fast: Invalid option value\n");
	expect_witness_untouched();
}

TEST_F(Filters, ChainsRoundTripThroughKivFiles)
{
	// Text with a four-byte stride for the delta filter, and some binary bytes.
	std::string data = testenv::text_data(60000);
	// Counting integers of four bytes: neighbours mostly differ in their lowest byte only, so a
	// delta of distance 4 has something to work on. This adds 80000 bytes.
	for (uint32_t i = 0; i < 20000; ++i)
		data.append(reinterpret_cast<const char *>(&i), sizeof i);
	data += testenv::random_data(5000);

	// The start offsets respect each filter's alignment, which liblzma enforces: 16 for IA-64, 4
	// for ARM and SPARC, while x86 takes any value.
	const std::vector<std::vector<std::string>> chains = {
		{"--delta=dist=4", "--lzma2=preset=1"},
		{"--x86=start=16", "--lzma2"},
		{"--x86", "--lzma2=preset=0"},
		{"--powerpc", "--lzma2=dict=64KiB"},
		{"--ia64=start=16", "--lzma2=preset=1"},
		{"--arm=start=4", "--lzma2=preset=1"},
		{"--armthumb", "--lzma2=preset=1"},
		{"--sparc=start=8", "--lzma2=preset=1"},
		{"--delta=dist=256", "--x86", "--lzma2=dict=4KiB"},
		{"--lzma2=lc=0,lp=4,pb=4,mode=fast,mf=hc3,nice=3,depth=1"},
		{"--lzma2=mf=bt2,nice=2,dict=1025KiB"},
		{"--lzma2=preset=9e,dict=1MiB"},
	};
	for (const std::vector<std::string> &chain : chains) {
		SCOPED_TRACE(chain.front());
		// Each round writes the input again and leaves no in.kiv behind, so one chain's output
		// cannot pass for the next one's.
		file("in", data);
		std::vector<std::string> args = chain;
		args.push_back("in");
		const proc::Result c = kiv(args);
		// An assertion that ends the test, since the steps below read the file this run should
		// have made.
		ASSERT_TRUE(c.exited(0)) << c.err;
		EXPECT_EQ(c.err, "");
		// Without -k the source is removed, so the "in" that is read after decoding can only be
		// the one kiv wrote back.
		EXPECT_FALSE(testenv::exists(path("in")));

		const std::string packed = testenv::read_file(path("in.kiv"));
		// Decoded apart from the kiv program first, so an error that kiv's encoder and decoder
		// shared could not cancel itself out.
		EXPECT_EQ(fixture::decode(packed), data);
		const proc::Result d = kiv({"-d", "in.kiv"});
		ASSERT_TRUE(d.exited(0)) << d.err;
		EXPECT_EQ(testenv::read_file(path("in")), data);
		EXPECT_FALSE(testenv::exists(path("in.kiv")));
	}
}

// The BCJ filters that liblzma added later: ARM64 (5.4) and RISC-V (5.6). Where the
// library kiv runs with has them, they round-trip and are named in the chain line, in
// -lvv and in its --robot records; where it lacks one, its option is refused before any
// file is touched.
TEST_F(Filters, Arm64AndRiscvWhereTheLibraryHasThem)
{
	// The random part comes first and gives the branch filters varied bytes to convert; the text
	// part gives LZMA2 something to compress.
	const std::string data = testenv::random_data(20000) + testenv::text_data(40000);
	// Whether this library encodes the chain with start offset start.
	auto takes = [](lzma_vli id, uint32_t start) {
		lzma_options_bcj bcj = {start};
		lzma_options_lzma o;
		EXPECT_FALSE(lzma_lzma_preset(&o, 1));
		const lzma_filter chain[] = {
			{id, &bcj}, {LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
		lzma_stream s = LZMA_STREAM_INIT;
		// Setting up the encoder is enough to learn the answer, as liblzma checks the filter's
		// options there; no data is coded.
		const bool ok = lzma_raw_encoder(&s, chain) == LZMA_OK;
		// Needed after a failed setup too, since memory may already have been allocated for the
		// stream.
		lzma_end(&s);
		return ok;
	};
	// One option to try. since is the version named in the refusal, and a start of 0 means that
	// the option is given without a value.
	struct Case {
		std::string option, since;
		lzma_vli id;
		uint32_t start;
	};
	const std::vector<Case> cases = {
		{"arm64", "5.4.0", LZMA_FILTER_ARM64, 0},
		{"arm64", "5.4.0", LZMA_FILTER_ARM64, 4096},
		{"riscv", "5.6.0", fixture::filter_riscv, 0},
		{"riscv", "5.6.0", fixture::filter_riscv, 2},
	};
	make_witness();
	for (const Case &c : cases) {
		// Spelled just as the chain line prints it, with a zero start left out, so the same string
		// serves as argument and as expected text.
		const std::string given =
			"--" + c.option + (c.start ? "=start=" + std::to_string(c.start) : "");
		SCOPED_TRACE(given);
		// Asked of the liblzma this test runs with, which must be the one kiv runs with: the
		// choice of branch and the version in the message both rest on that.
		if (!lzma_filter_encoder_is_supported(c.id)) {
			const std::string refusal =
				"kiv: --" + c.option + ": This filter needs liblzma " + c.since +
				" or later; kiv runs with liblzma " + lzma_version_string() + "\n";
			// Encoding and raw decoding are both refused, with the same message, which names the
			// option without its start value.
			for (const std::vector<std::string> &args :
			     std::vector<std::vector<std::string>>{
				     {given, "--lzma2=preset=1", "witness"},
				     {"-F", "raw", "-d", given, "--lzma2", "witness"}}) {
				const proc::Result r = kiv(args);
				EXPECT_TRUE(r.exited(1));
				EXPECT_EQ(r.err, refusal);
				expect_witness_untouched();
			}
			continue;
		}
		if (!takes(c.id, c.start))
			continue; // liblzma 5.4 takes no start offset for ARM64
		EXPECT_EQ(chain_of({given, "--lzma2=preset=1"}),
			  given + " --lzma2=" + preset_text(1));

		file("in", data);
		const proc::Result z = kiv({given, "--lzma2=preset=1", "in"});
		ASSERT_TRUE(z.exited(0)) << z.err;
		EXPECT_EQ(fixture::decode(testenv::read_file(path("in.kiv"))), data);
		// Listing reads the chain from the block headers, which store nothing of LZMA2 but its
		// dictionary size. So only dict appears, with the 1 MiB of preset 1, unlike in the chain
		// line above.
		const std::string named = given + " --lzma2=dict=1MiB";
		const proc::Result l = kiv({"-lvv", "in.kiv"});
		EXPECT_TRUE(l.exited(0)) << l.err;
		// The leading blanks and the newline pin both ends, so an extra filter or key in the
		// listing would not match.
		EXPECT_NE(l.out.find("  " + named + "\n"), std::string::npos) << l.out;
		const proc::Result robot = kiv({"-lvv", "--robot", "in.kiv"});
		EXPECT_TRUE(robot.exited(0)) << robot.err;
		// The tab before and the newline after make the chain the whole last field of its record.
		EXPECT_NE(robot.out.find("\t" + named + "\n"), std::string::npos) << robot.out;
		const proc::Result d = kiv({"-d", "in.kiv"});
		ASSERT_TRUE(d.exited(0)) << d.err;
		EXPECT_EQ(testenv::read_file(path("in")), data);
		std::remove(path("in").c_str());
	}
}

TEST_F(Filters, LzmaFormatWritesTheGivenOptions)
{
	const std::string data = testenv::text_data(50000);
	file("a", data);
	// The source is kept because the run under the name lzma compresses it again.
	const proc::Result c =
		kiv({"--format=lzma", "--lzma1=dict=64KiB,lc=0,lp=2,pb=1", "-k", "a"});
	ASSERT_TRUE(c.exited(0)) << c.err;
	const std::string packed = testenv::read_file(path("a.lzma"));
	// A .lzma header has 13 bytes: 1 for properties, 4 for the dictionary size, 8 for the
	// uncompressed size. The reads below rely on them being there.
	ASSERT_GE(packed.size(), 13u);
	// The header's properties byte is (pb * 5 + lp) * 9 + lc, then the dictionary size.
	EXPECT_EQ(static_cast<uint8_t>(packed[0]), (1 * 5 + 2) * 9 + 0);
	// 64 KiB is 0x00010000, stored with the low byte first. The length is given because the
	// literal contains zero bytes, where a plain C string would end.
	EXPECT_EQ(packed.substr(1, 4), std::string("\x00\x00\x01\x00", 4));
	EXPECT_EQ(fixture::decode(packed), data);

	// Invoked as lzma, the format is already .lzma.
	const std::string lzma = link_program("kiv", "lzma");
	// No --format here. As --lzma1 is refused for .kiv, success alone already shows that the
	// program's name chose the format.
	proc::Options o = options({"--lzma1=preset=0", "-c", "a"});
	o.argv[0] = lzma;
	o.argv0.reset();
	const proc::Result l = proc::run(o);
	ASSERT_TRUE(l.exited(0)) << l.err;
	EXPECT_EQ(fixture::decode(l.out), data);
}

TEST_F(Filters, RawFormatNeedsTheSameChainToDecode)
{
	const std::string data = testenv::text_data(40000) + testenv::random_data(3000);
	file("a", data);
	// The suffix is given because raw data has none of its own to name the output by; -k keeps the
	// source for the delta run below.
	const proc::Result c = kiv({"-F", "raw", "-S", ".raw", "--lzma2=dict=64KiB", "-k", "a"});
	ASSERT_TRUE(c.exited(0)) << c.err;
	EXPECT_EQ(c.err, "");
	const std::string raw = testenv::read_file(path("a.raw"));
	// Raw output must not begin with the magic bytes of the container. The literal is split
	// because "\xFD7" would be read as one longer hex escape, and the length 6 counts the zero at
	// its end.
	EXPECT_NE(raw.substr(0, 6), std::string("\xFD"
						"7zXZ\0",
						6));

	// Nothing in raw data describes its filters, so the chain has to be given again, and -vv shows
	// it here although it shows none when decoding .kiv.
	const proc::Result d =
		kiv({"-d", "-F", "raw", "-S", ".raw", "--lzma2=dict=64KiB", "-c", "-vv", "a.raw"});
	ASSERT_TRUE(d.exited(0)) << d.err;
	EXPECT_EQ(d.out, data);
	EXPECT_EQ(d.err.substr(0, d.err.find('\n') + 1),
		  chain_prefix + "--lzma2=" + preset_text(6, "64KiB") + "\n");

	// A delta chain: decoding with another distance gives other bytes.
	const proc::Result cd = kiv({"-F", "raw", "--delta=dist=2", "--lzma2=preset=1", "-c", "a"});
	ASSERT_TRUE(cd.exited(0)) << cd.err;
	const proc::Result dd =
		kiv({"-F", "raw", "-d", "--delta=dist=2", "--lzma2=preset=1", "-c"}, cd.out);
	ASSERT_TRUE(dd.exited(0)) << dd.err;
	EXPECT_EQ(dd.out, data);
	// Delta is undone after LZMA2 has decoded, so a wrong distance does not disturb the LZMA2
	// data. Raw has no integrity check either: the run succeeds and gives the right number of
	// wrong bytes.
	const proc::Result wrong =
		kiv({"-F", "raw", "-d", "--delta=dist=3", "--lzma2=preset=1", "-c"}, cd.out);
	EXPECT_TRUE(wrong.exited(0)) << wrong.err;
	EXPECT_EQ(wrong.out.size(), data.size());
	EXPECT_NE(wrong.out, data);
}

// Encoder memory of one LZMA filter with options o behind an optional filter before it.
uint64_t encoder_memusage(lzma_vli lzma_id, lzma_options_lzma o, uint32_t dict_size,
			  lzma_vli first = LZMA_VLI_UNKNOWN)
{
	// o is a copy, so the caller's preset keeps its own dictionary size and can be used for the
	// next figure.
	o.dict_size = dict_size;
	std::vector<lzma_filter> f;
	// The extra filter gets null options, which suits the BCJ filters (start offset 0) but not
	// delta, which needs a distance.
	if (first != LZMA_VLI_UNKNOWN)
		f.push_back({first, nullptr});
	f.push_back({lzma_id, &o});
	f.push_back({LZMA_VLI_UNKNOWN, nullptr});
	// For a chain it does not support liblzma returns UINT64_MAX. Used as a limit, that makes the
	// ASSERT_GT checks below fail, since nothing is greater.
	return lzma_raw_encoder_memusage(f.data());
}

TEST_F(Filters, MemoryLimitShrinksAnExplicitChain)
{
	// An option string without preset= starts from preset 6, so these options with another
	// dictionary size give the memory that kiv itself will need.
	lzma_options_lzma p6;
	ASSERT_FALSE(lzma_lzma_preset(&p6, 6));
	const std::string data = testenv::text_data(30000);

	// 1.5 MiB rounds down to 1 MiB, and the message counts whole MiB on both sides.
	{
		// The limit is exactly what a 1 MiB dictionary needs, so this also tests that usage equal
		// to the limit is allowed.
		const uint64_t limit = encoder_memusage(LZMA_FILTER_LZMA2, p6, 1u << 20);
		// Without this margin the given dictionary would fit and kiv would have nothing to adjust.
		ASSERT_GT(encoder_memusage(LZMA_FILTER_LZMA2, p6, 1536u << 10), limit);
		const proc::Result r = kiv({"--lzma2=dict=1536KiB",
					    "--memlimit-compress=" + std::to_string(limit), "-c"},
					   data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "kiv: Adjusted LZMA2 dictionary size from 1 MiB to 1 MiB to not "
				 "exceed the memory usage limit of " +
					 std::to_string(mib_up(limit)) + " MiB\n");
		EXPECT_EQ(fixture::decode(r.out), data);
	}

	// The LZMA2 filter behind a BCJ filter is the one adjusted; the chain line shows
	// the chain as given, before the adjustment.
	{
		// Exactly enough for 3 MiB, with the BCJ filter counted in. As 4 MiB is then checked to
		// need more, 3 MiB is the largest whole size that fits and the only right result when
		// shrinking from 7 MiB.
		const uint64_t limit =
			encoder_memusage(LZMA_FILTER_LZMA2, p6, 3u << 20, LZMA_FILTER_X86);
		ASSERT_GT(encoder_memusage(LZMA_FILTER_LZMA2, p6, 4u << 20, LZMA_FILTER_X86),
			  limit);
		const proc::Result r = kiv({"-vv", "--x86", "--lzma2=dict=7MiB",
					    "--memlimit-compress=" + std::to_string(limit), "-c"},
					   data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
			  chain_prefix + "--x86 --lzma2=" + preset_text(6, "7MiB") + "\n");
		// Searched for, not compared whole, because the chain line stands before it and -vv may
		// add other lines.
		EXPECT_NE(r.err.find("kiv: Adjusted LZMA2 dictionary size from 7 MiB to 3 MiB to "
				     "not exceed the memory usage limit of " +
				     std::to_string(mib_up(limit)) + " MiB\n"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(fixture::decode(r.out), data);
	}

	// In .lzma the header shows the dictionary that was really used.
	{
		// Measured for the LZMA1 filter, as .lzma uses that one and its memory usage need not
		// equal that of LZMA2.
		const uint64_t limit = encoder_memusage(LZMA_FILTER_LZMA1, p6, 2u << 20);
		ASSERT_GT(encoder_memusage(LZMA_FILTER_LZMA1, p6, 3u << 20), limit);
		const proc::Result r = kiv({"--format=lzma", "--lzma1=dict=5MiB",
					    "--memlimit-compress=" + std::to_string(limit), "-c"},
					   data);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "kiv: Adjusted LZMA1 dictionary size from 5 MiB to 2 MiB to not "
				 "exceed the memory usage limit of " +
					 std::to_string(mib_up(limit)) + " MiB\n");
		ASSERT_GE(r.out.size(), 13u);
		// 2 MiB is 0x00200000, low byte first; the 5 MiB asked for would have 0x50 in the third
		// byte.
		EXPECT_EQ(r.out.substr(1, 4), std::string("\x00\x00\x20\x00", 4));
		EXPECT_EQ(fixture::decode(r.out), data);
	}

	// Below 1 MiB there is nothing to shrink to; raw and --no-adjust never shrink.
	make_witness();
	// Enough for a 64 KiB dictionary and so too little for the 512 KiB and 2 MiB ones below. The 2
	// MiB cases are also too big at 1 MiB, but they must be refused without any attempt to shrink.
	const uint64_t small = encoder_memusage(LZMA_FILTER_LZMA2, p6, 64u << 10);
	const std::string too_low =
		"kiv: Memory usage limit is too low for the given filter setup.\n";
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"--lzma2=dict=512KiB", "--memlimit-compress=" + std::to_string(small)},
		     {"--no-adjust", "--lzma2=dict=2MiB",
		      "--memlimit-compress=" + std::to_string(small)},
		     {"-F", "raw", "-S", ".raw", "--lzma2=dict=2MiB",
		      "--memlimit-compress=" + std::to_string(small)},
	     }) {
		// The last argument is the limit in each case, so the one before it is the dictionary
		// option; a new case must keep that order and have at least two arguments.
		SCOPED_TRACE(args[args.size() - 2]);
		std::vector<std::string> all = args;
		all.push_back("witness");
		const proc::Result r = kiv(all);
		EXPECT_TRUE(r.exited(1));
		// Only the fixed parts of the message are compared: the amounts in its second line depend
		// on liblzma's own figures.
		EXPECT_EQ(r.err.substr(0, too_low.size()), too_low);
		EXPECT_NE(r.err.find("MiB of memory is required. The limit is"), std::string::npos);
		expect_witness_untouched();
	}
}

} // namespace
