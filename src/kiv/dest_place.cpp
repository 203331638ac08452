// Where a file's destination goes: beside its source, or below --output-dir in the
// directories made for it (removed again when the file fails); and where a file and its
// destination lie as names in directories, so that files in flight that would touch the
// same file are told apart.
#include "dest_place.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "i18n.h"
#include "message.h"
#include "suffix.h"
#include "util.h"

namespace
{

struct dest_place_state {
	// --output-dir: its descriptor (-1 without it) and its name as messages show it; the
	// directory below it that the last walked destination went to, kept open for the
	// next ones, which mostly go there too.
	int out_fd = -1;
	dev_t out_dev = 0;
	ino_t out_ino = 0;
	std::string out_name;
	std::string out_sub;
	int out_sub_fd = -1;
	// Pairs of files coded at once, each in a thread of its own, share the kept
	// directory: it is changed under this lock.
	std::mutex kept;
};
dest_place_state P;

// How a directory is opened below a directory of the walk or the output directory: never
// through a link, so that nothing outside is reached.
constexpr int subdir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Opens the directory sub (a path of names without "." or "..") below the output
// directory, one level at a time and never through a link. With make, each missing one is
// made as mkdir -p makes it, under the umask, and noted in pair's made; a failure is
// reported. Returns the descriptor (P.out_fd for an empty sub; any other is the caller's
// to close), or -1.
int open_below(std::string_view sub, file_pair *made_for)
{
	std::string name = P.out_name;
	int fd = P.out_fd;
	for (size_t pos = 0, end; pos < sub.size(); pos = end + 1) {
		end = std::min(sub.find('/', pos), sub.size());
		const std::string part(sub.substr(pos, end - pos));
		name += name.back() == '/' ? "" : "/";
		name += part;

		const bool make = made_for != nullptr;
		int next = openat(fd, part.c_str(), subdir_flags);
		if (next == -1 && errno == ENOENT && make) {
			const bool made = mkdirat(fd, part.c_str(), 0777) == 0;
			if (made) {
				if (made_for->made.empty())
					made_for->made_from = pos;
				made_for->made.assign(sub.substr(0, end));
			}
			if (made || errno == EEXIST)
				next = openat(fd, part.c_str(), subdir_flags);
		}
		const int saved_errno = errno;
		bool is_link = false;
		if (next == -1 && make && (errno == ELOOP || errno == ENOTDIR)) {
			struct stat st;
			is_link = fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
				  S_ISLNK(st.st_mode);
		}
		if (fd != P.out_fd)
			close(fd);
		if (next == -1) {
			if (is_link)
				message_error(_("%s: Is a symbolic link; links inside the output "
						"directory are not followed"),
					      name.c_str());
			else if (make)
				message_error("%s: %s", name.c_str(), strerror(saved_errno));
			return -1;
		}
		fd = next;
	}
	return fd;
}

// The directory below --output-dir where the destination of a walked file goes: the
// source's directories below the walked one. Returns its descriptor (kept by the module),
// or -1 after reporting why it cannot be had. Under P.kept.
int output_subdir(file_pair *pair)
{
	if (pair->walk == nullptr)
		return P.out_fd;
	const std::string_view sub(pair->walk->below,
				   static_cast<size_t>(pair->walk->base - pair->walk->below));
	if (sub.empty())
		return P.out_fd;
	if (P.out_sub_fd != -1 && sub == P.out_sub)
		return P.out_sub_fd;

	if (P.out_sub_fd != -1)
		close(P.out_sub_fd);
	P.out_sub_fd = -1;

	// The walk's names hold no "." or "..": every step goes one level down.
	const int fd = open_below(sub, pair);
	if (fd == -1)
		return -1;
	P.out_sub.assign(sub);
	P.out_sub_fd = fd;
	return fd;
}

} // namespace

void io_output_dir_open(const char *dir)
{
	if (dir[0] == '\0')
		message_fatal(_("Empty directory name given to --output-dir"));

	std::string name = dir;
	while (name.size() > 1 && name.back() == '/')
		name.pop_back();

	constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
	int fd = open(dir, flags);
	if (fd == -1 && errno == ENOENT) {
		// As mkdir -p: each missing directory of the path, with the umask's mode.
		for (size_t end = 0; end != std::string::npos;) {
			end = name.find('/', end + 1);
			const std::string part = name.substr(0, end);
			if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
				message_fatal("%s: %s", part.c_str(), strerror(errno));
		}
		fd = open(dir, flags);
	}
	struct stat st;
	if (fd == -1 || fstat(fd, &st) != 0)
		message_fatal("%s: %s", dir, strerror(errno));

	P.out_fd = fd;
	P.out_dev = st.st_dev;
	P.out_ino = st.st_ino;
	P.out_name = name;
}

