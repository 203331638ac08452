// The fuzz targets of fuzz/targets run as `make fuzz` runs them, without the fuzzer: each
// on its seed corpus, and on every finding stored for it in tests/data/fuzz/TARGET/,
// which must keep the outcome its fix gave it.

#include <algorithm>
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
// standard error, where INPUT stands for the file's name.
struct Finding {
	std::string target;
	std::string file;
	int status;
	std::string err;
};

const std::vector<Finding> findings = {
	// A .lzma file of 20 bytes before the damage: no blocks for the records to account for.
	{"salvage", "lzma-prefix", 1, ""},
};

class FuzzTargets : public kivtest::KivTest
{
      protected:
	// Runs the target on the file named input in the scratch directory.
	proc::Result run(const Target &t, const std::string &input, bool fuzzer_env = false)
	{
		proc::Options o = options({});
		o.argv = {testenv::program(t.program)};
		o.argv0 = t.program;
		for (std::string arg : t.args) {
			if (const size_t at = arg.find("@@"); at != std::string::npos)
				arg.replace(at, 2, input);
			o.argv.push_back(arg);
		}
		// As under the fuzzer: one allocation beyond 64 MiB fails (sanitizer builds).
		if (fuzzer_env)
			o.env["ASAN_OPTIONS"] =
				"allocator_may_return_null=1:max_allocation_size_mb=64";
		return proc::run(o);
	}
};

// The sanitizer's notice of an allocation it refused under the fuzzer's cap is no report.
std::string without_refused_allocations(const std::string &err)
{
	std::string out;
	std::istringstream lines(err);
	for (std::string line; std::getline(lines, line);)
		if (line.find("AddressSanitizer failed to allocate") == std::string::npos)
			out += line + "\n";
	return out;
}

class FuzzTargetSeeds : public FuzzTargets, public ::testing::WithParamInterface<Target>
{
};

TEST_P(FuzzTargetSeeds, EachSeedRunsCleanly)
{
	const Target &t = GetParam();
	ASSERT_TRUE(proc::run({testenv::program("kiv_fuzz_seeds"), t.seeds, dir()}).exited(0));

	std::vector<std::string> seeds;
	for (const auto &seed : fs::directory_iterator(dir()))
		seeds.push_back(seed.path().filename().string());
	EXPECT_GE(seeds.size(), 3u);
	for (const std::string &seed : seeds) {
		SCOPED_TRACE(seed);
		const proc::Result r = run(t, seed, true);
		EXPECT_EQ(r.signal, 0) << r.err;
		EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.err;
		EXPECT_FALSE(kivtest::sanitizer_report(without_refused_allocations(r.err)))
			<< r.err;
	}
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzTargetSeeds, ::testing::ValuesIn(read_targets()),
			 [](const ::testing::TestParamInfo<Target> &param) {
				 std::string name = param.param.name;
				 std::replace(name.begin(), name.end(), '-', '_');
				 return name;
			 });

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

TEST_F(FuzzTargets, AllTargetsAreListed)
{
	EXPECT_EQ(read_targets().size(), 16u);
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

		const proc::Result r = run(*t, f.file);
		std::string want = f.err;
		for (size_t at = 0; (at = want.find("INPUT", at)) != std::string::npos;
		     at += f.file.size())
			want.replace(at, 5, f.file);
		EXPECT_TRUE(r.exited(f.status)) << r.status << " " << r.signal;
		EXPECT_EQ(r.err, want);
		EXPECT_FALSE(kivtest::sanitizer_report(r.err));
	}
}

} // namespace
