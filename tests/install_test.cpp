// make install into a temporary DESTDIR: what it writes, the installed programs and their
// names, the manual pages, the German catalogue and the bash completion; then make
// uninstall, which must remove exactly that.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "testenv.h"

namespace
{

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// Everything below dir but directories, relative to it, sorted.
std::vector<std::string> files_below(const std::string &dir)
{
	std::vector<std::string> out;
	if (!fs::exists(dir))
		return out;
	for (const auto &e : fs::recursive_directory_iterator(dir))
		if (!e.is_directory() || e.is_symlink())
			out.push_back(e.path().lexically_relative(dir).string());
	std::sort(out.begin(), out.end());
	return out;
}

// Display columns of UTF-8 text in which every character takes one.
size_t columns(std::string_view s)
{
	return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
		return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
	}));
}

struct word {
	size_t start, end; // display columns
	std::string text;
};

std::vector<word> words_of(const std::string &line)
{
	std::vector<word> out;
	size_t i = 0;
	while (i < line.size()) {
		if (line[i] == ' ') {
			++i;
			continue;
		}
		const size_t j = std::min(line.find(' ', i), line.size());
		const size_t start = columns(std::string_view(line).substr(0, i));
		out.push_back({start, start + columns(std::string_view(line).substr(i, j - i)),
			       line.substr(i, j - i)});
		i = j;
	}
	return out;
}

// A translated table heading stands over the same columns as the original: each of its
// words begins where the original's begins (left-aligned columns) or ends where it ends
// (right-aligned ones).
void expect_heading_aligned(const std::string &original, const std::string &translated)
{
	SCOPED_TRACE("\n" + original + "\n" + translated);
	const std::vector<word> en = words_of(original);
	const std::vector<word> de = words_of(translated);
	ASSERT_EQ(en.size(), de.size());
	for (size_t i = 0; i < en.size(); ++i)
		EXPECT_TRUE(de[i].start == en[i].start || de[i].end == en[i].end)
			<< de[i].text << " is not over " << en[i].text;
}

// The column where the value of a "label: value" line begins.
size_t value_column(const std::string &line)
{
	size_t colon = line.rfind(": ");
	if (colon == std::string::npos)
		return 0;
	const size_t value = line.find_first_not_of(' ', colon + 1);
	return columns(std::string_view(line).substr(0, value));
}

class Install : public testenv::TempDirTest
{
      protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		fs::create_directories(destdir());
	}

	std::string destdir() const { return path("stage"); }
	// Where the files land: DESTDIR, then the configured prefix.
	std::string root() const { return destdir() + KIV_INSTALL_PREFIX; }
	std::string installed(const std::string &relative) const { return root() + "/" + relative; }

	proc::Result install() const
	{
		proc::Options o;
		o.argv = {KIV_CMAKE, "--install", KIV_BUILD_DIR};
		o.env = {{"DESTDIR", destdir()}};
		return proc::run(o);
	}

	// Removes what install() wrote, or with prefix what an install under that prefix
	// would have.
	proc::Result uninstall(const std::string &prefix = "") const
	{
		proc::Options o;
		o.argv = {KIV_CMAKE};
		if (!prefix.empty())
			o.argv.push_back("-DCMAKE_INSTALL_PREFIX=" + prefix);
		o.argv.push_back("-P");
		o.argv.push_back(std::string(KIV_BUILD_DIR) + "/uninstall.cmake");
		o.env = {{"DESTDIR", destdir()}};
		return proc::run(o);
	}

	// Compiles the de_DE.UTF-8 locale into the scratch directory (LOCPATH) and returns
	// true; false, with the reason in why, where that cannot be done.
	bool make_german_locale(std::string *why)
	{
		fs::create_directory(path("locales"));
		const proc::Result made = proc::run({testenv::tool("localedef"), "-i", "de_DE",
						     "-f", "UTF-8", path("locales/de_DE.UTF-8")});
		*why = made.err;
		return testenv::exists(path("locales/de_DE.UTF-8"));
	}

	// Options for running program (a path) in German, in the scratch directory.
	proc::Options german(const std::string &program, std::vector<std::string> args) const
	{
		proc::Options o;
		o.argv = {program};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		o.argv0 = fs::path(program).filename().string();
		o.env = {{"LANGUAGE", "de"},
			 {"LC_ALL", "de_DE.UTF-8"},
			 {"LOCPATH", path("locales")}};
		o.unset_env = {"KIV_OPT", "KIV_DEFAULTS", "KIV_LOCALEDIR", "POSIXLY_CORRECT"};
		o.cwd = dir();
		return o;
	}

	void install_or_fail()
	{
		const proc::Result r = install();
		ASSERT_TRUE(r.exited(0)) << r.out << r.err;
	}

	// What the build says make install writes, relative to the prefix.
	static std::vector<std::string> expected_files()
	{
		std::vector<std::string> files = lines(
			testenv::read_file(std::string(KIV_BUILD_DIR) + "/install_files.txt"));
		std::erase(files, "");
		std::sort(files.begin(), files.end());
		return files;
	}

	static bool expected(const std::string &relative)
	{
		const std::vector<std::string> files = expected_files();
		return std::find(files.begin(), files.end(), relative) != files.end();
	}

	// Runs an installed program by its installed name.
	proc::Result run(const std::string &name, std::vector<std::string> args,
			 std::optional<std::string> in = std::nullopt) const
	{
		proc::Options o;
		o.argv = {installed("bin/" + name)};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		o.argv0 = name;
		o.env = {{"LC_ALL", "C"}};
		o.unset_env = {"KIV_OPT", "KIV_DEFAULTS", "LANGUAGE"};
		o.cwd = dir();
		o.stdin_data = std::move(in);
		return proc::run(o);
	}
};

