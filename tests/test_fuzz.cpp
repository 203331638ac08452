// The fuzz targets of fuzz/targets run as `make fuzz` runs them, without the fuzzer: each
// on its seed corpus and on its kept corpus (fuzz/corpus/TARGET/), which must run
// cleanly, and on every finding stored for it in tests/data/fuzz/TARGET/, which must keep
// the outcome its fix gave it. An in-process driver takes all of a corpus in one run.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kivtest.h"

#ifndef KIV_SOURCE_DIR
#error "KIV_SOURCE_DIR must name the source tree"
#endif

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view kiv_magic("\xFD\x37\x7A\x58\x5A\x00", 6);

// One line of fuzz/targets.
struct Target {
	std::string name;
	std::string seeds;
	std::string program;
	std::vector<std::string> args; // "@@" stands for the input file

	// A driver of fuzz/driver.h, which takes its inputs as operands.
	bool in_process() const
	{
		return std::none_of(args.begin(), args.end(), [](const std::string &a) {
			return a.find("@@") != std::string::npos;
		});
	}
};

// For gtest's messages about a parameter.
void PrintTo(const Target &t, std::ostream *os)
{
	*os << t.name;
}

std::vector<Target> read_targets()
{
	std::ifstream in(std::string(KIV_SOURCE_DIR) + "/fuzz/targets");
	std::vector<Target> targets;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		Target t;
		std::string dict, fix;
		if (!(words >> t.name) || t.name[0] == '#')
			continue;
		words >> t.seeds >> dict >> fix >> t.program;
		for (std::string arg; words >> arg;)
			t.args.push_back(arg);
		targets.push_back(t);
	}
	return targets;
}

const Target *find_target(const std::vector<Target> &targets, const std::string &name)
{
	for (const Target &t : targets)
		if (t.name == name)
			return &t;
	return nullptr;
}

// What a stored finding must give once it is fixed: the exit status and the whole of
// standard error, where INPUT stands for the file's name, run as under the fuzzer. A
// known defect that is being
// fixed on another branch is stored with the outcome it must have then, and marked: it
// is expected to fail until that fix is in, and once it passes the mark goes.
struct Finding {
	std::string target;
	std::string file;
	int status;
	std::string err;
	bool known_defect = false;
};

const std::vector<Finding> findings = {
	// A .lzma file of 20 bytes before the damage: no blocks for the records to account for.
	{"salvage", "lzma-prefix", 1, ""},
	// Four lost blocks of known size, then one cut short: the zeros of the four, a hole
	// sought over when the last block wrote its first bytes, went with those bytes.
	{"salvage", "zeros-before-lost-end", 1, ""},
	// liblzma's threaded decoder writes other bytes than the single-threaded one before
	// the damage in a block whose chain has a BCJ filter (a file of two 24 KiB blocks
	// through --x86, one byte flipped in the second block's data).
	{"threads-diff", "bcj-damaged-block", 1, ""},
	// A stream with a check kiv cannot verify and a block whose 96 MiB dictionary the
	// fuzzer's cap refuses: each start with fewer threads told the check again.
	{"in-test-t0", "unverified-check-restart", 1, ""},
	// A block through --x86 damaged at its end: what liblzma puts out before the damage
	// depends on the sizes of its buffers, and the driver's reference took the input
	// whole into one buffer of 64 KiB, not in kiv's pieces.
	{"in-dc-t4", "bcj-buffers", 1, ""},
};

const fs::path corpus_dir = fs::path(KIV_SOURCE_DIR) / "fuzz" / "corpus";