bool io_dest_place(file_pair *pair)
{
	pair->dest_name = suffix_get_dest_name(pair->src_name);
	if (pair->dest_name == nullptr)
		return true;

	if (P.out_fd == -1) {
		// The suffix rules change only the end of the base name.
		pair->dest_dir_fd = pair->src_dir_fd;
		pair->dest_base = pair->dest_name + (pair->src_base - pair->src_name);
		return false;
	}

	{
		std::lock_guard lock(P.kept);
		pair->dest_dir_fd = output_subdir(pair);
		// The kept descriptor changes with the next walked directory: a pair that
		// lives on beside others needs its own.
		if (pair->dest_dir_fd != -1 && pair->dest_dir_fd != P.out_fd &&
		    !pair->kept_name.empty()) {
			pair->dest_dir_fd = fcntl(pair->dest_dir_fd, F_DUPFD_CLOEXEC, 0);
			if (pair->dest_dir_fd == -1)
				message_error("%s: %s", pair->dest_name, strerror(errno));
			else
				pair->owns_dest_dir = true;
		}
	}
	if (pair->dest_dir_fd == -1) {
		free(pair->dest_name);
		pair->dest_name = nullptr;
		return true;
	}

	const char *slash = strrchr(pair->dest_name, '/');
	std::string name = P.out_name;
	name += name.back() == '/' ? "" : "/";
	if (pair->walk != nullptr)
		name.append(pair->walk->below, pair->walk->base);
	const size_t base_offset = name.size();
	name += slash != nullptr ? slash + 1 : pair->dest_name;

	free(pair->dest_name);
	pair->dest_name = xstrdup(name.c_str());
	pair->dest_base = pair->dest_name + base_offset;
	return false;
}

void io_dest_unmake(file_pair *pair)
{
	if (pair->made.empty())
		return;
	std::lock_guard lock(P.kept);
	// The directory kept open for the next destinations may be one of them.
	if (P.out_sub_fd != -1)
		close(P.out_sub_fd);
	P.out_sub_fd = -1;
	P.out_sub.clear();

	std::string_view made = pair->made;
	while (made.size() > pair->made_from) {
		const size_t slash = made.rfind('/');
		const std::string_view parent = made.substr(0, slash == made.npos ? 0 : slash);
		const std::string base(made.substr(slash == made.npos ? 0 : slash + 1));
		const int fd = open_below(parent, nullptr);
		if (fd == -1)
			break;
		const bool removed = unlinkat(fd, base.c_str(), AT_REMOVEDIR) == 0;
		if (fd != P.out_fd)
			close(fd);
		if (!removed)
			break;
		made = parent;
	}
	pair->made.clear();
}

void io_names_of(const char *src_name, io_names *names)
{
	*names = io_names{};
	const io_walk_entry *walk = io_walked(src_name);
	const bool walked = walk != nullptr;
	struct stat st;
	const char *base = src_name;
	if (walked) {
		base = walk->base;
		if (fstat(walk->dir_fd, &st) != 0)
			st = {};
	} else {
		const char *slash = strrchr(src_name, '/');
		std::string dir = ".";
		if (slash != nullptr) {
			base = slash + 1;
			dir.assign(src_name, static_cast<size_t>(slash - src_name));
			if (dir.empty())
				dir = "/";
		}
		if (stat(dir.c_str(), &st) != 0)
			st = {};
		// Followed, a link leads anywhere: also to what another file writes.
		struct stat lst;
		if (opt_force && lstat(src_name, &lst) == 0 && S_ISLNK(lst.st_mode))
			names->unknown = true;
	}
	names->src_dev = st.st_dev;
	names->src_ino = st.st_ino;
	names->src = base;

	char *dest = suffix_get_dest_name(src_name, true);
	if (dest == nullptr)
		return;
	const char *dest_base = strrchr(dest, '/');
	dest_base = dest_base != nullptr ? dest_base + 1 : dest;
	std::string path = dest;
	if (P.out_fd == -1) {
		names->dest_dev = names->src_dev;
		names->dest_ino = names->src_ino;
		names->dest = dest + (base - src_name);
	} else {
		names->dest_dev = P.out_dev;
		names->dest_ino = P.out_ino;
		names->dest_in_output = true;
		if (walked)
			names->dest.assign(walk->below, walk->base);
		names->dest += dest_base;
		path = P.out_name + (P.out_name.back() == '/' ? "" : "/") + names->dest;
	}
	free(dest);
	struct stat dest_st;
	names->replaces = opt_force && lstat(path.c_str(), &dest_st) == 0;
}

bool io_names_meet(const io_names &a, const io_names &b)
{
	if (a.unknown || b.unknown)
		return true;
	auto same = [](dev_t d1, ino_t i1, const std::string &n1, dev_t d2, ino_t i2,
		       const std::string &n2) {
		return !n1.empty() && d1 == d2 && i1 == i2 && n1 == n2;
	};
	auto leaf = [](const std::string &path) {
		const size_t slash = path.rfind('/');
		return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
	};
	return same(a.src_dev, a.src_ino, a.src, b.src_dev, b.src_ino, b.src) ||
	       same(a.src_dev, a.src_ino, a.src, b.dest_dev, b.dest_ino, b.dest) ||
	       same(a.dest_dev, a.dest_ino, a.dest, b.src_dev, b.src_ino, b.src) ||
	       same(a.dest_dev, a.dest_ino, a.dest, b.dest_dev, b.dest_ino, b.dest) ||
	       (a.dest_in_output && !a.dest.empty() && leaf(a.dest) == b.src) ||
	       (b.dest_in_output && !b.dest.empty() && leaf(b.dest) == a.src);
}

bool io_is_output_dir(dev_t dev, ino_t ino)
{
	return P.out_fd != -1 && dev == P.out_dev && ino == P.out_ino;
}