TEST_F(Install, UninstallRemovesExactlyWhatInstallWrote)
{
	install_or_fail();
	EXPECT_EQ(files_below(root()), expected_files());
	EXPECT_EQ(files_below(destdir()).size(), expected_files().size()) << "outside the prefix";

	// Every page of the tree, every program, each at its place with its mode.
	for (const std::string &page : testenv::manual_pages()) {
		const std::string name = fs::path(page).filename().string();
		EXPECT_TRUE(expected("share/man/man" + name.substr(name.size() - 1) + "/" + name))
			<< page << " is not installed";
	}
	for (const char *program : {"kiv", "peekhdr", "kivunpack", "oldunpack"}) {
		const struct stat st = testenv::stat_of(installed(std::string("bin/") + program));
		EXPECT_TRUE(S_ISREG(st.st_mode)) << program;
		EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
	}
	EXPECT_EQ(testenv::stat_of(installed("share/man/man1/kiv.1")).st_mode & 07777, 0644u);
	EXPECT_TRUE(expected("share/locale/de/LC_MESSAGES/kiv.mo"));
	EXPECT_TRUE(expected("share/doc/kiv/LICENSE"));
	EXPECT_TRUE(expected("share/doc/kiv/README.md"));

	// Links are relative, so that the tree works wherever it is put.
	for (const std::string &file : expected_files()) {
		if (!fs::is_symlink(installed(file)))
			continue;
		SCOPED_TRACE(file);
		const fs::path target = fs::read_symlink(installed(file));
		EXPECT_TRUE(target.is_relative()) << target;
		EXPECT_TRUE(fs::is_regular_file(installed(file))) << "dangles";
	}

	// Under another prefix there is nothing to remove: said once, and a failure.
	proc::Result r = uninstall(KIV_INSTALL_PREFIX "/elsewhere");
	EXPECT_FALSE(r.exited(0));
	EXPECT_EQ(r.out.find("Removing"), std::string::npos) << r.out;
	const std::string said = r.out + r.err;
	EXPECT_NE(said.find("Not installed"), std::string::npos) << said;
	EXPECT_EQ(said.find("Not installed"), said.rfind("Not installed")) << said;
	EXPECT_EQ(files_below(root()), expected_files());

	r = uninstall();
	ASSERT_TRUE(r.exited(0)) << r.out << r.err;
	EXPECT_EQ(files_below(destdir()), std::vector<std::string>{});
	EXPECT_TRUE(fs::is_empty(destdir())) << "directories left behind";
	r = uninstall();
	EXPECT_FALSE(r.exited(0)) << "nothing was installed";

	// What was there before stays, directories included; the rest goes again.
	fs::create_directories(installed("bin"));
	testenv::write_file(installed("bin/theirs"), "not ours\n");
	fs::create_directories(installed("share/man/man1"));
	install_or_fail();
	r = uninstall();
	ASSERT_TRUE(r.exited(0)) << r.out << r.err;
	EXPECT_EQ(files_below(destdir()),
		  std::vector<std::string>{fs::path(KIV_INSTALL_PREFIX).relative_path().string() +
					   "/bin/theirs"});
	EXPECT_TRUE(fs::is_directory(installed("share/man/man1")));
	EXPECT_FALSE(fs::exists(installed("share/locale")));
	EXPECT_EQ(testenv::read_file(installed("bin/theirs")), "not ours\n");
}

