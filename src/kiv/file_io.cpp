// A file pair's life: the source checked and opened, the destination created, and the
// pair closed, with the source's attributes copied to the destination and a file removed
// only while it is still the one that was opened.
#include "file_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "dest_place.h"
#include "file_write.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "signals.h"
#include "util.h"

namespace
{

char stdout_name[] = "(stdout)";

struct file_io_state {
	bool warn_fchown = false;
	bool told_recursive = false; // a skipped directory has been told that -r walks it
	bool try_sparse = true;
	// Nonzero only while O_APPEND is off standard output: the flags to restore.
	int stdout_flags = 0;
	const io_walk_entry *walk_entry = nullptr;

	// The coder may have several pairs open at once, each in a thread of its own:
	// stdout_flags, which they share, is changed under this lock.
	std::mutex shared;
};
file_io_state S;

// RAII for a critical section: termination and progress signals are held back.
struct signals_blocked {
	signals_blocked() { signals_block(); }
	~signals_blocked() { signals_unblock(); }
	signals_blocked(const signals_blocked &) = delete;
	signals_blocked &operator=(const signals_blocked &) = delete;
};

// Removes name (base in dir_fd) only if it is still the file described by known_st.
// Forced, a named file is found through a link; a walked one never is.
void io_unlink(const file_pair *pair, int dir_fd, const char *base, const char *name,
	       const struct stat *known_st)
{
	const int stat_flags = opt_force && pair->walk == nullptr ? 0 : AT_SYMLINK_NOFOLLOW;
	struct stat new_st;
	const int r = fstatat(dir_fd, base, &new_st, stat_flags);
	if (r != 0 || new_st.st_dev != known_st->st_dev || new_st.st_ino != known_st->st_ino) {
		message_error(_("%s: File seems to have been moved, not removing"), name);
	} else if (unlinkat(dir_fd, base, 0) != 0) {
		message_error(_("%s: Cannot remove: %s"), name, strerror(errno));
	}
}

void io_copy_attrs(const file_pair *pair)
{
	if (fchown(pair->dest_fd, pair->src_st.st_uid, static_cast<gid_t>(-1)) != 0 &&
	    S.warn_fchown)
		message_warning(_("%s: Cannot set the file owner: %s"), pair->dest_name,
				strerror(errno));

	mode_t mode;
	if (fchown(pair->dest_fd, static_cast<uid_t>(-1), pair->src_st.st_gid) != 0) {
		message_warning(_("%s: Cannot set the file group: %s"), pair->dest_name,
				strerror(errno));
		// The file has the wrong group: give group and others only what the source
		// gave both.
		const mode_t src = pair->src_st.st_mode;
		const mode_t common = ((src & 0070) >> 3) & (src & 0007);
		mode = (src & 0700) | (common << 3) | common;
	} else {
		mode = pair->src_st.st_mode & 0777;
	}

	if (fchmod(pair->dest_fd, mode) != 0)
		message_warning(_("%s: Cannot set the file permissions: %s"), pair->dest_name,
				strerror(errno));

	const struct timespec times[2] = {pair->src_st.st_atim, pair->src_st.st_mtim};
	(void)futimens(pair->dest_fd, times);
}

bool io_open_src_real(file_pair *pair)
{
	if (pair->src_name == stdin_filename) {
		pair->src_fd = STDIN_FILENO;
		return false;
	}

	// A walked file is never reached through a link, and must still be the regular file
	// the walk saw: one that has become a FIFO since must not block the open.
	const bool walked = pair->walk != nullptr;
	const bool follow_symlinks = (opt_stdout || opt_force) && !walked;
	const bool reg_files_only = !opt_stdout || walked;

	int flags = O_RDONLY | O_NOCTTY;
	if (reg_files_only)
		flags |= O_NONBLOCK; // opening a FIFO or a device must not block
	if (!follow_symlinks)
		flags |= O_NOFOLLOW;

	// An open that may block (a FIFO without a writer) must stay interruptible.
	if (!reg_files_only)
		signals_unblock();
	do {
		pair->src_fd = openat(pair->src_dir_fd, pair->src_base, flags);
	} while (pair->src_fd == -1 && errno == EINTR && !user_abort);
	if (!reg_files_only)
		signals_block();

	if (pair->src_fd == -1) {
		if (errno == EINTR)
			return true;

		bool was_symlink = false;
		if (errno == ELOOP && !follow_symlinks) {
			const int saved_errno = errno;
			struct stat st;
			was_symlink = fstatat(pair->src_dir_fd, pair->src_base, &st,
					      AT_SYMLINK_NOFOLLOW) == 0 &&
				      S_ISLNK(st.st_mode);
			errno = saved_errno;
		}

		if (was_symlink)
			message_warning(_("%s: Is a symbolic link, skipping"), pair->src_name);
		else
			message_error("%s: %s", pair->src_name, strerror(errno));
		return true;
	}

	auto fail = [pair] {
		close(pair->src_fd);
		pair->src_fd = -1;
		return true;
	};

	if (reg_files_only) {
		const int fl = fcntl(pair->src_fd, F_GETFL);
		if (fl == -1 || fcntl(pair->src_fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
			message_error("%s: %s", pair->src_name, strerror(errno));
			return fail();
		}
	}

	if (fstat(pair->src_fd, &pair->src_st) != 0) {
		message_error("%s: %s", pair->src_name, strerror(errno));
		return fail();
	}

	if (S_ISDIR(pair->src_st.st_mode)) {
		message_warning(_("%s: Is a directory, skipping"), pair->src_name);
		if (!S.told_recursive) {
			S.told_recursive = true;
			message(V_WARNING, _("Use -r (--recursive) to walk directories"));
		}
		return fail();
	}

	if (reg_files_only && !S_ISREG(pair->src_st.st_mode)) {
		message_warning(_("%s: Not a regular file, skipping"), pair->src_name);
		return fail();
	}

	if (!opt_stdout && !opt_force) {
		if (pair->src_st.st_mode & (S_ISUID | S_ISGID)) {
			message_warning(_("%s: File has setuid or setgid bit set, skipping"),
					pair->src_name);
			return fail();
		}
		if (pair->src_st.st_mode & S_ISVTX) {
			message_warning(_("%s: File has sticky bit set, skipping"), pair->src_name);
			return fail();
		}
		if (pair->src_st.st_nlink > 1) {
			message_warning(_("%s: Input file has more than one hard link, skipping"),
					pair->src_name);
			return fail();
		}
	}

	return false;
}

bool io_open_dest_real(file_pair *pair)
{
	if (opt_stdout || pair->src_fd == STDIN_FILENO) {
		pair->dest_name = stdout_name;
		pair->dest_fd = STDOUT_FILENO;
	} else {
		if (io_dest_place(pair))
			return true;

		// A destination name that leads to the very file being read (the source is
		// a followed link to it) must not go: if the work then failed, nothing would
		// be left of the source.
		struct stat st;
		if (opt_force &&
		    fstatat(pair->dest_dir_fd, pair->dest_base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    st.st_dev == pair->src_st.st_dev && st.st_ino == pair->src_st.st_ino) {
			message_error(_("%s: Is the source file, not removing"), pair->dest_name);
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return true;
		}

		if (opt_force && unlinkat(pair->dest_dir_fd, pair->dest_base, 0) != 0 &&
		    errno != ENOENT) {
			message_error(_("%s: Cannot remove: %s"), pair->dest_name, strerror(errno));
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return true;
		}

		pair->dest_fd = openat(pair->dest_dir_fd, pair->dest_base,
				       O_WRONLY | O_NOCTTY | O_CREAT | O_EXCL, 0600);
		if (pair->dest_fd == -1) {
			message_error("%s: %s", pair->dest_name, strerror(errno));
			free(pair->dest_name);
			pair->dest_name = nullptr;
			return true;
		}
	}

	const bool known = fstat(pair->dest_fd, &pair->dest_st) == 0;
	io_write_start(pair, known && S_ISREG(pair->dest_st.st_mode));
	if (!known) {
		// Never passes the identity check of io_unlink.
		pair->dest_st.st_dev = 0;
		pair->dest_st.st_ino = 0;
		return false;
	}

	if (!S.try_sparse || opt_mode != MODE_DECOMPRESS)
		return false;

	if (pair->dest_fd == STDOUT_FILENO) {
		// Its output goes elsewhere first, and is written later in other pieces.
		if (pair->sink != nullptr)
			return false;
		if (!S_ISREG(pair->dest_st.st_mode))
			return false;

		const int flags = fcntl(STDOUT_FILENO, F_GETFL);
		if (flags == -1)
			return false;

		if (flags & O_APPEND) {
			// Holes need a real position; append mode would put every write at
			// the end regardless of the seeks.
			if (lseek(STDOUT_FILENO, 0, SEEK_END) == -1)
				return false;
			if (fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_APPEND) == -1)
				return false;
			S.stdout_flags = flags;
		} else if (lseek(STDOUT_FILENO, 0, SEEK_CUR) != pair->dest_st.st_size) {
			// Writing would not start at the end: holes would corrupt the file.
			return false;
		}
	}

	pair->dest_try_sparse = true;
	return false;
}

// Closes the destination, removing it unless success. The name stays until the pair ends.
bool io_close_dest(file_pair *pair, bool success)
{
	if (pair->dest_fd == STDOUT_FILENO) {
		std::lock_guard lock(S.shared);
		if (S.stdout_flags != 0) {
			const int flags = S.stdout_flags;
			S.stdout_flags = 0;
			if (fcntl(STDOUT_FILENO, F_SETFL, flags) == -1) {
				message_error(_("Error restoring the O_APPEND flag to standard "
						"output: %s"),
					      strerror(errno));
				return true;
			}
		}
	}

	if (pair->dest_fd == -1 || pair->dest_fd == STDOUT_FILENO)
		return false;

	if (close(pair->dest_fd) != 0) {
		message_error(_("%s: Closing the file failed: %s"), pair->dest_name,
			      strerror(errno));
		// Its contents cannot be trusted.
		io_unlink(pair, pair->dest_dir_fd, pair->dest_base, pair->dest_name,
			  &pair->dest_st);
		free(pair->dest_name);
		pair->dest_name = nullptr;
		pair->dest_fd = -1;
		return true;
	}
	pair->dest_fd = -1;

	if (!success) {
		io_unlink(pair, pair->dest_dir_fd, pair->dest_base, pair->dest_name,
			  &pair->dest_st);
		free(pair->dest_name);
		pair->dest_name = nullptr;
	}
	return false;
}

void io_close_src(file_pair *pair, bool success)
{
	if (pair->src_fd != STDIN_FILENO && pair->src_fd != -1) {
		// Removed while still open, so that it is the very file that was read.
		if (success && !opt_keep_original && !pair->keep_src)
			io_unlink(pair, pair->src_dir_fd, pair->src_base, pair->src_name,
				  &pair->src_st);
		close(pair->src_fd);
		pair->src_fd = -1;
	}
}

} // namespace

void io_init()
{
	ravlib_open_stdxxx(E_ERROR);
	S.warn_fchown = geteuid() == 0;
	message_set_output_hook(&io_flush_before_line);
}

void io_no_sparse()
{
	S.try_sparse = false;
}

void io_set_walk_entry(const io_walk_entry *entry)
{
	S.walk_entry = entry;
}

const io_walk_entry *io_walked(const char *src_name)
{
	return S.walk_entry != nullptr && S.walk_entry->path == src_name ? S.walk_entry : nullptr;
}

bool io_open_src(file_pair *pair, const char *src_name, bool keep)
{
	*pair = file_pair{};
	if (is_empty_filename(src_name))
		return true;

	pair->src_name = src_name;
	pair->dest_name = nullptr;
	pair->src_fd = -1;
	pair->dest_fd = -1;
	pair->walk = io_walked(src_name);
	pair->src_dir_fd = pair->walk != nullptr ? pair->walk->dir_fd : AT_FDCWD;
	pair->src_base = pair->walk != nullptr ? pair->walk->base : src_name;
	pair->dest_dir_fd = AT_FDCWD;

	if (keep) {
		pair->kept_name = src_name;
		const char *name = pair->kept_name.c_str();
		pair->src_name = name;
		pair->src_base = name + (pair->src_base - src_name);
		if (pair->walk != nullptr) {
			const io_walk_entry &w = *pair->walk;
			pair->kept_walk = {name, -1, name + (w.base - w.path),
					   name + (w.below - w.path)};
			pair->kept_walk.dir_fd = fcntl(w.dir_fd, F_DUPFD_CLOEXEC, 0);
			if (pair->kept_walk.dir_fd == -1) {
				message_error("%s: %s", name, strerror(errno));
				return true;
			}
			pair->walk = &pair->kept_walk;
			pair->src_dir_fd = pair->kept_walk.dir_fd;
			pair->owns_src_dir = true;
		}
	}

	bool failed;
	{
		signals_blocked guard;
		failed = io_open_src_real(pair);
	}
	if (failed) {
		if (pair->owns_src_dir)
			close(pair->src_dir_fd);
		pair->owns_src_dir = false;
		return true;
	}

	// Standard input stays as it is: what the program does not use is left in it. The
	// listing reads a few bytes here and there.
	pair->read_ahead = pair->src_fd != STDIN_FILENO && S_ISREG(pair->src_st.st_mode) &&
			   opt_mode != MODE_LIST;
	return false;
}

bool io_open_dest(file_pair *pair)
{
	signals_blocked guard;
	std::lock_guard lock(S.shared);
	return io_open_dest_real(pair);
}

void io_close(file_pair *pair, bool success)
{
	// One section: no signal between closing the destination and removing the source.
	signals_blocked guard;
	if (io_close_dest_step(pair, success))
		success = false;
	io_close_src_step(pair, success, false);
}

bool io_close_dest_step(file_pair *pair, bool success)
{
	// The gathered output goes first, also when the file failed: on standard output it
	// stays, and a pipe's reader gets all that was coded before a signal.
	if (io_flush(pair))
		success = false;

	// A failed file's output stays on standard output, so its zeros must be there
	// too: the next file's output goes behind them.
	if ((success || pair->dest_fd == STDOUT_FILENO) && pair->dest_try_sparse &&
	    pair->dest_pending_sparse > 0 && io_end_holes(pair))
		success = false;

	signals_blocked guard;

	if (success && pair->dest_fd != -1 && pair->dest_fd != STDOUT_FILENO)
		io_copy_attrs(pair);

	if (io_close_dest(pair, success))
		success = false;
	return !success;
}

void io_close_src_step(file_pair *pair, bool success, bool undo)
{
	signals_blocked guard;

	if (undo && pair->dest_name != nullptr && pair->dest_name != stdout_name) {
		io_unlink(pair, pair->dest_dir_fd, pair->dest_base, pair->dest_name,
			  &pair->dest_st);
		success = false;
	}
	io_close_src(pair, success);

	if (pair->dest_name != stdout_name)
		free(pair->dest_name);
	pair->dest_name = nullptr;
	if (!success)
		io_dest_unmake(pair);
	pair->made.clear();
	if (pair->owns_dest_dir)
		close(pair->dest_dir_fd);
	if (pair->owns_src_dir)
		close(pair->src_dir_fd);
	pair->owns_dest_dir = pair->owns_src_dir = false;
}