class FuzzTargets : public kivtest::KivTest
{
      protected:
	// Runs the target on inputs (paths, or names in the scratch directory): all of them
	// in one run for an in-process driver, otherwise the one.
	proc::Result run(const Target &t, const std::vector<std::string> &inputs,
			 bool fuzzer_env = false)
	{
		proc::Options o = options({});
		o.argv = {testenv::program(t.program)};
		o.argv0 = t.program;
		for (std::string arg : t.args) {
			if (const size_t at = arg.find("@@"); at != std::string::npos)
				arg.replace(at, 2, inputs.at(0));
			o.argv.push_back(arg);
		}
		if (t.in_process())
			o.argv.insert(o.argv.end(), inputs.begin(), inputs.end());
		// As under the fuzzer: one allocation beyond 64 MiB fails (sanitizer builds).
		if (fuzzer_env)
			o.env["ASAN_OPTIONS"] =
				"allocator_may_return_null=1:max_allocation_size_mb=64";
		return proc::run(o);
	}

	// Every file in dir runs cleanly: no crash, hang or sanitizer report, and an exit
	// status of 0, 1 or 2.
	void expect_clean_runs(const Target &t, const fs::path &dir)
	{
		std::vector<std::string> inputs;
		for (const auto &f : fs::directory_iterator(dir))
			if (f.is_regular_file())
				inputs.push_back(f.path().string());
		std::sort(inputs.begin(), inputs.end());
		ASSERT_GE(inputs.size(), 3u) << dir;

		const auto expect_clean = [&](const std::vector<std::string> &in) {
			const proc::Result r = run(t, in, true);
			EXPECT_EQ(r.signal, 0) << r.err;
			EXPECT_FALSE(r.timed_out);
			EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.err;
			EXPECT_FALSE(kivtest::sanitizer_report(
				kivtest::without_refused_allocations(r.err)))
				<< r.err;
		};
		if (t.in_process())
			return expect_clean(inputs);
		for (const std::string &input : inputs) {
			SCOPED_TRACE(fs::path(input).filename().string());
			expect_clean({input});
		}
	}
};

std::string target_test_name(const ::testing::TestParamInfo<Target> &param)
{
	std::string name = param.param.name;
	std::replace(name.begin(), name.end(), '-', '_');
	return name;
}

class FuzzTargetSeeds : public FuzzTargets, public ::testing::WithParamInterface<Target>
{
};

TEST_P(FuzzTargetSeeds, EachSeedRunsCleanly)
{
	const Target &t = GetParam();
	ASSERT_TRUE(proc::run({testenv::program("kiv_fuzz_seeds"), t.seeds, dir()}).exited(0));
	expect_clean_runs(t, dir());
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzTargetSeeds, ::testing::ValuesIn(read_targets()),
			 target_test_name);

class FuzzTargetCorpus : public FuzzTargets, public ::testing::WithParamInterface<Target>
{
};