// Each make command installs, and uninstalls, under the PREFIX given to it, or the default:
// never under one an earlier command gave, which the build tree has kept.
TEST_F(Install, MakeTakesThePrefixOfEachCommand)
{
	const std::string make = testenv::tool("make");
	if (make.empty())
		GTEST_SKIP() << "make is not installed (tools/deps.sh installs it)";
	// What make would run: the build tree is that of these tests, configured with a
	// prefix of its own.
	const auto commands = [&](const std::vector<std::string> &args) {
		proc::Options o;
		o.argv = {make, "-n", "-C", KIV_SOURCE_DIR, "BUILD=" KIV_BUILD_DIR};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		o.unset_env = {"PREFIX", "DESTDIR", "MAKEFLAGS", "MAKELEVEL", "CMAKE_FLAGS"};
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		return r.out;
	};
	struct Case {
		std::vector<std::string> args;
		std::string prefix;            // the only one the commands may pass
		std::vector<std::string> runs; // in this order
	};
	const std::string uninstall = " -P " KIV_BUILD_DIR "/uninstall.cmake";
	for (const Case &c : std::vector<Case>{
		     {{"install", "PREFIX=/usr", "DESTDIR=/d"},
		      "/usr",
		      {"-DCMAKE_INSTALL_PREFIX=/usr ", "DESTDIR=\"/d\" cmake --install"}},
		     {{"install", "DESTDIR=/e"},
		      "/usr/local",
		      {"-DCMAKE_INSTALL_PREFIX=/usr/local ", "DESTDIR=\"/e\" cmake --install"}},
		     {{"uninstall", "DESTDIR=/d"},
		      "/usr/local",
		      {"DESTDIR=\"/d\" cmake -DCMAKE_INSTALL_PREFIX=/usr/local" + uninstall}},
		     {{"uninstall", "PREFIX=/usr"},
		      "/usr",
		      {"DESTDIR=\"\" cmake -DCMAKE_INSTALL_PREFIX=/usr" + uninstall}},
	     }) {
		SCOPED_TRACE(c.args.front() + " " + c.args.back());
		const std::string out = commands(c.args);
		size_t at = 0;
		for (const std::string &run : c.runs) {
			at = out.find(run, at);
			EXPECT_NE(at, std::string::npos) << run << " is not in:\n" << out;
		}
		// No other prefix, the build tree's own (whatever it is: /usr and /usr/local
		// too) included.
		static const std::regex given(R"(-DCMAKE_INSTALL_PREFIX=(\S*))");
		for (auto it = std::sregex_iterator(out.begin(), out.end(), given);
		     it != std::sregex_iterator(); ++it)
			EXPECT_EQ((*it)[1].str(), c.prefix) << out;
	}
}

