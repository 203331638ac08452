// kiv -r: walks of directory trees in every mode, what a walk skips and says, loops and
// unreadable directories; --output-dir with and without -r; a signal during a walk.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

namespace fs = std::filesystem;

// An ordinary user: root passes every permission check.
constexpr uid_t nobody = 65534;

// Exits 125 if the child cannot become nobody.
void become_nobody()
{
	if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
		_exit(125);
}

// What a tree holds, by path relative to the scratch directory: "dir", "fifo",
// "link:TARGET", "data:CONTENTS", and "kiv:CONTENTS" for a file whose name ends in .kiv
// (what it decodes to).
using tree = std::map<std::string, std::string>;

class Recursive : public kivtest::KivTest
{
      protected:
	tree snapshot(const std::string &top) const
	{
		tree t;
		for (auto it = fs::recursive_directory_iterator(path(top));
		     it != fs::recursive_directory_iterator(); ++it) {
			const fs::path &p = it->path();
			const std::string rel = p.lexically_relative(dir()).string();
			const fs::file_status st = it->symlink_status();
			if (fs::is_symlink(st))
				t[rel] = "link:" + fs::read_symlink(p).string();
			else if (fs::is_directory(st))
				t[rel] = "dir";
			else if (fs::is_fifo(st))
				t[rel] = "fifo";
			else if (rel.ends_with(".kiv"))
				t[rel] = "kiv:" + fixture::decode(testenv::read_file(p));
			else
				t[rel] = "data:" + testenv::read_file(p);
		}
		return t;
	}

	// Makes the tree of t: directories (also those its paths need), FIFOs, links and
	// files.
	void make(const tree &t)
	{
		for (const auto &[rel, what] : t) {
			const std::string p = path(rel);
			fs::create_directories(fs::path(p).parent_path());
			if (what == "dir")
				fs::create_directories(p);
			else if (what == "fifo")
				ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << rel;
			else if (what.starts_with("link:"))
				ASSERT_EQ(symlink(what.substr(5).c_str(), p.c_str()), 0) << rel;
			else if (what.starts_with("kiv:"))
				file(rel, fixture::kiv(what.substr(4)));
			else
				file(rel, what.substr(5));
		}
	}

	// The tree most tests walk: odd names, a nested directory, links to a file and to a
	// directory, a FIFO, an empty directory and a file that is compressed already.
	static tree odd_tree()
	{
		return {
			{"t/-dash", "data:dash\n"},
			{"t/B", "data:upper case sorts first\n"},
			{"t/a.txt", "data:" + testenv::text_data(3000)},
			{"t/b c", "data:space\n"},
			{"t/done.kiv", "kiv:compressed already\n"},
			{"t/empty", "dir"},
			{"t/fifo", "fifo"},
			{"t/link-dir", "link:sub"},
			{"t/link-file", "link:a.txt"},
			{"t/new\nline", "data:newline\n"},
			{"t/sub", "dir"},
			{"t/sub/deeper", "dir"},
			{"t/sub/deeper/y", "data:y\n"},
			{"t/sub/x", "data:x\n"},
			{"t/sub.txt", "data:after the directory\n"},
			{"t/zz", "data:last\n"},
		};
	}

	// t with every regular file compressed (those with a suffix left alone).
	static tree compressed(const tree &t)
	{
		tree c;
		for (const auto &[rel, what] : t) {
			if (what.starts_with("data:"))
				c[rel + ".kiv"] = "kiv:" + what.substr(5);
			else
				c[rel] = what;
		}
		return c;
	}

	// The stderr lines of kiv's messages (its summaries of files left out), in order.
	static std::string messages(const std::string &err)
	{
		std::string m;
		size_t pos = 0;
		while (pos < err.size()) {
			size_t end = err.find('\n', pos);
			end = end == std::string::npos ? err.size() : end + 1;
			if (err.compare(pos, 5, "kiv: ") == 0)
				m += err.substr(pos, end - pos);
			pos = end;
		}
		return m;
	}
};

