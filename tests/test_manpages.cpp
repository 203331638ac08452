// The manual pages: every page in the source tree formats without a warning, and each
// program's page names every long option the program takes, so they cannot drift apart.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config.h"
#include "testenv.h"

namespace
{

// The page as plain text on lines long enough that no option is broken or hyphenated.
std::string render(const std::string &groff, const std::string &page)
{
	const proc::Result r =
		proc::run({groff, "-t", "-man", "-Tascii", "-P-cbou", "-rLL=400n", "-rHY=0", page});
	EXPECT_TRUE(r.exited(0)) << r.err;
	return r.out;
}

std::set<std::string> options_in(const std::string &text)
{
	static const std::regex option(R"(--([A-Za-z0-9][A-Za-z0-9_-]*))");
	std::set<std::string> names;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
	     it != std::sregex_iterator(); ++it)
		names.insert((*it)[1]);
	return names;
}

TEST(ManPages, FormatWithoutWarnings)
{
	const std::string groff = testenv::tool("groff");
	const std::string mandoc = testenv::tool("mandoc");
	if (groff.empty() && mandoc.empty())
		GTEST_SKIP()
			<< "neither groff nor mandoc is installed (tools/deps.sh installs them)";

	const std::vector<std::string> pages = testenv::manual_pages();
	ASSERT_GE(pages.size(), 3u);
	for (const std::string &page : pages) {
		SCOPED_TRACE(page);
		const std::string file = testenv::source(page);
		if (!groff.empty()) {
			const proc::Result r = proc::run({groff, "-ww", "-z", "-t", "-man", file});
			EXPECT_TRUE(r.exited(0));
			EXPECT_EQ(r.out + r.err, "");
		}
		if (!mandoc.empty()) {
			// Style remarks too: the pages are ours to keep clean.
			const proc::Result r = proc::run({mandoc, "-T", "lint", file});
			EXPECT_TRUE(r.exited(0));
			EXPECT_EQ(r.out + r.err, "");
		}
	}
}

// The text of section heading in a rendered page, its lines joined by single spaces.
std::string section(const std::string &text, const std::string &heading)
{
	const size_t start = text.find("\n" + heading + "\n");
	if (start == std::string::npos)
		return "";
	std::istringstream in(text.substr(start + heading.size() + 2));
	std::string out;
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line[0] != ' ')
			break; // the next heading, or the footer
		std::istringstream words(line);
		for (std::string word; words >> word;)
			out += (out.empty() ? "" : " ") + word;
	}
	return out;
}

TEST(ManPages, OneFooterAndEachOtherPageInKivsSeeAlso)
{
	const std::string groff = testenv::tool("groff");
	if (groff.empty())
		GTEST_SKIP() << "groff is not installed (tools/deps.sh installs groff-base)";

	// The footer's middle: product and version on every page.
	static const std::regex th(
		R"re((?:^|\n)\.TH [A-Z]+ [1-9] [0-9-]+ "([^"]*)" "User Commands"\n)re");
	std::set<std::string> pages;
	for (const std::string &page : testenv::manual_pages()) {
		SCOPED_TRACE(page);
		std::ifstream in(testenv::source(page));
		const std::string text((std::istreambuf_iterator<char>(in)), {});
		std::smatch m;
		ASSERT_TRUE(std::regex_search(text, m, th)) << "no .TH line of the usual form";
		EXPECT_EQ(m[1].str(), PACKAGE_NAME " " PACKAGE_VERSION);
		pages.insert(std::filesystem::path(page).stem().string());
	}

	// kiv's page leads to every other program and script, as its SEE ALSO says them,
	// and says once where bugs go, as --help does.
	const std::string kiv = render(groff, testenv::source("src/kiv/kiv.1"));
	const std::string see_also = section(kiv, "SEE ALSO");
	for (const std::string &page : pages) {
		if (page == "kiv")
			continue;
		EXPECT_NE(see_also.find(page + "(1)"), std::string::npos) << page;
	}
	EXPECT_EQ(section(kiv, "REPORTING BUGS"),
		  "Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).");
}

// The README lists the packages that tools/deps.sh installs for building and testing.
TEST(Docs, ReadmeListsThePackagesOfDeps)
{
	std::ifstream deps_in(testenv::source("tools/deps.sh"));
	const std::string deps((std::istreambuf_iterator<char>(deps_in)), {});
	std::ifstream readme_in(testenv::source("README.md"));
	const std::string readme((std::istreambuf_iterator<char>(readme_in)), {});

	const size_t list = readme.find("\n- building and running");
	ASSERT_NE(list, std::string::npos) << "no package list in README.md";
	const std::string listed = readme.substr(list, readme.find("\n\n", list) - list);

	static const std::regex array(R"(packages\+?=\(([^)]*)\))");
	static const std::regex word(R"([a-z0-9][a-z0-9+.-]*)");
	size_t packages = 0;
	for (auto it = std::sregex_iterator(deps.begin(), deps.end(), array);
	     it != std::sregex_iterator(); ++it) {
		// Those of make fuzz are the fuzzing section's.
		const size_t at = static_cast<size_t>(it->position());
		if (deps.rfind("= fuzz", at) != std::string::npos &&
		    deps.rfind("= fuzz", at) > deps.rfind("fi\n", at))
			continue;
		const std::string names = (*it)[1];
		for (auto w = std::sregex_iterator(names.begin(), names.end(), word);
		     w != std::sregex_iterator(); ++w, ++packages) {
			std::string escaped;
			for (const char c : w->str())
				escaped += std::isalnum(static_cast<unsigned char>(c))
						   ? std::string(1, c)
						   : std::string("\\") + c;
			EXPECT_TRUE(std::regex_search(
				listed, std::regex("(^|[ (\n])" + escaped + "($|[ ,;).\n])")))
				<< w->str() << " is not in README.md's list:\n"
				<< listed;
		}
	}
	EXPECT_GE(packages, 10u);
}

TEST(ManPages, NameEveryLongOption)
{
	const std::string groff = testenv::tool("groff");
	if (groff.empty())
		GTEST_SKIP() << "groff is not installed (tools/deps.sh installs groff-base)";

	struct Case {
		std::string page;
		std::string table; // the source with the program's getopt_long table
		std::string program;
		std::string help_option;
	};
	const Case cases[] = {
		{"src/kiv/kiv.1", "src/kiv/args.cpp", "kiv", "--long-help"},
		{"src/peekhdr/peekhdr.1", "src/peekhdr/peekhdr.cpp", "peekhdr", "--help"},
		{"src/kivunpack/kivunpack.1", "src/kivunpack/kivunpack.cpp", "kivunpack", "--help"},
		{"src/kivunpack/kivunpack.1", "src/kivunpack/kivunpack.cpp", "oldunpack", "--help"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.page + " for " + c.program);
		const std::string text = render(groff, testenv::source(c.page));
		const std::set<std::string> documented = options_in(text);

		proc::Options o;
		o.argv = {testenv::program(c.program), c.help_option};
		o.env = {{"LC_ALL", "C"}};
		const proc::Result help = proc::run(o);
		ASSERT_TRUE(help.exited(0)) << help.err;

		std::set<std::string> wanted = options_in(help.out);
		const std::vector<std::string> table = testenv::long_options(c.table);
		ASSERT_FALSE(table.empty());
		wanted.insert(table.begin(), table.end());
		for (const std::string &name : wanted)
			EXPECT_TRUE(documented.count(name))
				<< "--" << name << " is not in " << c.page;
	}
}

} // namespace