// What the fuzzers learnt stays learnt: the kept corpus runs as cleanly as it ran then.
TEST_P(FuzzTargetCorpus, EachKeptInputRunsCleanly)
{
	expect_clean_runs(GetParam(), corpus_dir / GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzTargetCorpus, ::testing::ValuesIn(read_targets()),
			 target_test_name);

// The fuzzer's post-processor puts damaged CRC32s right and leaves sound files alone.
TEST_F(FuzzTargets, FixingCrcsRestoresDamagedOnesOnly)
{
	ASSERT_TRUE(proc::run({testenv::program("kiv_fuzz_seeds"), "all", dir()}).exited(0));
	const auto fix = [&](const std::string &name) {
		EXPECT_TRUE(
			proc::run({testenv::program("kiv_fuzz_fix_crcs"), path(name)}).exited(0));
		return testenv::read_file(path(name));
	};

	size_t sound = 0;
	for (const auto &seed : fs::directory_iterator(dir())) {
		const std::string name = seed.path().filename().string();
		if (!kiv({"-t", name}).exited(0))
			continue;
		SCOPED_TRACE(name);
		++sound;
		const std::string good = testenv::read_file(path(name));
		EXPECT_EQ(fix(name), good);

		// Then with one damaged CRC32 of each kind, in a seed that ends in a stream:
		// the stream header's, the first block header's, the index's, the footer's.
		if (!good.starts_with(kiv_magic) || !good.ends_with("YZ"))
			continue;
		std::vector<size_t> crcs = {8, good.size() - 16, good.size() - 12};
		if (good[12] != 0)
			crcs.push_back(12 + (static_cast<uint8_t>(good[12]) + 1) * 4 - 4);
		for (const size_t crc : crcs) {
			std::string bad = good;
			bad[crc] = static_cast<char>(bad[crc] ^ 0x55);
			file("bad", bad);
			EXPECT_EQ(fix("bad"), good) << "CRC32 at " << crc;
		}
	}
	EXPECT_GE(sound, 20u);
}

// fuzz_cmdline runs kiv on its fixed files only: a command line that could name anything
// outside its directory is not run.
TEST_F(FuzzTargets, CommandLinesThatNameOutsideTheirDirectoryAreNotRun)
{
	const std::vector<Target> targets = read_targets();
	const Target *t = find_target(targets, "cmdline");
	ASSERT_NE(t, nullptr);
	make_witness();
	file("names", "witness\n");
	const std::vector<std::string> cases = {
		"-z\n../witness",
		"-z\n" + path("witness"),
		"KIV_OPT=-z ../witness",
		"KIV_DEFAULTS=--files=../names\n-z",
		"--files=" + path("names") + "\n-z",
		"stdin=../names\n--files\n-z",
		"argv0=../kiv\n-z\nc.txt",
	};
	for (const std::string &c : cases) {
		SCOPED_TRACE(c);
		file("input", c);
		proc::Options o = options({});
		o.argv = {testenv::program(t->program), path("input")};
		// The driver's directory is made in the scratch directory, beside the witness.
		o.env["TMPDIR"] = dir();
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		expect_witness_untouched();
	}
	// What a sound command line does there.
	file("input", "-k\nc.txt");
	proc::Options o = options({});
	o.argv = {testenv::program(t->program), path("input")};
	o.env["TMPDIR"] = dir();
	EXPECT_TRUE(proc::run(o).exited(0));
	expect_witness_untouched();
}

// The decoder drivers go on with their stream after an input that decoded, as the
// programs do after a file, and on a fresh one after a failure, where the programs end:
// liblzma writes through a dictionary it failed to allocate when its stream is set up
// again for one of the size it had before.
TEST_F(FuzzTargets, DecoderDriversStartAfreshAfterAFailure)
{
	const std::string sound = fixture::lzma_alone(testenv::text_data(3000), 32u << 20, true);
	std::string huge = sound;
	huge.replace(1, 4, "\xFF\xFF\xFF\xFF");
	file("sound", sound);
	file("huge", huge);

	proc::Options o = options({});
	o.argv = {testenv::program("fuzz_oldunpack"), "sound", "huge", "sound"};
	kivtest::cap_allocations(o);
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal;
	EXPECT_NE(r.err.find(": input: Cannot allocate memory\n"), std::string::npos) << r.err;
	EXPECT_FALSE(kivtest::sanitizer_report(kivtest::without_refused_allocations(r.err)))
		<< r.err;
	EXPECT_EQ(r.out, testenv::text_data(3000) + testenv::text_data(3000));
}

// The listing driver knows which block headers can be read: a listing that refuses a
// sound file's headers is a finding. fuzz_list_fault is the driver with such a listing
// (the check of each header against the index given the block's total size, not its
// unpadded size); without -vv the headers are not read, and nothing is refused.
TEST_F(FuzzTargets, ListDriversFindSoundBlockHeadersRefused)
{
	const std::vector<Target> targets = read_targets();
	file("blocks.kiv", fixture::kiv_mt(testenv::text_data(40000), 4096));
	struct Case {
		std::string target;
		bool finds;
	};
	for (const Case &c :
	     {Case{"in-list", false}, Case{"in-list-vv", true}, Case{"in-list-robot", true}}) {
		SCOPED_TRACE(c.target);
		const Target *t = find_target(targets, c.target);
		ASSERT_NE(t, nullptr);
		EXPECT_TRUE(run(*t, {"blocks.kiv"}).exited(0));

		Target faulty = *t;
		faulty.program = "fuzz_list_fault";
		const proc::Result r = run(faulty, {"blocks.kiv"});
		if (!c.finds) {
			EXPECT_TRUE(r.exited(0)) << r.err;
			continue;
		}
		EXPECT_EQ(r.signal, SIGABRT) << r.status << " " << r.err;
		EXPECT_NE(r.err.find("a file not listed whose indexes and block headers liblzma "
				     "reads: fuzz_list_fault: "),
			  std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find(": Compressed data is corrupt\n"), std::string::npos) << r.err;
	}
}

TEST_F(FuzzTargets, AllTargetsAreListed)
{
	EXPECT_EQ(read_targets().size(), 38u);
}

// Every target has its kept corpus, and every kept corpus its target.
TEST_F(FuzzTargets, KeptCorporaMatchTheTargets)
{
	const std::vector<Target> targets = read_targets();
	for (const Target &t : targets)
		EXPECT_TRUE(fs::is_directory(corpus_dir / t.name)) << t.name;
	for (const auto &d : fs::directory_iterator(corpus_dir))
		EXPECT_NE(find_target(targets, d.path().filename().string()), nullptr) << d.path();
}

TEST_F(FuzzTargets, StoredFindingsKeepTheirOutcome)
{
	const std::vector<Target> targets = read_targets();
	const fs::path data = fs::path(KIV_SOURCE_DIR) / "tests" / "data" / "fuzz";

	// Every stored file has its outcome here, and every outcome its file.
	std::vector<std::string> stored;
	if (fs::exists(data))
		for (const auto &dir : fs::directory_iterator(data))
			if (dir.is_directory())
				for (const auto &f : fs::directory_iterator(dir))
					stored.push_back(dir.path().filename().string() + "/" +
							 f.path().filename().string());
	for (const std::string &s : stored)
		EXPECT_TRUE(
			std::any_of(findings.begin(), findings.end(),
				    [&](const Finding &f) { return f.target + "/" + f.file == s; }))
			<< "tests/data/fuzz/" << s << " has no expected outcome";

	for (const Finding &f : findings) {
		SCOPED_TRACE(f.target + "/" + f.file);
		const Target *t = find_target(targets, f.target);
		ASSERT_NE(t, nullptr) << "no such fuzz target";
		const fs::path stored_file = data / f.target / f.file;
		ASSERT_TRUE(fs::exists(stored_file));
		file(f.file, testenv::read_file(stored_file.string()));

		const proc::Result r = run(*t, {f.file}, true);
		std::string want = f.err;
		for (size_t at = 0; (at = want.find("INPUT", at)) != std::string::npos;
		     at += f.file.size())
			want.replace(at, 5, f.file);
		if (f.known_defect) {
			// The defect may hide in one run (threads); it is gone when it hides in
			// three.
			bool shown = !(r.exited(f.status) &&
				       kivtest::without_refused_allocations(r.err) == want);
			for (int again = 0; again < 2 && !shown; ++again) {
				const proc::Result a = run(*t, {f.file}, true);
				shown = !(a.exited(f.status) &&
					  kivtest::without_refused_allocations(a.err) == want);
			}
			EXPECT_TRUE(shown) << "the defect is fixed: drop its known_defect mark";
			continue;
		}
		EXPECT_TRUE(r.exited(f.status)) << r.status << " " << r.signal;
		EXPECT_EQ(kivtest::without_refused_allocations(r.err), want);
		EXPECT_FALSE(
			kivtest::sanitizer_report(kivtest::without_refused_allocations(r.err)));
	}
}

} // namespace
