#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "args.h"
#include "dest_place.h"
#include "file_io.h"
#include "i18n.h"
#include "message.h"
#include "signals.h"
#include "suffix.h"

namespace
{

// A directory below another is opened relative to it and never through a link: one that
// has been replaced by a link since its parent was read is not followed.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int subdir_flags = dir_flags | O_NOFOLLOW;

// One directory of the current path: its descriptor, its identity, and its entries.
struct level {
	int fd = -1;
	dev_t dev = 0;
	ino_t ino = 0;
	size_t path_len = 0;       // of the path up to and with the "/" behind this directory
	std::vector<char> names;   // each entry: its d_type byte, its name, a null
	std::vector<size_t> order; // where the names start, in byte order of the names
	size_t next = 0;           // in order: the next entry to handle

	level() = default;
	level(level &&other) noexcept
	    : fd(std::exchange(other.fd, -1)), dev(other.dev), ino(other.ino),
	      path_len(other.path_len), names(std::move(other.names)),
	      order(std::move(other.order)), next(other.next)
	{
	}
	level &operator=(level &&) = delete;
	~level()
	{
		if (fd != -1)
			close(fd);
	}
};

// Notes the identity of the directory open in l. Returns true on failure (reported).
bool identify(level &l, const std::string &path)
{
	struct stat st;
	if (fstat(l.fd, &st) != 0) {
		message_error("%s: %s", path.c_str(), strerror(errno));
		return true;
	}
	l.dev = st.st_dev;
	l.ino = st.st_ino;
	return false;
}

// Reads the entries of the directory open in l and sorts them. Returns true on failure
// (reported).
bool read_entries(level &l, const std::string &path)
{
	// The stream reads through a descriptor of its own, closed with it.
	const int read_fd = fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
	DIR *dir = read_fd == -1 ? nullptr : fdopendir(read_fd);
	if (dir == nullptr) {
		const int saved_errno = errno;
		if (read_fd != -1)
			close(read_fd);
		message_error("%s: %s", path.c_str(), strerror(saved_errno));
		return true;
	}

	int read_errno = 0;
	for (;;) {
		errno = 0;
		const dirent *e = readdir(dir);
		if (e == nullptr) {
			read_errno = errno;
			break;
		}
		const char *n = e->d_name;
		if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
			continue;
		l.names.push_back(static_cast<char>(e->d_type));
		l.order.push_back(l.names.size());
		l.names.insert(l.names.end(), n, n + strlen(n) + 1);
	}
	closedir(dir);
	if (read_errno != 0) {
		message_error("%s: %s", path.c_str(), strerror(read_errno));
		return true;
	}

	const char *names = l.names.data();
	std::sort(l.order.begin(), l.order.end(),
		  [names](size_t a, size_t b) { return strcmp(names + a, names + b) < 0; });
	return false;
}

// The d_type of the entry name in dir_fd, from its status when readdir did not tell;
// DT_UNKNOWN after reporting that it cannot be had (it has gone, say).
unsigned char entry_type(unsigned char type, int dir_fd, const char *name, const std::string &path)
{
	if (type != DT_UNKNOWN)
		return type;

	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
		message_error("%s: %s", path.c_str(), strerror(errno));
		return DT_UNKNOWN;
	}
	if (S_ISREG(st.st_mode))
		return DT_REG;
	if (S_ISDIR(st.st_mode))
		return DT_DIR;
	if (S_ISLNK(st.st_mode))
		return DT_LNK;
	return DT_FIFO; // any other kind: all are skipped alike
}

// Whether a directory that could not be opened without following a link is one now.
// errno is kept.
bool is_link(int dir_fd, const char *name)
{
	if (errno != ELOOP && errno != ENOTDIR)
		return false;
	const int saved_errno = errno;
	struct stat st;
	const bool link =
		fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
	errno = saved_errno;
	return link;
}

void skip_link(const std::string &path)
{
	message(V_VERBOSE, _("%s: Is a symbolic link, skipping"), path.c_str());
}

} // namespace

void walk_run(const char *name, void (*run)(const char *name))
{
	if (name == stdin_filename) {
		run(name);
		return;
	}

	const bool follow = opt_stdout || opt_force || opt_mode == MODE_LIST;
	level top;
	top.fd = open(name, follow ? dir_flags : subdir_flags);
	if (top.fd == -1) {
		// Anything but a directory is a named file: its rules say what it is.
		run(name);
		return;
	}
	std::string path = name;
	if (identify(top, path) || read_entries(top, path))
		return;

	if (path.back() != '/')
		path += '/';
	top.path_len = path.size();
	const size_t below = path.size();

	std::vector<level> levels;
	levels.push_back(std::move(top));
	while (!levels.empty() && !user_abort) {
		level &dir = levels.back();
		if (dir.next == dir.order.size()) {
			levels.pop_back();
			continue;
		}

		const char *entry = dir.names.data() + dir.order[dir.next++];
		path.resize(dir.path_len);
		path += entry;

		switch (entry_type(static_cast<unsigned char>(entry[-1]), dir.fd, entry, path)) {
		case DT_UNKNOWN:
			break;

		case DT_REG: {
			if (!suffix_walk_takes(path.c_str()))
				break;
			const io_walk_entry file = {path.c_str(), dir.fd,
						    path.c_str() + dir.path_len,
						    path.c_str() + below};
			io_set_walk_entry(&file);
			run(file.path);
			io_set_walk_entry(nullptr);
			break;
		}

		case DT_DIR: {
			level sub;
			sub.fd = openat(dir.fd, entry, subdir_flags);
			if (sub.fd == -1) {
				if (is_link(dir.fd, entry))
					skip_link(path); // it has become one since
				else
					message_error("%s: %s", path.c_str(), strerror(errno));
				break;
			}
			if (identify(sub, path))
				break;
			const bool is_ancestor =
				std::any_of(levels.begin(), levels.end(), [&sub](const level &l) {
					return l.dev == sub.dev && l.ino == sub.ino;
				});
			if (is_ancestor) {
				message(V_VERBOSE, _("%s: File system loop, skipping"),
					path.c_str());
				break;
			}
			// The destinations go there: walked, they would be taken again.
			if (io_is_output_dir(sub.dev, sub.ino)) {
				message(V_VERBOSE, _("%s: Is the output directory, skipping"),
					path.c_str());
				break;
			}
			if (read_entries(sub, path))
				break;
			path += '/';
			sub.path_len = path.size();
			levels.push_back(std::move(sub)); // dir is invalid from here
			break;
		}

		case DT_LNK:
			skip_link(path);
			break;

		default:
			message(V_VERBOSE, _("%s: Not a regular file, skipping"), path.c_str());
			break;
		}
	}
}
