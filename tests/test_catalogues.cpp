// The message catalogues against the sources: po/kiv.pot holds exactly the texts that the
// sources mark for translation, every catalogue translates all of them, and nothing
// meant for scripts is marked.

#include <fstream>
#include <sstream>

#include "testenv.h"

namespace
{

class Catalogues : public testenv::TempDirTest
{
      protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		for (const char *name : {"xgettext", "msgcmp", "msgfmt"})
			if (testenv::tool(name).empty())
				GTEST_SKIP()
					<< name
					<< " is not installed (tools/deps.sh installs gettext)";

		// What `make po-update` would extract now.
		const proc::Result r = proc::run({KIV_CMAKE, "-DKIV_SOURCE_DIR=" KIV_SOURCE_DIR,
						  "-DOUTPUT=" + fresh(), "-P",
						  testenv::source("cmake/KivPot.cmake")});
		ASSERT_TRUE(r.exited(0)) << r.out << r.err;
	}

	std::string fresh() const { return path("fresh.pot"); }

	// The languages of po/LINGUAS.
	static std::vector<std::string> languages()
	{
		std::istringstream in(testenv::read_file(testenv::source("po/LINGUAS")));
		std::vector<std::string> langs;
		for (std::string line; std::getline(in, line);)
			if (!line.empty() && line[0] != '#')
				langs.push_back(line);
		return langs;
	}

	// msgcmp: every text of ref has an entry in def, translated unless untranslated_ok.
	static proc::Result msgcmp(const std::string &def, const std::string &ref,
				   bool untranslated_ok)
	{
		std::vector<std::string> argv = {testenv::tool("msgcmp")};
		if (untranslated_ok)
			argv.push_back("--use-untranslated");
		argv.push_back(def);
		argv.push_back(ref);
		return proc::run(argv);
	}
};

TEST_F(Catalogues, FollowTheSources)
{
	const std::string pot = testenv::source("po/kiv.pot");
	const char *hint = "run `make po-update` and translate what it reports";

	// The same texts both ways: none missing, none left over.
	proc::Result r = msgcmp(pot, fresh(), true);
	EXPECT_TRUE(r.exited(0)) << "po/kiv.pot lacks texts of the sources; " << hint << "\n"
				 << r.err;
	r = msgcmp(fresh(), pot, true);
	EXPECT_TRUE(r.exited(0)) << "po/kiv.pot has texts the sources no longer have; " << hint
				 << "\n"
				 << r.err;

	const std::vector<std::string> langs = languages();
	ASSERT_FALSE(langs.empty());
	for (const std::string &lang : langs) {
		SCOPED_TRACE(lang);
		const std::string po = testenv::source("po/" + lang + ".po");
		r = msgcmp(po, fresh(), false);
		EXPECT_TRUE(r.exited(0)) << "untranslated or fuzzy texts; " << hint << "\n"
					 << r.err;

		r = proc::run({testenv::tool("msgfmt"), "--check", "--statistics", "-o",
			       "/dev/null", po});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err.find("fuzzy"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("untranslated"), std::string::npos) << r.err;
	}
}

// The --robot records, the --robot forms of --version and --info-memory and the words
// they use are the same in every language: none of them may reach the catalogue.
TEST_F(Catalogues, MarkNoTextForScripts)
{
	const std::string pot = testenv::read_file(fresh());
	EXPECT_EQ(pot.find("\\t"), std::string::npos) << "a tab-separated record is marked";
	for (const char *text : {"KIV_VERSION", "LIBLZMA_VERSION", "msgid \"yes\"", "msgid \"no\"",
				 "msgid \"totals", "msgid \"summary"})
		EXPECT_EQ(pot.find(text), std::string::npos) << text;
}

} // namespace