TEST_F(Install, ProgramsRunUnderEveryName)
{
	install_or_fail();
	proc::Result r = run("kiv", {"--version"});
	EXPECT_TRUE(r.exited(0));
	EXPECT_EQ(lines(r.out).at(0), "kiv (KIV Utils) 5.0.4");

	const std::string data = testenv::text_data(20000);
	testenv::write_file(path("notes"), data);
	r = run("kiv", {"notes"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	ASSERT_FALSE(testenv::exists(path("notes")));

	r = run("kivcat", {"notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	r = run("kivunpack", {"notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	r = run("unkiv", {"notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(testenv::read_file(path("notes")), data);
	EXPECT_FALSE(testenv::exists(path("notes.kiv")));

	testenv::write_file(path("old.lzma"), fixture::lzma_alone(data));
	r = run("oldunpack", {"old.lzma"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	r = run("peekhdr", {"old.lzma"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("Dictionary size:               1 MB (2^20 bytes)"), std::string::npos)
		<< r.out;

	// The names of the .lzma format, where the build installs them.
	if (expected("bin/lzcat")) {
		r = run("lzcat", {"old.lzma"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.out, data);
	}
}

// The build tree runs as an installed tree does: every name of bin/ is at its top, and
// kiv's other names do what they do when installed.
TEST_F(Install, EveryInstalledNameRunsFromTheBuildTree)
{
	size_t names = 0;
	for (const std::string &file : expected_files()) {
		if (!file.starts_with("bin/"))
			continue;
		const std::string name = file.substr(4);
		SCOPED_TRACE(name);
		++names;
		proc::Options o;
		o.argv = {testenv::program(name), "--version"};
		o.argv0 = name;
		o.env = {{"LC_ALL", "C"}};
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_NE(lines(r.out).at(0).find(" (KIV Utils) 5.0.4"), std::string::npos)
			<< r.out;
	}
	EXPECT_GE(names, 13u);

	const std::string data = testenv::text_data(3000);
	testenv::write_file(path("notes.kiv"), fixture::kiv(data));
	const auto build = [&](const std::string &name, std::vector<std::string> args) {
		proc::Options o;
		o.argv = {testenv::program(name)};
		o.argv.insert(o.argv.end(), args.begin(), args.end());
		o.env = {{"LC_ALL", "C"}};
		o.unset_env = {"KIV_OPT", "KIV_DEFAULTS"};
		o.cwd = dir();
		return proc::run(o);
	};
	proc::Result r = build("kivcat", {"notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	r = build("kivegrep", {"-c", "a|e", "notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	r = build("unkiv", {"notes.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(testenv::read_file(path("notes")), data);
}

// kiv's page names in its NAME line, which whatis and apropos read, kiv and the other
// names the build installs for it: not those of the .lzma format unless it installs them.
TEST_F(Install, KivsPageNamesTheInstalledNames)
{
	install_or_fail();
	std::set<std::string> installed_names = {"kiv"};
	for (const std::string &file : expected_files())
		if (file.starts_with("bin/") && fs::is_symlink(installed(file)) &&
		    fs::read_symlink(installed(file)) == "kiv")
			installed_names.insert(file.substr(4));

	const std::string page = testenv::read_file(installed("share/man/man1/kiv.1"));
	const size_t at = page.find("\n.SH NAME\n");
	ASSERT_NE(at, std::string::npos);
	const std::string line = page.substr(at + 10, page.find(" \\-", at) - at - 10);
	std::set<std::string> named;
	std::istringstream words(line);
	for (std::string word; std::getline(words, word, ',');)
		named.insert(word.substr(word.find_first_not_of(' ')));
	EXPECT_EQ(named, installed_names) << line;
	EXPECT_EQ(installed_names.count("lzma"), expected("bin/lzma") ? 1u : 0u);
}

TEST_F(Install, PagesRenderUnderEveryName)
{
	const std::string man = testenv::tool("man");
	if (man.empty())
		GTEST_SKIP() << "man is not installed (tools/deps.sh installs man-db)";
	install_or_fail();

	for (const std::string &file : expected_files()) {
		if (!file.starts_with("share/man/"))
			continue;
		SCOPED_TRACE(file);
		proc::Options o;
		o.argv = {man, "--warnings", "-l", installed(file)};
		o.clean_env = true;
		o.env = {{"MANWIDTH", "80"}};
		const proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(0));
		EXPECT_EQ(r.err, "");
		EXPECT_NE(r.out.find("NAME"), std::string::npos);
		EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos);
		// A name's page is its program's: unkiv.1 shows kiv(1), oldunpack.1 kivunpack(1).
		const std::string name = fs::path(file).stem().string();
		const std::string target = fs::path(fs::canonical(installed(file))).stem().string();
		std::string title = target;
		std::transform(title.begin(), title.end(), title.begin(), ::toupper);
		EXPECT_TRUE(r.out.starts_with(title + "(1)")) << r.out.substr(0, 80);
		EXPECT_NE(r.out.find(name), std::string::npos);
	}
}

// The installed kiv in German: its own texts and the C library's in one language, help
// lines that fit, tables whose headings stand over their columns, and --robot output
// that is the same in every language.
TEST_F(Install, SpeaksGermanButNotToScripts)
{
	// The programs look for their catalogues under the configured prefix. make check
	// puts that prefix inside the build tree, where it can point into the DESTDIR.
	const std::string prefix = KIV_INSTALL_PREFIX;
	if (!prefix.starts_with(std::string(KIV_BUILD_DIR) + "/"))
		GTEST_SKIP()
			<< "the catalogues are looked for under " << prefix
			<< ", outside the build tree; make check configures a prefix inside it";
	if (fs::exists(fs::symlink_status(prefix)) && !fs::is_symlink(fs::symlink_status(prefix)))
		GTEST_SKIP() << prefix << " holds a real installation";

	std::string why;
	if (!make_german_locale(&why))
		GTEST_SKIP() << "cannot compile the de_DE.UTF-8 locale: " << why;

	install_or_fail();
	fs::remove(prefix);
	fs::create_directory_symlink(root(), prefix);
	struct unlink_prefix {
		std::string path;
		~unlink_prefix() { fs::remove(path); }
	} guard{prefix};

	auto german = [&](const std::string &name, std::vector<std::string> args) {
		return proc::run(this->german(installed("bin/" + name), std::move(args)));
	};

	testenv::write_file(path("a.kiv"), fixture::kiv(testenv::text_data(30000)));
	testenv::write_file(path("b.kiv"), fixture::kiv_blocks({testenv::text_data(5000), "x"},
							       LZMA_CHECK_SHA256));
	testenv::write_file(path("cut.kiv"), fixture::truncated(fixture::kiv("abc"), 30));

	// Messages, with the library's words beside ours.
	proc::Result r = german("kiv", {"a.kiv"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kiv: a.kiv: Die Datei hat bereits die Endung ».kiv«, sie wird "
			 "übersprungen\n");
	r = german("kiv", {"-t", "cut.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: cut.kiv: Unerwartetes Ende der Eingabe\n");
	r = german("kiv", {"--lzma2=dict=1"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: Der Wert der Option »dict« muss im Bereich [4096, 1610612736] "
			 "liegen\n");
	r = german("peekhdr", {"cut.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "peekhdr: cut.kiv: Keine .lzma-Datei\n");
	// The scripts' own messages beside kiv's.
	r = german("kivdiff", {"a.kiv", "cut.kiv", "third"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kivdiff: zusätzlicher Operand »third«\n"
			 "»kivdiff --help« zeigt weitere Informationen an.\n");
	fs::create_directory(path("sub"));
	r = german("kivgrep", {"-c", "x", "a.kiv", "sub"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.out, "a.kiv:0\n");
	EXPECT_EQ(r.err, "kivgrep: sub: Ist ein Verzeichnis\n");

	// Help texts: German, and no line wider than a terminal.
	struct Help {
		std::string name, option, usage;
	};
	for (const Help &h :
	     {Help{"kiv", "--help", "kiv [OPTION]... [DATEI]..."},
	      Help{"kiv", "--long-help", "kiv [OPTION]... [DATEI]..."},
	      Help{"kivgrep", "--help", "kivgrep [OPTION]... [-e] MUSTER [DATEI]..."},
	      Help{"kivfgrep", "--help", "kivfgrep [OPTION]... [-e] MUSTER [DATEI]..."},
	      Help{"kivdiff", "--help", "kivdiff [DIFF_OPTION]... DATEI1 [DATEI2]"},
	      Help{"kivcmp", "--help",
		   "kivcmp [CMP_OPTION]... DATEI1 [DATEI2 [SPRUNG1 [SPRUNG2]]]"},
	      Help{"kivless", "--help", "kivless [LESS_OPTION]... [DATEI]..."},
	      Help{"kivmore", "--help", "kivmore [MORE_OPTION]... [DATEI]..."}}) {
		SCOPED_TRACE(h.name + " " + h.option);
		r = german(h.name, {h.option});
		ASSERT_TRUE(r.exited(0)) << r.err;
		EXPECT_TRUE(r.out.starts_with("Aufruf: " + h.usage + "\n")) << r.out;
		for (const std::string &line : lines(r.out))
			EXPECT_LE(columns(line), 80u) << line;
	}

	// Tables: the German headings over the columns of the English ones.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"-l", "a.kiv", "b.kiv"}, {"-lv", "b.kiv"}, {"-lvv", "b.kiv", "a.kiv"}}) {
		SCOPED_TRACE(args.front());
		proc::Result en = run("kiv", args);
		r = german("kiv", args);
		ASSERT_TRUE(en.exited(0) && r.exited(0)) << r.err;
		const std::vector<std::string> en_lines = lines(en.out);
		const std::vector<std::string> de_lines = lines(r.out);
		ASSERT_EQ(en_lines.size(), de_lines.size()) << r.out;
		size_t headings = 0;
		std::set<size_t> value_columns;
		for (size_t i = 0; i < en_lines.size(); ++i) {
			const std::string &line = en_lines[i];
			if (line.starts_with("Strms") || line.starts_with("    Stream")) {
				expect_heading_aligned(line, de_lines[i]);
				++headings;
			} else if (line.starts_with("  ") &&
				   line.find(":  ") != std::string::npos) {
				value_columns.insert(value_column(de_lines[i]));
			}
		}
		EXPECT_GE(headings, 1u) << en.out;
		EXPECT_LE(value_columns.size(), 1u) << "summary values not in one column:\n"
						    << r.out;
	}
	r = german("kiv", {"--memlimit-compress=10MiB", "--info-memory"});
	ASSERT_TRUE(r.exited(0)) << r.err;
	std::set<size_t> value_columns;
	for (const std::string &line : lines(r.out))
		value_columns.insert(value_column(line));
	EXPECT_EQ(value_columns.size(), 1u) << r.out;
	EXPECT_NE(r.out.find("10 MiB (10.485.760 B)"), std::string::npos) << r.out;

	// What scripts read: byte for byte as in the C locale.
	for (const std::vector<std::string> &args :
	     std::vector<std::vector<std::string>>{{"--robot", "-lvv", "a.kiv", "b.kiv"},
						   {"--robot", "--info-memory"},
						   {"--robot", "--version"}}) {
		SCOPED_TRACE(args[1]);
		const proc::Result en = run("kiv", args);
		r = german("kiv", args);
		EXPECT_TRUE(en.exited(0) && r.exited(0)) << r.err;
		EXPECT_EQ(r.out, en.out);
	}
}

// A tree installed under a DESTDIR finds no catalogue where it looks by default: the
// programs and scripts take KIV_LOCALEDIR instead, and so does the build tree.
TEST_F(Install, KivLocaledirNamesTheCatalogues)
{
	std::string why;
	if (!make_german_locale(&why))
		GTEST_SKIP() << "cannot compile the de_DE.UTF-8 locale: " << why;
	install_or_fail();
	testenv::write_file(path("cut.kiv"), fixture::truncated(fixture::kiv("abc"), 30));
	fs::create_directory(path("sub"));

	struct Case {
		std::string program;
		std::vector<std::string> args;
		int status;
		std::string english, german;
	};
	const std::vector<Case> cases = {
		{installed("bin/kiv"),
		 {"-t", "cut.kiv"},
		 1,
		 "kiv: cut.kiv: Unexpected end of input\n",
		 "kiv: cut.kiv: Unerwartetes Ende der Eingabe\n"},
		{installed("bin/peekhdr"),
		 {"cut.kiv"},
		 1,
		 "peekhdr: cut.kiv: Not a .lzma file\n",
		 "peekhdr: cut.kiv: Keine .lzma-Datei\n"},
		{installed("bin/kivgrep"),
		 {"x", "sub"},
		 2,
		 "kivgrep: sub: Is a directory\n",
		 "kivgrep: sub: Ist ein Verzeichnis\n"},
		{installed("bin/kivless"),
		 {"sub"},
		 1,
		 "kivless: sub: Is a directory\n",
		 "kivless: sub: Ist ein Verzeichnis\n"},
		{testenv::program("kivdiff"),
		 {"a", "b", "c"},
		 2,
		 "kivdiff: extra operand 'c'\nTry 'kivdiff --help' for more information.\n",
		 "kivdiff: zusätzlicher Operand »c«\n»kivdiff --help« zeigt weitere Informationen "
		 "an.\n"},
	};
	// Where the programs look by default there is nothing, unless something was
	// installed there for real.
	const bool default_empty = !fs::exists(KIV_INSTALL_PREFIX);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.program);
		const bool built = c.program.starts_with(std::string(KIV_BUILD_DIR) + "/");
		const std::string catalogues =
			built ? std::string(KIV_BUILD_DIR) + "/po" : installed("share/locale");
		proc::Options o = german(c.program, c.args);
		o.env["KIV_LOCALEDIR"] = catalogues;
		proc::Result r = proc::run(o);
		EXPECT_TRUE(r.exited(c.status)) << r.status;
		EXPECT_EQ(r.err, c.german);
		if (!default_empty)
			continue;
		const char *const values[] = {"", nullptr}; // set but empty, unset
		for (const char *value : values) {
			o = german(c.program, c.args);
			if (value != nullptr)
				o.env["KIV_LOCALEDIR"] = value;
			r = proc::run(o);
			EXPECT_TRUE(r.exited(c.status)) << r.status;
			EXPECT_EQ(r.err, c.english)
				<< (value != nullptr ? "set but empty" : "unset");
		}
	}
}

// Bash completion as bash-completion loads it, by the name of the command.
TEST_F(Install, CompletionOffersWhatTheProgramsTake)
{
	const std::string bash = testenv::tool("bash");
	const std::string library = "/usr/share/bash-completion/bash_completion";
	if (bash.empty() || !fs::exists(library))
		GTEST_SKIP() << "bash-completion is not installed (tools/deps.sh installs it)";
	install_or_fail();

	fs::create_directories(path("work/sub"));
	fs::create_directories(path("work/dir.kiv"));
	for (const char *name : {"a.kiv", "b.tkiv", "c.lzma", "d.tlz", "e.txt", "f.z"})
		testenv::write_file(path(std::string("work/") + name), "");

	// -T offers 0 (a thread per core) to the number of cores.
	std::vector<std::string> counts;
	for (long n = 0; n <= sysconf(_SC_NPROCESSORS_ONLN); ++n)
		counts.push_back(std::to_string(n));
	std::sort(counts.begin(), counts.end());
	std::string threads;
	for (const std::string &n : counts)
		threads += n + "\n";

	struct Case {
		std::string line;
		std::string replies; // sorted, one per line
		bool nospace = false;
	};
	const std::string compressed = "a.kiv\nb.tkiv\nc.lzma\nd.tlz\ndir.kiv\nsub\n";
	const std::string everything = "a.kiv\nb.tkiv\nc.lzma\nd.tlz\ndir.kiv\ne.txt\nf.z\nsub\n";
	const std::string lzma = "c.lzma\nd.tlz\ndir.kiv\nsub\n";
	const std::string kiv = "a.kiv\nb.tkiv\ndir.kiv\nsub\n";
	// What compressing takes: not what already has a suffix of the format.
	const std::string to_kiv = "c.lzma\nd.tlz\ndir.kiv\ne.txt\nf.z\nsub\n";
	const std::string to_lzma = "a.kiv\nb.tkiv\ndir.kiv\ne.txt\nf.z\nsub\n";
	const std::vector<Case> cases = {
		{"kiv --form", "--format=\n", true},
		{"kiv --format=", "alone\nauto\nkiv\nlzma\nraw\n"},
		{"kiv -F l", "lzma\n"},
		{"kiv --check=c", "crc32\ncrc64\n"},
		{"kiv -kC ", "crc32\ncrc64\nnone\nsha256\n"},
		{"kiv --lzma2=", "depth=\ndict=\nlc=\nlp=\nmf=\nmode=\nnice=\npb=\npreset=\n",
		 true},
		{"kiv --lzma1=dict=8MiB,m", "8MiB,mf=\n8MiB,mode=\n", true},
		{"kiv --lzma2=mf=b", "bt2\nbt3\nbt4\n"},
		{"kiv --lzma2=mode=", "fast\nnormal\n"},
		{"kiv --x86=", "start=\n", true},
		{"kiv --delta=", "dist=\n", true},
		{"kiv --delta=dist=", ""},
		{"kiv --files=s", "sub\n"},
		{"kiv --output-dir=", "dir.kiv\nsub\n"},
		{"kiv -k --output-dir ", "dir.kiv\nsub\n"},
		{"kiv -r ", to_kiv},
		{"kiv --recursive -d ", compressed},
		{"kiv -M ", ""},
		{"kiv --suffix ", ""},
		{"kiv -T ", threads},
		{"kiv -kT ", threads},
		{"kiv --threads=", threads},
		{"kiv --block-size=", ""},
		{"kiv --rsy", "--rsyncable\n"},
		{"kiv --rsyncable -F ", "auto\nkiv\n"},
		{"kiv --rsyncable -k --format=", "auto\nkiv\n"},
		{"kiv --rsyncable -d -F ", "alone\nauto\nkiv\nlzma\nraw\n"},
		{"kiv --rsyncable ", to_kiv},
		{"kiv ", to_kiv},
		{"kiv -dk -z ", to_kiv},
		{"kiv -F lzma ", to_lzma},
		{"kiv --suffix=.z ", "c.lzma\nd.tlz\ndir.kiv\ne.txt\nsub\n"},
		{"kiv -F raw ", everything},
		{"kiv -c ", everything},
		{"kiv -kc -9 ", everything},
		{"kiv -d ", compressed},
		{"kiv -t --keep ", compressed},
		{"kiv -d --salvage ", compressed},
		{"kiv --sal", "--salvage\n"},
		{"kiv -dk -z ", to_kiv},
		{"kiv -l ", kiv},
		{"kiv -dF lzma ", lzma},
		{"kiv --decompress --format=kiv ", kiv},
		{"kiv -d --suffix=.z ", "a.kiv\nb.tkiv\nc.lzma\nd.tlz\ndir.kiv\nf.z\nsub\n"},
		{"kiv -d -- ", compressed},
		// -f: kiv -dcf copies what is not compressed.
		{"kiv -df ", everything},
		{"kiv -dcf ", everything},
		{"kiv -t --force ", everything},
		{"kivcat -f ", everything},
		{"kiv -lf ", kiv},
		{"unkiv ", compressed},
		{"kivcat -q ", compressed},
		{"peekhdr ", lzma},
		{"peekhdr --", "--help\n--version\n"},
		{"kivunpack ", kiv},
		{"kivunpack --to", "--to-stdout\n"},
		{"oldunpack ", lzma},
	};

	// Every option of kiv's table is offered, in its form with "=" if it takes a value.
	std::string all_long;
	{
		std::vector<std::string> offers;
		const std::string text = testenv::read_file(testenv::source("src/kiv/args.cpp"));
		static const std::regex entry(
			R"re(\{"([a-z0-9-]+)", (no|required|optional)_argument)re");
		for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
		     it != std::sregex_iterator(); ++it) {
			const std::string name = "--" + (*it)[1].str();
			if ((*it)[2] != "required")
				offers.push_back(name);
			if ((*it)[2] != "no")
				offers.push_back(name + "=");
		}
		std::sort(offers.begin(), offers.end());
		for (const std::string &o : offers)
			all_long += o + "\n";
	}

	std::string input;
	for (const Case &c : cases)
		input += c.line + "\n";
	input += "kiv --\n";
	// The names of the .lzma format only where they are installed.
	input += "lzma \n";

	// Each name loads the one file through its own link, as bash-completion does.
	std::string script = "source " + library + "\n";
	for (const std::string &file : expected_files())
		if (file.starts_with("share/bash-completion/completions/"))
			script += "source " + installed(file) + "\n";
	script += "source " + testenv::source("tests/complete.bash") + "\n";

	proc::Options o;
	o.argv = {bash, "--norc", "--noprofile", "-c", script};
	o.clean_env = true;
	o.env = {{"HOME", dir()}};
	o.cwd = path("work");
	o.stdin_data = input;
	const proc::Result r = proc::run(o);
	ASSERT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");

	std::vector<std::string> blocks;
	std::string block;
	for (const std::string &line : lines(r.out)) {
		if (line == "--") {
			blocks.push_back(block);
			block.clear();
		} else {
			block += line + "\n";
		}
	}
	ASSERT_EQ(blocks.size(), cases.size() + 2) << r.out;
	for (size_t i = 0; i < cases.size(); ++i)
		EXPECT_EQ(blocks[i], cases[i].replies + (cases[i].nospace ? "nospace\n" : ""))
			<< "completing \"" << cases[i].line << "\"";
	EXPECT_EQ(blocks[cases.size()], all_long);
	EXPECT_EQ(blocks.back(), expected("bin/lzma") ? to_lzma : "no completion for lzma\n");

	// No completion file takes the place of another package's: each is ours, or a
	// name that no other package's completion has.
	const std::string system_dir = "/usr/share/bash-completion/completions/";
	for (const std::string &file : expected_files()) {
		if (!file.starts_with("share/bash-completion/completions/"))
			continue;
		const std::string theirs = system_dir + fs::path(file).filename().string();
		if (fs::exists(theirs)) {
			EXPECT_NE(testenv::read_file(theirs).find("_kiv()"), std::string::npos)
				<< file << " would take the place of " << theirs;
		}
	}
}

// The names the completion registers are those given to its generator: with the names
// of the .lzma format, those too.
TEST_F(Install, CompletionRegistersTheInstalledNames)
{
	for (const std::string names : {"kiv unkiv kivcat", "kiv unkiv kivcat lzma unlzma lzcat"}) {
		SCOPED_TRACE(names);
		const proc::Result r =
			proc::run({KIV_CMAKE, "-DKIV_SOURCE_DIR=" KIV_SOURCE_DIR,
				   "-DTEMPLATE=" + testenv::source("completion/kiv.bash.in"),
				   "-DOUTPUT=" + path("kiv"), "-DKIV_COMPLETE_NAMES=" + names, "-P",
				   testenv::source("cmake/KivCompletion.cmake")});
		ASSERT_TRUE(r.exited(0)) << r.out << r.err;
		const std::string text = testenv::read_file(path("kiv"));
		EXPECT_NE(text.find("\n    complete -F _kiv " + names + "\n"), std::string::npos);
		EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "left unfilled";
	}
}

} // namespace
