// The Debian package, built from a copy of the source tree as `make deb` builds it (but
// without running the suite a second time inside it): lintian has nothing to say, the
// package installs into a scratch root, its programs run there, it holds what make
// install writes, and it removes cleanly.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "testenv.h"

namespace
{

namespace fs = std::filesystem;

std::set<std::string> lines_of(const std::string &text)
{
	std::set<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			out.insert(line);
	return out;
}

// Every file of the tree below dir that is not a directory, relative to it.
std::set<std::string> files_below(const fs::path &dir)
{
	std::set<std::string> out;
	for (const auto &e : fs::recursive_directory_iterator(dir))
		if (!e.is_directory() || e.is_symlink())
			out.insert(e.path().lexically_relative(dir).string());
	return out;
}

class Package : public testenv::TempDirTest
{
};

TEST_F(Package, BuildsCleanInstallsRunsAndRemoves)
{
	for (const char *tool : {"dpkg-buildpackage", "dh", "lintian", "dpkg-deb", "dpkg"})
		if (testenv::tool(tool).empty())
			GTEST_SKIP() << tool << " is not installed (tools/deps.sh installs it)";

	proc::Options build;
	build.argv = {testenv::source("tools/deb.sh"), path("out")};
	build.env = {{"DEB_BUILD_OPTIONS", "nocheck parallel=4"},
		     {"DEB_BUILD_PROFILES", "nocheck"}};
	build.unset_env = {"MAKEFLAGS", "MAKELEVEL", "MFLAGS", "CMAKE_FLAGS"};
	build.timeout_seconds = 280;
	const proc::Result built = proc::run(build);
	ASSERT_TRUE(built.exited(0)) << built.out << built.err;

	std::string deb;
	for (const auto &e : fs::directory_iterator(path("out")))
		if (e.path().filename().string().starts_with("kiv_") &&
		    e.path().extension() == ".deb")
			deb = e.path().string();
	ASSERT_FALSE(deb.empty()) << built.out;

	// Installed into a root of its own, with a package database of its own; as
	// another user than root, only unpacked.
	const std::string root = path("root");
	const bool as_root = geteuid() == 0;
	if (as_root) {
		for (const char *dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"})
			fs::create_directories(fs::path(root) / dir);
		testenv::write_file(root + "/var/lib/dpkg/status", "");
		// The root holds none of the libraries the package depends on.
		const proc::Result r = proc::run({testenv::tool("dpkg"), "--root=" + root,
						  "--force-depends", "--install", deb});
		ASSERT_TRUE(r.exited(0)) << r.out << r.err;
	} else {
		const proc::Result r = proc::run({testenv::tool("dpkg-deb"), "-x", deb, root});
		ASSERT_TRUE(r.exited(0)) << r.err;
	}

	proc::Options o;
	o.argv = {root + "/usr/bin/kiv", "--version"};
	o.env = {{"LC_ALL", "C"}};
	proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(r.out.starts_with("kiv (KIV Utils) 5.0.4\n")) << r.out;
	o.argv = {root + "/usr/bin/kivcat"};
	o.stdin_data = fixture::kiv("in the package\n");
	r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, "in the package\n");

	// What make install writes under the prefix, as the distribution lays it out: the
	// pages and the README compressed, the licence in the copyright file, and the
	// changelog beside it.
	std::set<std::string> wanted;
	for (std::string file :
	     lines_of(testenv::read_file(std::string(KIV_BUILD_DIR) + "/install_files.txt"))) {
		// The package installs the names of the .lzma format only when its build is
		// configured to, as this one may be.
		if (KIV_INSTALL_LZMA_NAMES &&
		    std::set<std::string>{"lzma", "unlzma", "lzcat"}.count(
			    fs::path(file).stem().string()))
			continue;
		if (file == "share/doc/kiv/LICENSE")
			continue;
		if (file.starts_with("share/man/") || file == "share/doc/kiv/README.md")
			file += ".gz";
		wanted.insert("usr/" + file);
	}
	wanted.insert("usr/share/doc/kiv/copyright");
	wanted.insert("usr/share/doc/kiv/changelog.gz");
	std::set<std::string> got = files_below(root);
	std::erase_if(got, [](const std::string &f) { return f.starts_with("var/lib/dpkg/"); });
	EXPECT_EQ(got, wanted);

	if (as_root) {
		r = proc::run({testenv::tool("dpkg"), "--root=" + root, "--purge", "kiv"});
		EXPECT_TRUE(r.exited(0)) << r.out << r.err;
		got = files_below(root);
		std::erase_if(got,
			      [](const std::string &f) { return f.starts_with("var/lib/dpkg/"); });
		EXPECT_EQ(got, std::set<std::string>{});
		EXPECT_FALSE(fs::exists(root + "/usr")) << "directories left behind";
	}
}

} // namespace
