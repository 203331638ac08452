// The liblzma the build links: the one the programs and the tests run with, the pinned
// packages' fetch (tools/liblzma.sh) and its checks, and configure's refusal of a system
// liblzma that kiv cannot use.

#include <algorithm>
#include <filesystem>
#include <lzma.h>
#include <string>
#include <vector>

#include "testenv.h"

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view built_with = KIV_LIBLZMA; // "pinned" or "system"

// An archive that refuses every connection at once.
constexpr const char unreachable[] = "http://127.0.0.1:9/debian";

class Liblzma : public testenv::TempDirTest
{
      protected:
	// tools/liblzma.sh with args, never reaching the real archive.
	static proc::Result script(const std::vector<std::string> &args)
	{
		proc::Options o;
		o.argv = {testenv::source("tools/liblzma.sh")};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		o.env = {{"KIV_LIBLZMA_ARCHIVE", unreachable}, {"LC_ALL", "C"}};
		return proc::run(o);
	}

	// The entries of dir, sorted.
	static std::vector<std::string> entries(const std::string &dir)
	{
		std::vector<std::string> names;
		for (const auto &e : fs::directory_iterator(dir))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}
};

// Every program names the library it runs with, and it is the configured one, which the
// tests' in-process references link too (header and code of the same version).
TEST_F(Liblzma, ProgramsRunWithTheConfiguredLibrary)
{
	const std::string line = "liblzma " + std::string(KIV_LIBLZMA_VERSION) + "\n";
	printf("kiv runs with liblzma %s (%s)\n", KIV_LIBLZMA_VERSION, KIV_LIBLZMA);
	EXPECT_EQ(lzma_version_string(), std::string(KIV_LIBLZMA_VERSION));
	EXPECT_EQ(LZMA_VERSION_STRING, std::string(KIV_LIBLZMA_VERSION));
	for (const char *prog : {"kiv", "kivunpack", "oldunpack"}) {
		SCOPED_TRACE(prog);
		const proc::Result r = proc::run({testenv::program(prog), "--version"});
		EXPECT_TRUE(r.exited(0));
		EXPECT_TRUE(r.out.ends_with("\n" + line)) << r.out;
	}
	if (built_with == "pinned") {
		const proc::Result r = script({"version"});
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.out, std::string(KIV_LIBLZMA_VERSION) + "\n");
	}
}

// A package changed by one byte is refused before anything is unpacked, whichever it is;
// intact packages are unpacked without the archive, which a fetch reaches only for
// packages it does not have.
TEST_F(Liblzma, PackagesAreCheckedBeforeTheyAreUnpacked)
{
	if (built_with != "pinned")
		GTEST_SKIP() << "built against the system's liblzma: no pinned packages";
	// The build's own fetch, done: it names the tree, liblzma-VERSION-ARCH.
	const proc::Result built = script({"fetch", KIV_LIBLZMA_CACHE});
	ASSERT_TRUE(built.exited(0)) << built.err;
	const std::string name = fs::path(built.out.substr(0, built.out.size() - 1)).filename();
	const size_t from = std::string_view("liblzma-").size(), arch_at = name.rfind('-');
	const std::string version = name.substr(from, arch_at - from);
	const std::string arch = name.substr(arch_at + 1);
	const std::string debs = std::string(KIV_LIBLZMA_CACHE) + "/debs";
	const std::vector<std::string> packages = {"liblzma-dev_" + version + "_" + arch + ".deb",
						   "liblzma5_" + version + "_" + arch + ".deb"};

	for (const std::string &tampered : packages) {
		SCOPED_TRACE(tampered);
		const std::string cache = path("cache-" + tampered);
		fs::create_directories(cache + "/debs");
		for (const std::string &p : packages)
			fs::copy_file(debs + "/" + p, cache + "/debs/" + p);
		std::string data = testenv::read_file(cache + "/debs/" + tampered);
		data[data.size() / 2] ^= 1;
		testenv::write_file(cache + "/debs/" + tampered, data);

		const proc::Result r = script({"fetch", cache});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find(tampered + " has the SHA-256 "), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("not unpacked"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("-DKIV_LIBLZMA=system"), std::string::npos) << r.err;
		EXPECT_EQ(entries(cache), (std::vector<std::string>{"debs", "lock"}));
	}

	const std::string cache = path("cache");
	fs::create_directories(cache + "/debs");
	for (const std::string &p : packages)
		fs::copy_file(debs + "/" + p, cache + "/debs/" + p);
	for (int run = 0; run < 2; ++run) {
		SCOPED_TRACE(run);
		const proc::Result r = script({"fetch", cache});
		ASSERT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		ASSERT_TRUE(r.out.ends_with("\n"));
		const std::string tree = r.out.substr(0, r.out.size() - 1);
		EXPECT_EQ(fs::path(tree).parent_path(), fs::path(cache));
		EXPECT_TRUE(testenv::exists(tree + "/usr/include/lzma.h"));
		EXPECT_NE(testenv::read_file(tree + "/usr/include/lzma/version.h")
				  .find("#define LZMA_VERSION_MINOR " +
					std::string(KIV_LIBLZMA_VERSION).substr(2, 1)),
			  std::string::npos);
	}
}

