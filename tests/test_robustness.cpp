// Damaged input of every kind must give a message and an exit status, never a crash:
// deterministic byte mutations of good files through each program that reads them.

#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

class Robustness : public kivtest::KivTest
{
};

// Flips, overwrites, cuts or duplicates a few bytes of good.
std::string mutate(const std::string &good, std::mt19937 &rng)
{
	std::string s = good;
	const int edits = 1 + static_cast<int>(rng() % 4);
	for (int i = 0; i < edits && !s.empty(); ++i) {
		const size_t pos = rng() % s.size();
		switch (rng() % 4) {
		case 0:
			s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
			break;
		case 1:
			s[pos] = static_cast<char>(rng());
			break;
		case 2:
			s.resize(pos);
			break;
		case 3:
			s.insert(pos, s.substr(pos, 1 + rng() % 16));
			break;
		}
	}
	return s;
}

TEST_F(Robustness, MutatedInputNeverCrashesAProgram)
{
	const std::string text = testenv::text_data(20000);
	struct Source {
		std::string name;
		std::string good;
	};
	const std::vector<Source> sources = {
		{"kiv-crc64", fixture::kiv(text)},
		{"kiv-sha256-two-streams",
		 fixture::kiv_streams({text.substr(0, 5000), text.substr(5000)}, 8,
				      LZMA_CHECK_SHA256)},
		{"kiv-blocks", fixture::kiv_blocks({text.substr(0, 3000), text.substr(3000, 3000),
						    text.substr(6000)})},
		{"lzma", fixture::lzma_alone(text)},
		{"kiv-threaded", fixture::kiv_mt(text, 4096)},
		{"kiv-threaded-one-block", fixture::kiv_mt(text, 0)},
	};
	struct Reader {
		std::string program;
		std::vector<std::string> args;
	};
	const std::vector<Reader> readers = {
		{"kiv", {"-t"}},
		{"kiv", {"-dc"}},
		{"kiv", {"-dc", "-T3"}},
		// Preset 1 needs more: every file ends in the memory line.
		{"kiv", {"-t", "-T3", "-M", "1MiB"}},
		{"kiv", {"-lvv"}},
		{"kiv", {"-lvv", "--robot"}},
		{"kivunpack", {}},
		{"oldunpack", {}},
		{"peekhdr", {}},
	};

	std::mt19937 rng(20261220);
	for (const Source &src : sources) {
		for (int round = 0; round < 12; ++round) {
			const std::string bad = mutate(src.good, rng);
			file("in", bad);
			for (const Reader &rd : readers) {
				proc::Options o = options(rd.args);
				o.argv[0] = testenv::program(rd.program);
				o.argv0 = rd.program;
				o.argv.push_back("in");
				const proc::Result r = proc::run(o);
				SCOPED_TRACE(src.name + " round " + std::to_string(round) + ": " +
					     rd.program);
				EXPECT_EQ(r.signal, 0) << r.err;
				EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
					<< r.status << "\n"
					<< r.err;
				EXPECT_FALSE(kivtest::sanitizer_report(r.err)) << r.err;
				if (r.signal != 0 || kivtest::sanitizer_report(r.err))
					file("crash-" + src.name + "-" + std::to_string(round),
					     bad);
			}
		}
	}
}

} // namespace

// A file whose dictionary cannot be allocated fails alone: the next file, with the
// dictionary size the stream had before, is decoded into a fresh one, not through what
// liblzma could not allocate.
TEST_F(Robustness, AFileWhoseDictionaryCannotBeAllocatedLeavesTheNextOneSound)
{
	const std::string text = testenv::text_data(3000);
	const std::string sound = fixture::lzma_alone(text, 32u << 20, true);
	std::string huge = sound;
	huge.replace(1, 4, "\xFF\xFF\xFF\xFF");
	file("sound.lzma", sound);
	file("huge.lzma", huge);

	proc::Options o = options({"-dc", "sound.lzma", "huge.lzma", "sound.lzma"});
	kivtest::cap_allocations(o);
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal << " " << r.err;
	EXPECT_NE(r.err.find("huge.lzma: Cannot allocate memory\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, text + text);
}
