// kiv's checks on sources and destinations: links, special files and bits, existing
// destinations, the names destinations get, attributes that cannot be copied, and a
// source that changes while it is coded.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "kivtest.h"

namespace
{

using testenv::exists;
using testenv::read_file;
using testenv::stat_of;

using kivtest::raw_preset_note;
// An ordinary user and group, and a group that user is not in.
constexpr uid_t nobody_uid = 65534;
// The group that the child process of AFailedGroupChangeNarrowsThePermissions runs with, and so
// the group its new files keep when the change to the source's group fails.
constexpr gid_t nobody_gid = 65534;
// The child drops its supplementary groups first, so an attempt to give a file this group is
// refused with EPERM.
constexpr gid_t foreign_gid = 1234;

class FileChecks : public kivtest::KivTest
{
      protected:
	// GoogleTest builds a new fixture object for each test. Keeping the text const lets it serve
	// both as the input and as the expected result after a round trip.
	const std::string data = testenv::text_data(30000);
};

// Status 2 stands for a source that was skipped, 1 for one that failed. The steps share one
// directory and run in order; the forced run on L comes last because it removes the link.
TEST_F(FileChecks, SymbolicLinksAreSkippedUnlessForcedOrToStdout)
{
	file("a", data);
	ASSERT_EQ(symlink("a", path("L").c_str()), 0);
	// D dangles and loop points to itself, so following either fails with an error of its own.
	// That tells a run that refused the link from one that tried to open it.
	ASSERT_EQ(symlink("missing", path("D").c_str()), 0);
	ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);