// An archive that cannot be reached is an error that names the way out, and nothing is
// left half made.
TEST_F(Liblzma, UnreachableArchiveNamesTheWayOut)
{
	const proc::Result r = script({"fetch", path("cache")});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(std::string("could not fetch liblzma-dev liblzma5 ")),
		  std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find(unreachable), std::string::npos) << r.err;
	EXPECT_TRUE(r.err.ends_with("configure with -DKIV_LIBLZMA=system (make "
				    "CMAKE_FLAGS=-DKIV_LIBLZMA=system).\n"))
		<< r.err;
	EXPECT_TRUE(fs::is_empty(path("cache/debs")));
	for (const std::string &name : entries(path("cache")))
		EXPECT_FALSE(name.starts_with("liblzma-")) << name;
}

// The releases with the backdoor are refused, also behind an epoch or a revision; Debian's
// 5.6.1+really5.4.5 is 5.4.5.
TEST_F(Liblzma, TheBackdooredReleasesAreRefused)
{
	for (const char *version : {"5.6.0-0.1", "5.6.1-1", "1:5.6.1-1", "5.6.1"}) {
		SCOPED_TRACE(version);
		const proc::Result r = script({"hashes", version, "sid"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, "liblzma.sh: liblzma " +
					 std::string(version).substr(version[1] == ':' ? 2 : 0, 5) +
					 " (asked for) is refused: the 5.6.0 and 5.6.1 releases "
					 "carry a backdoor (CVE-2024-3094)\n");
	}
	// Not refused: it goes on to fetch, from the archive that is not there.
	const proc::Result r = script({"hashes", "5.6.1+really5.4.5-1", "sid"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_NE(r.err.find("could not fetch"), std::string::npos) << r.err;
}

// -DKIV_LIBLZMA=system refuses, at configure time, a liblzma older than 5.4 and the
// releases with the backdoor.
TEST_F(Liblzma, ConfigureRefusesSystemLibrariesKivCannotUse)
{
	if (testenv::tool("pkg-config").empty())
		GTEST_SKIP() << "pkg-config is not installed";
	struct Case {
		std::string version, says;
	};
	const std::vector<Case> cases = {
		{"5.2.5", "The system's liblzma is 5.2.5; kiv needs 5.4.0 or later"},
		{"5.6.1", "The system's liblzma is 5.6.1: the 5.6.0 and 5.6.1 releases carry a "
			  "backdoor"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		const std::string pc = path("pc-" + c.version);
		fs::create_directories(pc);
		testenv::write_file(pc + "/liblzma.pc",
				    "Name: liblzma\nDescription: a test's\nVersion: " + c.version +
					    "\nLibs: -llzma\nCflags:\n");
		proc::Options o;
		o.argv = {KIV_CMAKE,
			  "-S",
			  KIV_SOURCE_DIR,
			  "-B",
			  path("build-" + c.version),
			  "-DKIV_LIBLZMA=system",
			  "-DKIV_TESTS=OFF"};
		o.env = {{"PKG_CONFIG_LIBDIR", pc}, {"LC_ALL", "C"}};
		o.unset_env = {"PKG_CONFIG_PATH"};
		const proc::Result r = proc::run(o);
		EXPECT_FALSE(r.exited(0));
		// CMake breaks and indents its messages as it likes.
		std::string err;
		for (const char ch : r.err)
			if (!isspace(static_cast<unsigned char>(ch)))
				err += ch;
			else if (!err.ends_with(' '))
				err += ' ';
		EXPECT_NE(err.find(c.says), std::string::npos) << r.err;
	}
}

} // namespace