TEST_F(Recursive, TreeInEveryMode)
{
	const tree original = odd_tree();
	make(original);
	const tree packed = compressed(original);

	proc::Result r = kiv({"-r", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(snapshot("t"), packed);

	// Byte order within a directory, each directory when its name comes up.
	const std::vector<std::string> order = {
		"t/-dash.kiv",   "t/B.kiv",         "t/a.txt.kiv",        "t/b c.kiv",
		"t/done.kiv",    "t/new\nline.kiv", "t/sub/deeper/y.kiv", "t/sub/x.kiv",
		"t/sub.txt.kiv", "t/zz.kiv",
	};
	r = kiv({"-l", "-r", "--robot", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	std::string names;
	for (size_t pos = 0; (pos = r.out.find("name\t", pos)) != std::string::npos; pos += 5)
		names += r.out.substr(pos + 5, r.out.find("\nfile\t", pos) - pos - 5) + "|";
	std::string want;
	for (const std::string &n : order)
		want += n + "|";
	EXPECT_EQ(names, want);
	EXPECT_NE(r.out.find("\ntotals\t10\t10\t"), std::string::npos) << r.out;

	r = kiv({"-l", "-r", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_NE(r.out.find("  10 files\n"), std::string::npos) << r.out;

	r = kiv({"-t", "-r", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");

	r = kiv({"-d", "-r", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	tree restored = original;
	restored.erase("t/done.kiv");
	restored["t/done"] = "data:compressed already\n";
	EXPECT_EQ(snapshot("t"), restored);
}

// What a walk leaves out is named with -v only; named files keep their warnings.
TEST_F(Recursive, SkippedFilesAreNamedWithVerbose)
{
	const std::string others = "kiv: t/fifo: Not a regular file, skipping\n"
				   "kiv: t/link-dir: Is a symbolic link, skipping\n"
				   "kiv: t/link-file: Is a symbolic link, skipping\n";
	std::string unknown;
	for (const char *name : {"-dash", "B", "a.txt", "b c"})
		unknown += "kiv: t/" + std::string(name) +
			   ": Filename has an unknown suffix, skipping\n";
	const std::string unknown_rest =
		"kiv: t/sub/deeper/y: Filename has an unknown suffix, skipping\n"
		"kiv: t/sub/x: Filename has an unknown suffix, skipping\n"
		"kiv: t/sub.txt: Filename has an unknown suffix, skipping\n"
		"kiv: t/zz: Filename has an unknown suffix, skipping\n";
	struct Case {
		std::vector<std::string> args;
		std::string verbose; // kiv's messages with -v
	};
	const std::vector<Case> cases = {
		{{"-r", "-k"},
		 "kiv: t/done.kiv: File already has `.kiv' suffix, skipping\n" + others},
		{{"-r", "-c"},
		 "kiv: t/done.kiv: File already has `.kiv' suffix, skipping\n" + others},
		{{"-r", "-d"}, unknown + others + unknown_rest},
		{{"-r", "-t"}, unknown + others + unknown_rest},
	};
	// The name with a newline would split its lines.
	tree t = odd_tree();
	t.erase("t/new\nline");
	for (const Case &c : cases) {
		for (const bool verbose : {false, true}) {
			SCOPED_TRACE(c.args[1] + (verbose ? " -v" : ""));
			fs::remove_all(path("t"));
			make(t);
			std::vector<std::string> args = c.args;
			if (verbose)
				args.push_back("-v");
			args.push_back("t");
			const proc::Result r = kiv(args);
			EXPECT_TRUE(r.exited(0)) << r.err;
			EXPECT_EQ(messages(r.err), verbose ? c.verbose : "");
		}
	}

	// Named, a directory is still walked with -r; a file keeps the warnings it has
	// without a walk.
	const proc::Result r = kiv({"-r", "t/done.kiv", "t/link-file", "t/sub"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kiv: t/done.kiv: File already has `.kiv' suffix, skipping\n"
			 "kiv: t/link-file: Is a symbolic link, skipping\n");
	EXPECT_EQ(snapshot("t/sub"), (tree{{"t/sub/deeper", "dir"},
					   {"t/sub/deeper/y.kiv", "kiv:y\n"},
					   {"t/sub/x.kiv", "kiv:x\n"}}));
}

// A link given as the directory to walk is followed as a named link would be; the walk
// below never follows one.
TEST_F(Recursive, LinkOperands)
{
	make(odd_tree());
	proc::Result r = kiv({"-r", "t/link-dir"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kiv: t/link-dir: Is a symbolic link, skipping\n");
	EXPECT_EQ(snapshot("t"), odd_tree());

	ASSERT_EQ(symlink("t", path("top").c_str()), 0);
	r = kiv({"-r", "-f", "top"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(snapshot("t"), compressed(odd_tree()));
	EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("top"))));
}

TEST_F(Recursive, UnreadableDirectoryIsReportedAndTheWalkGoesOn)
{
	make({{"t/a", "data:a\n"},
	      {"t/locked", "dir"},
	      {"t/locked/f", "data:f\n"},
	      {"t/z", "data:z\n"}});
	ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
	for (const char *p : {"t", "t/a", "t/locked", "t/locked/f", "t/z"})
		ASSERT_EQ(chown(path(p).c_str(), nobody, nobody), 0);
	ASSERT_EQ(chmod(path("t/locked").c_str(), 0), 0);

	proc::Options o = options({"-r", "t"});
	o.in_child = become_nobody;
	const proc::Result r = proc::run(o);
	if (r.exited(125))
		GTEST_SKIP() << "cannot become an ordinary user";
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: t/locked: Permission denied\n");
	ASSERT_EQ(chmod(path("t/locked").c_str(), 0755), 0);
	EXPECT_EQ(snapshot("t"), (tree{{"t/a.kiv", "kiv:a\n"},
				       {"t/locked", "dir"},
				       {"t/locked/f", "data:f\n"},
				       {"t/z.kiv", "kiv:z\n"}}));
}

// t/sub/loop is t itself, bound there in a mount namespace of the child's own.
TEST_F(Recursive, LoopThroughABindMountIsWalkedOnce)
{
	make({{"t/a", "data:a\n"},
	      {"t/sub", "dir"},
	      {"t/sub/b", "data:b\n"},
	      {"t/sub/loop", "dir"}});
	const std::string top = path("t");
	const std::string loop = path("t/sub/loop");
	auto bound = [&](const std::vector<std::string> &args) {
		proc::Options o = options(args);
		o.in_child = [&] {
			if (unshare(CLONE_NEWNS) != 0 ||
			    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount(top.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0)
				_exit(125);
		};
		return proc::run(o);
	};

	proc::Result r = bound({"-r", "-v", "t"});
	if (r.exited(125))
		GTEST_SKIP() << "cannot bind a directory in a mount namespace of its own "
				"(needs root or user namespaces)";
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(messages(r.err), "kiv: t/sub/loop: File system loop, skipping\n");
	const tree packed = {{"t/a.kiv", "kiv:a\n"},
			     {"t/sub", "dir"},
			     {"t/sub/b.kiv", "kiv:b\n"},
			     {"t/sub/loop", "dir"}};
	EXPECT_EQ(snapshot("t"), packed);

	r = bound({"-l", "-r", "--robot", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("name\tt/a.kiv\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("name\tt/sub/b.kiv\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\ntotals\t2\t2\t"), std::string::npos) << r.out;
}

TEST_F(Recursive, OutputDirMirrorsTheTree)
{
	make({{"src", "dir"},
	      {"src/a", "data:a\n"},
	      {"src/d", "dir"},
	      {"src/d/b", "data:b\n"},
	      {"src/d/e", "dir"},
	      {"src/d/e/c", "data:c\n"},
	      {"src/d/e/c.kiv", "kiv:compressed already\n"},
	      {"src/empty", "dir"}});
	ASSERT_EQ(chmod(path("src/d/b").c_str(), 0640), 0);

	// The directories are made as mkdir -p makes them, under the umask; only those that
	// get a file.
	proc::Options o = options({"-r", "--output-dir=out/new/", "src"});
	o.in_child = [] { umask(027); };
	proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(snapshot("out"), (tree{{"out/new", "dir"},
					 {"out/new/a.kiv", "kiv:a\n"},
					 {"out/new/d", "dir"},
					 {"out/new/d/b.kiv", "kiv:b\n"},
					 {"out/new/d/e", "dir"},
					 {"out/new/d/e/c.kiv", "kiv:c\n"}}));
	for (const char *d : {"out", "out/new", "out/new/d", "out/new/d/e"})
		EXPECT_EQ(testenv::stat_of(path(d)).st_mode & 07777, 0750u) << d;
	EXPECT_EQ(testenv::stat_of(path("out/new/d/b.kiv")).st_mode & 07777, 0640u);
	// The sources went as they do beside their destinations.
	EXPECT_EQ(snapshot("src"), (tree{{"src/d", "dir"},
					 {"src/d/e", "dir"},
					 {"src/d/e/c.kiv", "kiv:compressed already\n"},
					 {"src/empty", "dir"}}));

	r = kiv({"-d", "-r", "-k", "--output-dir=back", "out/new"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(snapshot("back"), (tree{{"back/a", "data:a\n"},
					  {"back/d", "dir"},
					  {"back/d/b", "data:b\n"},
					  {"back/d/e", "dir"},
					  {"back/d/e/c", "data:c\n"}}));
	EXPECT_TRUE(testenv::exists(path("out/new/d/e/c.kiv")));

	// Two walks whose files map to one destination: the second gets the usual error.
	make({{"one", "dir"}, {"one/f", "data:one\n"}, {"two", "dir"}, {"two/f", "data:two\n"}});
	r = kiv({"-r", "-k", "--output-dir=both", "one", "two"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: both/f.kiv: File exists\n");
	EXPECT_EQ(snapshot("both"), (tree{{"both/f.kiv", "kiv:one\n"}}));
	EXPECT_EQ(testenv::read_file(path("two/f")), "two\n");
}

TEST_F(Recursive, OutputDirForNamedFiles)
{
	make({{"w", "dir"},
	      {"x", "data:x\n"},
	      {"a", "dir"},
	      {"a/f", "data:a\n"},
	      {"b", "dir"},
	      {"b/f", "data:b\n"}});
	const std::string y = file("y", "y\n");

	// Whatever the name, the destination is the directory and its base name.
	proc::Options o = options({"-k", "--output-dir=../out", "../x", y});
	o.cwd = path("w");
	proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(snapshot("out"), (tree{{"out/x.kiv", "kiv:x\n"}, {"out/y.kiv", "kiv:y\n"}}));
	r = kiv({"-d", "--output-dir=plain", "out/x.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(snapshot("plain"), (tree{{"plain/x", "data:x\n"}}));
	EXPECT_FALSE(testenv::exists(path("out/x.kiv")));

	// Two sources, one destination: "File exists" for the second, unless forced.
	r = kiv({"-k", "--output-dir=o", "a/f", "b/f"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: o/f.kiv: File exists\n");
	EXPECT_EQ(snapshot("o"), (tree{{"o/f.kiv", "kiv:a\n"}}));
	r = kiv({"-f", "--output-dir=o", "a/f", "b/f"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(snapshot("o"), (tree{{"o/f.kiv", "kiv:b\n"}}));
	EXPECT_FALSE(testenv::exists(path("a/f")));
	EXPECT_FALSE(testenv::exists(path("b/f")));
}

TEST_F(Recursive, OutputDirRefusals)
{
	const std::string refused = "kiv: --output-dir cannot be used with --stdout, --test or "
				    "--list\n";
	expect_refusals({
		{{"-c", "--output-dir=o"}, refused},
		{{"--output-dir=o", "-t"}, refused},
		{{"-l", "-r", "--output-dir=o"}, refused},
		{{"-dc", "--output-dir=o"}, refused},
		{{"--output-dir=witness"}, "kiv: witness: Not a directory\n"},
		{{"--output-dir=witness/o"}, "kiv: witness/o: Not a directory\n"},
		{{"-r", "--output-dir="}, "kiv: Empty directory name given to --output-dir\n"},
	});
	EXPECT_FALSE(testenv::exists(path("o")));

	// A kivcat never writes files.
	proc::Options o = options({"--output-dir=o", "witness"});
	o.argv0 = "kivcat";
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kivcat" + refused.substr(3));
	EXPECT_FALSE(testenv::exists(path("o")));
}

TEST_F(Recursive, OutputDirThatCannotBeWritten)
{
	make({{"ro", "dir"}, {"src", "dir"}, {"src/f", "data:f\n"}});
	ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
	ASSERT_EQ(chown(path("src").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chown(path("src/f").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
	struct Case {
		std::vector<std::string> args;
		std::string err;
	};
	const std::vector<Case> cases = {
		{{"--output-dir=ro", "src/f"}, "kiv: ro/f.kiv: Permission denied\n"},
		{{"-r", "--output-dir=ro", "src"}, "kiv: ro/f.kiv: Permission denied\n"},
		{{"--output-dir=ro/new/deeper", "src/f"}, "kiv: ro/new: Permission denied\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0]);
		proc::Options o = options(c.args);
		o.in_child = become_nobody;
		const proc::Result r = proc::run(o);
		if (r.exited(125))
			GTEST_SKIP() << "cannot become an ordinary user";
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(snapshot("src"), (tree{{"src/f", "data:f\n"}}));
		EXPECT_EQ(snapshot("ro"), tree{});
	}
}

// Nothing is made outside the directory: a link in it is not followed.
TEST_F(Recursive, OutputDirLinksAreNotFollowed)
{
	make({{"elsewhere", "dir"},
	      {"out", "dir"},
	      {"out/d", "link:../elsewhere"},
	      {"src", "dir"},
	      {"src/d", "dir"},
	      {"src/d/f", "data:f\n"},
	      {"src/g", "data:g\n"}});
	const proc::Result r = kiv({"-r", "--output-dir=out", "src"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: out/d: Is a symbolic link; links inside the output directory are "
			 "not followed\n");
	EXPECT_EQ(snapshot("elsewhere"), tree{});
	EXPECT_EQ(snapshot("out"),
		  (tree{{"out/d", "link:../elsewhere"}, {"out/g.kiv", "kiv:g\n"}}));
	EXPECT_EQ(testenv::read_file(path("src/d/f")), "f\n");
}

// The destinations must not be taken again: a walk skips the output directory.
TEST_F(Recursive, OutputDirInsideTheTreeIsNotWalked)
{
	make({{"u", "dir"}});
	file("u/n.kiv.kiv", fixture::kiv(fixture::kiv("twice\n")));
	proc::Result r = kiv({"-d", "-r", "-v", "--output-dir=u/o", "u"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(messages(r.err), "kiv: u/o: Is the output directory, skipping\n");
	EXPECT_EQ(snapshot("u"), (tree{{"u/o", "dir"}, {"u/o/n.kiv", "kiv:twice\n"}}));

	// A second walk into the same directory, in another format.
	make({{"t/a", "data:a\n"}, {"t/s/b", "data:b\n"}});
	r = kiv({"-r", "-k", "--output-dir=t/out", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	r = kiv({"-r", "-k", "-F", "lzma", "--output-dir=t/out", "t"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	const tree out = snapshot("t/out");
	std::vector<std::string> names;
	for (const auto &[rel, what] : out)
		names.push_back(rel);
	EXPECT_EQ(names, (std::vector<std::string>{"t/out/a.kiv", "t/out/a.lzma", "t/out/s",
						   "t/out/s/b.kiv", "t/out/s/b.lzma"}));
}

// What cannot be listed is refused before a walk or a name list finds nothing to list.
TEST_F(Recursive, ImpossibleListRequestsAreRefusedBeforehand)
{
	make({{"t/a.kiv", "kiv:a\n"}, {"empty-list", "data:"}});
	const std::string refused =
		"kiv: --list works only on .kiv files (--format=kiv or --format=auto)\n";
	expect_refusals({
		{{"-l", "-F", "lzma", "-r", "t"}, refused},
		{{"-l", "--format=raw", "--lzma2=dict=1MiB", "-r", "t"}, refused},
		{{"-l", "-F", "lzma", "--files=empty-list"}, refused},
	});

	proc::Options o = options({"-l", "-r", "t"});
	o.argv0 = "unlzma";
	const proc::Result r = proc::run(o);
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "unlzma" + refused.substr(3));
}

// A directory made below --output-dir for a destination that then fails goes with it,
// unless something else went there; one that was there before stays.
TEST_F(Recursive, OutputDirDirectoriesMadeForAFailedFileAreRemoved)
{
	const std::string too_long(253, 'x'); // the destination's name gets 4 bytes more
	make({{"t/a", "data:a\n"},
	      {"t/k/ok", "data:ok\n"},
	      {"t/k/" + too_long, "data:long\n"},
	      {"t/m/n/" + too_long, "data:long\n"},
	      {"t/pre/" + too_long, "data:long\n"},
	      {"o/pre", "dir"}});
	const proc::Result r = kiv({"-r", "--output-dir=o", "t"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: o/k/" + too_long + ".kiv: File name too long\n" + "kiv: o/m/n/" +
				 too_long + ".kiv: File name too long\n" + "kiv: o/pre/" +
				 too_long + ".kiv: File name too long\n");
	EXPECT_EQ(snapshot("o"), (tree{{"o/a.kiv", "kiv:a\n"},
				       {"o/k", "dir"},
				       {"o/k/ok.kiv", "kiv:ok\n"},
				       {"o/pre", "dir"}}));
}

TEST_F(Recursive, SignalDuringAWalk)
{
	// Incompressible data at the default preset takes seconds: the signal comes long
	// before its end.
	const std::string big = testenv::random_data(16 << 20);
	const off_t half = static_cast<off_t>(big.size() / 2);
	const auto fresh = [&] {
		fs::remove_all(path("t"));
		fs::remove_all(path("o"));
		make({{"t/a", "data:a\n"}, {"t/b", "dir"}, {"t/c", "data:c\n"}});
		file("t/b/big", big);
	};
	std::optional<proc::Result> r =
		interrupted({"-r", "t"}, "t/b/big.kiv", half, SIGINT, fresh);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->signal, SIGINT) << "status " << r->status;
	EXPECT_EQ(r->err, "");
	EXPECT_EQ(testenv::read_file(path("t/b/big")), big);
	EXPECT_FALSE(testenv::exists(path("t/b/big.kiv")));
	EXPECT_EQ(fixture::decode(testenv::read_file(path("t/a.kiv"))), "a\n");
	EXPECT_FALSE(testenv::exists(path("t/a")));
	EXPECT_EQ(testenv::read_file(path("t/c")), "c\n");
	EXPECT_FALSE(testenv::exists(path("t/c.kiv")));

	// The directory made for the destination that the signal ends goes with it.
	r = interrupted({"-r", "-k", "--output-dir=o", "t"}, "o/b/big.kiv", half, SIGTERM, fresh);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->signal, SIGTERM) << "status " << r->status;
	EXPECT_EQ(r->err, "");
	EXPECT_EQ(snapshot("o"), (tree{{"o/a.kiv", "kiv:a\n"}}));
	EXPECT_EQ(testenv::read_file(path("t/b/big")), big);
}

} // namespace