	// Keeping the source with -k does not lift the check. L has no suffix that -d accepts, yet the
	// message is about the link, so the link check comes before the one on names.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"L"}, {"-k", "L"}, {"-d", "L"}, {"-k", "D"}}) {
		SCOPED_TRACE(args[0]);
		const auto r = kiv(args);
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "kiv: " + args.back() + ": Is a symbolic link, skipping\n");
		EXPECT_FALSE(exists(path("L.kiv")));
	}
	// With -t the link is read (test mode writes to no file).
	file("a.kiv", fixture::kiv(data));
	ASSERT_EQ(symlink("a.kiv", path("K.kiv").c_str()), 0);
	auto r = kiv({"-t", "K.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;

	// A loop in a directory part is no link to skip but a failure to open.
	r = kiv({"loop/x"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: loop/x: Too many levels of symbolic links\n");
	// Forced, D is followed and its missing target gives ENOENT, where the run with -k above
	// stopped at the link itself.
	r = kiv({"-f", "D"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: D: No such file or directory\n");

	r = kiv({"-c", "L"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(fixture::decode(r.out), data);
	EXPECT_TRUE(exists(path("L")));

	// Forced, the link is followed; what goes afterwards is the link, not its target.
	r = kiv({"-f", "L"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(fixture::decode(read_file(path("L.kiv"))), data);
	EXPECT_TRUE(S_ISREG(stat_of(path("L.kiv")).st_mode));
	EXPECT_FALSE(exists(path("L")));
	EXPECT_EQ(read_file(path("a")), data);
}

TEST_F(FileChecks, DirectoriesAreAlwaysSkipped)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("dir.kiv").c_str(), 0755), 0);
	struct Case {
		std::vector<std::string> args;
	};
	for (const Case &c : std::vector<Case>{{{"dir"}},
					       {{"-c", "dir"}},
					       {{"-cf", "dir"}},
					       {{"-f", "dir"}},
					       {{"-d", "dir.kiv"}},
					       {{"-dcf", "dir.kiv"}},
					       {{"-t", "dir.kiv"}}}) {
		SCOPED_TRACE(c.args[0]);
		const auto r = kiv(c.args);
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kiv: " + c.args.back() +
					 ": Is a directory, skipping\n"
					 "kiv: Use -r (--recursive) to walk directories\n");
	}
	EXPECT_TRUE(S_ISDIR(stat_of(path("dir")).st_mode));

	// That -r walks them is said once a run, not with -q, and not when -r walks them.
	auto r = kiv({"-k", "dir", "dir.kiv", "dir"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kiv: dir: Is a directory, skipping\n"
			 "kiv: Use -r (--recursive) to walk directories\n"
			 "kiv: dir.kiv: Is a directory, skipping\n"
			 "kiv: dir: Is a directory, skipping\n");
	r = kiv({"-q", "dir"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "");
	r = kiv({"-r", "-k", "dir"});
	EXPECT_TRUE(r.exited(0));
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(S_ISDIR(stat_of(path("dir.kiv")).st_mode));
}

TEST_F(FileChecks, FifosAndDevicesAreReadOnlyToStdout)
{
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
	ASSERT_EQ(mkfifo(path("fifo.kiv").c_str(), 0644), 0);
	// Nobody writes to the FIFOs: an open that waited for a writer would hang.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"fifo"}, {"-f", "fifo"}, {"-d", "fifo.kiv"}}) {
		SCOPED_TRACE(args[0]);
		proc::Options o = options(args);
		// Turns a kiv that blocks in opening the FIFO into a failed check on timed_out instead of
		// a test that never ends.
		o.timeout_seconds = 20;
		const auto r = proc::run(o);
		EXPECT_FALSE(r.timed_out);
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "kiv: " + args.back() + ": Not a regular file, skipping\n");
		EXPECT_FALSE(exists(path("fifo.kiv.kiv")));
	}
	auto r = kiv({"/dev/null"});
	EXPECT_TRUE(r.exited(2));
	EXPECT_EQ(r.err, "kiv: /dev/null: Not a regular file, skipping\n");
	// The device yields no bytes, but the output must still be a stream that decodes, here to an
	// empty text.
	r = kiv({"-c", "/dev/null"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(fixture::decode(r.out), "");

	// With -c the FIFO is read from whoever writes to it.
	const std::string packed = fixture::kiv(data);
	// Opening a FIFO for writing blocks until a reader opens it, and the reader is the kiv started
	// below. The open therefore needs a thread of its own.
	std::thread writer([&] {
		const int fd = open(path("fifo.kiv").c_str(), O_WRONLY);
		if (fd < 0)
			return;
		// A write to a FIFO may take fewer bytes than offered, so the loop goes on from what was
		// taken.
		for (size_t done = 0; done < packed.size();) {
			const ssize_t n = write(fd, packed.data() + done, packed.size() - done);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		// Closing the last writing end is what gives kiv its end of file; with it open kiv would
		// wait for more input.
		close(fd);
	});
	proc::Options o = options({"-dc", "fifo.kiv"});
	o.timeout_seconds = 20;
	r = proc::run(o);
	// Should kiv not have opened the FIFO, release the writer.
	const int unblock = open(path("fifo.kiv").c_str(), O_RDONLY | O_NONBLOCK);
	// The join precedes the checks because destroying a thread that is still joinable ends the
	// whole program.
	writer.join();
	if (unblock >= 0)
		close(unblock);
	EXPECT_FALSE(r.timed_out);
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(r.out, data);
	EXPECT_TRUE(exists(path("fifo.kiv")));
}

TEST_F(FileChecks, SpecialBitsAndHardLinksNeedForce)
{
	struct Case {
		std::string what;
		mode_t mode;
		bool hard_link;
		std::string warning;
	};
	// The row with both bits, 05644, is 04000 for setuid plus 01000 for sticky plus 0644. It fixes
	// which message wins: the setuid one, and only one is printed.
	const std::vector<Case> cases = {
		{"setuid", 04755, false, "File has setuid or setgid bit set, skipping"},
		{"setgid", 02750, false, "File has setuid or setgid bit set, skipping"},
		{"sticky", 01644, false, "File has sticky bit set, skipping"},
		{"setuid and sticky", 05644, false, "File has setuid or setgid bit set, skipping"},
		{"two links", 0640, true, "Input file has more than one hard link, skipping"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The mode is set after the contents are in place, since writing can clear the setuid and
		// setgid bits, and by chmod, which the umask does not affect. The name "other" must be
		// free, or link fails with EEXIST.
		auto prepare = [&](const std::string &name) {
			ASSERT_EQ(chmod(path(name).c_str(), c.mode), 0);
			if (c.hard_link) {
				ASSERT_EQ(link(path(name).c_str(), path("other").c_str()), 0);
			}
		};
		const std::string f = file("f", data);
		prepare("f");

		auto r = kiv({"f"});
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "kiv: f: " + c.warning + "\n");
		EXPECT_FALSE(exists(f + ".kiv"));
		EXPECT_EQ(stat_of(f).st_mode & 07777, c.mode);

		// Standard output is no copy of the file's bits: no checks then.
		r = kiv({"-c", "f"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(fixture::decode(r.out), data);

		r = kiv({"-f", "f"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(exists(f));
		// Force lifts the refusal but does not carry the special bits over: 04755 becomes 0755 and
		// 01644 becomes 0644.
		EXPECT_EQ(stat_of(f + ".kiv").st_mode & 07777, c.mode & 0777);
		EXPECT_EQ(fixture::decode(read_file(f + ".kiv")), data);
		if (c.hard_link) {
			// Only the name f is gone; the contents live on under the other link. That link is
			// then removed so that prepare can make a new one to f.kiv.
			EXPECT_EQ(read_file(path("other")), data);
			unlink(path("other").c_str());
		}

		// The same on the way back.
		prepare("f.kiv");
		r = kiv({"-d", "f.kiv"});
		EXPECT_TRUE(r.exited(2));
		EXPECT_EQ(r.err, "kiv: f.kiv: " + c.warning + "\n");
		r = kiv({"-df", "f.kiv"});
		EXPECT_TRUE(r.exited(0)) << r.err;
		EXPECT_EQ(stat_of(f).st_mode & 07777, c.mode & 0777);
		EXPECT_EQ(read_file(f), data);
		unlink(f.c_str());
		// Clears the way for the next case. Without a second link there is no such name and the
		// failing call does no harm.
		unlink(path("other").c_str());
	}
}

TEST_F(FileChecks, AnExistingDestinationIsKeptUnlessForced)
{
	const std::string packed = fixture::kiv(data);
	file("F", data);
	file("F.kiv", "old contents\n");
	auto r = kiv({"F"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: F.kiv: File exists\n");
	EXPECT_EQ(read_file(path("F")), data);
	EXPECT_EQ(read_file(path("F.kiv")), "old contents\n");

	file("F.kiv", packed);
	file("F", "old contents\n");
	r = kiv({"-d", "F.kiv"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: F: File exists\n");
	EXPECT_EQ(read_file(path("F")), "old contents\n");
	EXPECT_EQ(read_file(path("F.kiv")), packed);

	// This step also sets the stage for the next one: F holds the data again, and the name F.kiv
	// is free for the symbolic link.
	r = kiv({"-df", "F.kiv"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_EQ(read_file(path("F")), data);
	EXPECT_FALSE(exists(path("F.kiv")));

	// --force removes a destination that is a link, never what it points to.
	file("victim", "not to be touched\n");
	ASSERT_EQ(symlink("victim", path("F.kiv").c_str()), 0);
	r = kiv({"-f", "F"});
	EXPECT_TRUE(r.exited(0)) << r.err;
	EXPECT_TRUE(S_ISREG(stat_of(path("F.kiv")).st_mode));
	EXPECT_EQ(fixture::decode(read_file(path("F.kiv"))), data);
	EXPECT_EQ(read_file(path("victim")), "not to be touched\n");

	// A source followed through a link to the destination's name: removing that name
	// would leave nothing of the source if decoding then failed (as it does here).
	const std::string damaged = fixture::truncated(packed, packed.size() / 2);
	// When decompressing, H is the damaged file and H.kiv a link to it, so the destination of
	// H.kiv is H, the source itself. When compressing, H.kiv holds the data and H is the link, so
	// the destination of H is again the source.
	for (const bool compress : {false, true}) {
		SCOPED_TRACE(compress ? "compress" : "decompress");
		// The two rounds swap the roles of the names. A link left at H.kiv would make the next
		// file call write through it into H, and symlink would fail on a name that is taken.
		unlink(path("H").c_str());
		unlink(path("H.kiv").c_str());
		file(compress ? "H.kiv" : "H", compress ? data : damaged);
		ASSERT_EQ(symlink(compress ? "H.kiv" : "H", path(compress ? "H" : "H.kiv").c_str()),
			  0);
		r = kiv({compress ? "-f" : "-df", compress ? "H" : "H.kiv"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, compress ? "kiv: H.kiv: Is the source file, not removing\n"
					  : "kiv: H: Is the source file, not removing\n");
		EXPECT_EQ(read_file(path(compress ? "H.kiv" : "H")), compress ? data : damaged);
	}

	// A destination that cannot be removed.
	file("G", data);
	// A directory cannot be unlinked, so even -f fails here, and the source must survive that
	// failure.
	ASSERT_EQ(mkdir(path("G.kiv").c_str(), 0755), 0);
	r = kiv({"-f", "G"});
	EXPECT_TRUE(r.exited(1));
	EXPECT_EQ(r.err, "kiv: G.kiv: Cannot remove: Is a directory\n");
	EXPECT_EQ(read_file(path("G")), data);
}

TEST_F(FileChecks, DestinationNames)
{
	// Tells how the input is made. PLAIN also means that the case compresses; the others are
	// decoded and must give the data back.
	enum Content { PLAIN, KIV, LZMA, RAW };
	struct Case {
		std::vector<std::string> options;
		std::string src;
		Content content;
		std::string want_dest; // empty: refused
		std::string want_text; // after "kiv: <src>: "
		int want_status;
	};
	const std::string unknown = "Filename has an unknown suffix, skipping";
	const std::string raw_needs =
		"With --format=raw, --suffix=.SUF is required unless writing to stdout";
	// A suffix counts only with a name before it: .kiv compresses to .kiv.kiv and cannot be
	// decompressed. When compressing, the suffixes of the chosen format and of -S count, so a.tlz
	// is refused for .lzma but becomes a.tlz.kiv for .kiv. When decoding, .tkiv and .tlz turn into
	// .tar. The text of -S is appended as it stands: z gives az, without a dot.
	const std::vector<Case> cases = {
		{{}, "a", PLAIN, "a.kiv", "", 0},
		{{"-F", "lzma"}, "a", PLAIN, "a.lzma", "", 0},
		{{"-S", ".z"}, "a", PLAIN, "a.z", "", 0},
		{{"-F", "lzma", "-S", ".z"}, "a", PLAIN, "a.z", "", 0},
		{{"-S", "z"}, "a", PLAIN, "az", "", 0},
		{{}, "a.kiv", PLAIN, "", "File already has `.kiv' suffix, skipping", 2},
		{{}, "a.tkiv", PLAIN, "", "File already has `.tkiv' suffix, skipping", 2},
		{{}, "a.tlz", PLAIN, "a.tlz.kiv", "", 0},
		{{}, "a.lzma", PLAIN, "a.lzma.kiv", "", 0},
		{{}, ".kiv", PLAIN, ".kiv.kiv", "", 0},
		{{"-F", "lzma"}, "a.tlz", PLAIN, "", "File already has `.tlz' suffix, skipping", 2},
		{{"-F", "lzma"}, "a.kiv", PLAIN, "a.kiv.lzma", "", 0},
		{{"-S", ".z"}, "a.z", PLAIN, "", "File already has `.z' suffix, skipping", 2},
		{{"-S", ".z"}, "a.kiv", PLAIN, "", "File already has `.kiv' suffix, skipping", 2},
		{{"-F", "raw", "-S", ".raw"}, "a", PLAIN, "a.raw", "", 0},
		{{"-F", "raw"}, "a", PLAIN, "", raw_needs, 1},

		{{"-d"}, "a.kiv", KIV, "a", "", 0},
		{{"-d"}, "a.tkiv", KIV, "a.tar", "", 0},
		{{"-d"}, "a.lzma", LZMA, "a", "", 0},
		{{"-d"}, "a.tlz", LZMA, "a.tar", "", 0},
		{{"-d"}, "a.tar.kiv", KIV, "a.tar", "", 0},
		{{"-d"}, ".kiv", KIV, "", unknown, 2},
		{{"-d"}, "dir/.kiv", KIV, "", unknown, 2},
		{{"-d"}, "a.KIV", KIV, "", unknown, 2},
		{{"-d"}, "a", KIV, "", unknown, 2},
		{{"-d"}, "a.kiv.z", KIV, "", unknown, 2},
		{{"-d", "-F", "lzma"}, "a.kiv", LZMA, "a", "", 0},
		{{"-d", "-S", ".z"}, "a.kiv", KIV, "a", "", 0},
		{{"-d", "-S", ".z"}, "a.z", KIV, "a", "", 0},
		{{"-d", "-S", ".z"}, "a.gz", KIV, "", unknown, 2},
		{{"-d", "-S", ".z"}, "dir/.z", KIV, "", unknown, 2},
		{{"-d", "-F", "raw", "-S", ".raw"}, "a.kiv", RAW, "", unknown, 2},
		{{"-d", "-F", "raw", "-S", ".raw"}, "a.raw", RAW, "a", "", 0},
		{{"-d", "-F", "raw"}, "a.raw", RAW, "", raw_needs, 1},
	};
	// For dir/.kiv, where characters do precede the suffix but belong to the directory. The check
	// has to look at the last part of the path.
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	for (const Case &c : cases) {
		std::string trace;
		for (const auto &o : c.options)
			trace += o + " ";
		SCOPED_TRACE(trace + c.src);
		const std::string input = c.content == PLAIN  ? data
					  : c.content == KIV  ? fixture::kiv(data)
					  : c.content == LZMA ? fixture::lzma_alone(data)
							      : fixture::raw_lzma2(data);
		file(c.src, input);
		std::vector<std::string> args = c.options;
		args.push_back(c.src);
		const auto r = kiv(args);
		EXPECT_TRUE(r.exited(c.want_status)) << r.err;
		const bool raw =
			std::find(c.options.begin(), c.options.end(), "raw") != c.options.end();
		// The raw cases here name no filters, and the note is expected first on standard error,
		// even when the file is then refused.
		std::string want_err = raw ? raw_preset_note : "";
		if (!c.want_text.empty())
			want_err += "kiv: " + c.src + ": " + c.want_text + "\n";
		EXPECT_EQ(r.err, want_err);
		if (c.want_dest.empty()) {
			// A refused source keeps its bytes. It is removed here because later cases use the
			// same names.
			EXPECT_EQ(read_file(path(c.src)), input);
			unlink(path(c.src).c_str());
			continue;
		}
		EXPECT_FALSE(exists(path(c.src)));
		const std::string made = read_file(path(c.want_dest));
		// Decoded output is compared directly. A raw stream has no header that tells its filters,
		// so for raw compression the check stops at the destination's existence and the removed
		// source.
		if (c.content != PLAIN) {
			EXPECT_EQ(made, data);
		} else if (!raw) {
			EXPECT_EQ(fixture::decode(made), data);
		}
		// Many cases produce the same name, and a leftover would make the next one fail with "File
		// exists".
		unlink(path(c.want_dest).c_str());
	}

	file("a", data);
	// A slash in a suffix would move the destination to another directory. Such a suffix is an
	// error, status 1, not a skipped file.
	for (const char *suffix : {"", "a/b", "/"}) {
		const auto r = kiv({std::string("--suffix=") + suffix, "a"});
		EXPECT_TRUE(r.exited(1));
		EXPECT_EQ(r.err, std::string("kiv: ") + suffix + ": Invalid filename suffix\n");
		EXPECT_EQ(read_file(path("a")), data);
	}
}

// As an ordinary user kiv can give the destination only its own groups: then group and
// others get no more than the source gave both of them.
TEST_F(FileChecks, AFailedGroupChangeNarrowsThePermissions)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to prepare files of another user";
	const std::string home = path("home");
	// The child creates s.kiv and removes s here, and both need write permission on the directory.
	// That is also why it can remove the source owned by 1234.
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	ASSERT_EQ(chown(home.c_str(), nobody_uid, nobody_gid), 0);
	struct Case {
		uid_t owner;
		mode_t mode, want_mode;
	};
	// Group and others both get the bits that the source gave to both: 0754 has 5 and 4, 5 & 4 is
	// 4, hence 0744. Likewise 0640 gives 4 & 0, hence 0600, and 0765 gives 6 & 5, hence 0744.
	const std::vector<Case> cases = {
		{nobody_uid, 0754, 0744},
		{nobody_uid, 0640, 0600},
		{nobody_uid, 0765, 0744},
		// Another owner cannot be given either; as an ordinary user that is silent.
		{1234, 0644, 0644},
	};
	for (const Case &c : cases) {
		// The mode appears in decimal in a failure's trace: 0754 reads 492.
		SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
		const std::string src = home + "/s";
		testenv::write_file(src, data);
		ASSERT_EQ(chown(src.c_str(), c.owner, foreign_gid), 0);
		ASSERT_EQ(chmod(src.c_str(), c.mode), 0);

		proc::Options o = options({"s"});
		o.cwd = home;
		// The groups go first, because once the user ID is changed the process may no longer
		// change them. An empty supplementary list makes sure that foreign_gid is not among its
		// groups.
		o.in_child = [] {
			if (setgroups(0, nullptr) != 0 ||
			    setresgid(nobody_gid, nobody_gid, nobody_gid) != 0 ||
			    setresuid(nobody_uid, nobody_uid, nobody_uid) != 0)
				_exit(126);
		};
		const auto r = proc::run(o);
		ASSERT_NE(r.status, 126) << "cannot become an ordinary user";
		// The failed group change is a warning: the status is 2, yet the destination is complete
		// and the source removed.
		EXPECT_TRUE(r.exited(2)) << r.err;
		EXPECT_EQ(r.err,
			  "kiv: s.kiv: Cannot set the file group: Operation not permitted\n");
		const struct stat st = stat_of(src + ".kiv");
		EXPECT_EQ(st.st_mode & 07777, c.want_mode);
		EXPECT_EQ(st.st_uid, nobody_uid);
		EXPECT_EQ(st.st_gid, nobody_gid);
		EXPECT_FALSE(exists(src));
		EXPECT_EQ(fixture::decode(read_file(src + ".kiv")), data);
		unlink((src + ".kiv").c_str());
	}
}

TEST_F(FileChecks, ASourceChangedDuringTheRunIsNotRemoved)
{
	struct Case {
		std::string what;
		bool replace; // rename another file over it; else remove it
	};
	for (const Case &c : std::vector<Case>{{"replaced", true}, {"removed", false}}) {
		SCOPED_TRACE(c.what);
		// Incompressible data codes slowly enough to act meanwhile.
		const std::string original = testenv::random_data(1 << 20);
		const std::string f = file("f", original);
		file("g", "the replacement\n");
		// The run must go on while the test acts on the source, so kiv is started without waiting,
		// and its output goes to files that are read after it has ended.
		const int pid = proc::spawn(options({"f"}), path("out"), path("err"));
		int ended = 0;
		// Once the destination's name appears, kiv has begun with the source, so a change from
		// here on falls within the run. A false result means that kiv ended first.
		if (!kivtest::wait_for_path(pid, f + ".kiv", &ended)) {
			EXPECT_EQ(kivtest::exit_code(ended), 0) << read_file(path("err"));
			GTEST_SKIP() << "kiv finished before the source could be changed";
		}
		bool lost = false; // kiv had removed the source already
		if (c.replace) {
			// The rename puts another file under the name f in one step, so kiv finds a file there
			// but not the one it read.
			ASSERT_EQ(rename(path("g").c_str(), f.c_str()), 0);
		} else if (unlink(f.c_str()) != 0) {
			ASSERT_EQ(errno, ENOENT);
			lost = true;
		}
		const auto r = proc::wait(pid);
		const std::string err = read_file(path("err"));
		// Had kiv removed the source before the rename, the replacement is still there.
		if (r.exited(0) && err.empty() &&
		    (lost || (c.replace && read_file(f) == "the replacement\n")))
			GTEST_SKIP() << "kiv removed the source before it could be changed";

		EXPECT_TRUE(r.exited(1)) << err;
		EXPECT_EQ(err, "kiv: f: File seems to have been moved, not removing\n");
		// The destination is complete all the same.
		EXPECT_EQ(fixture::decode(read_file(f + ".kiv")), original);
		if (c.replace) {
			// The name alone does not prove that it is the same file; removing by name would
			// destroy the replacement.
			EXPECT_EQ(read_file(f), "the replacement\n");
		} else {
			EXPECT_FALSE(exists(f));
		}
		// A destination left here would make the next round end at once with "File exists".
		unlink((f + ".kiv").c_str());
	}
}

} // namespace
