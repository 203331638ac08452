#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "signals.h"
#include "suffix.h"
#include "util.h"

namespace
{

char stdout_name[] = "(stdout)";

// Output is gathered into the pair's stage->out and written when it is full, input read
// ahead into stage->in (from a regular file only: what is read from standard input or a
// pipe is never more than the coder asks for).
constexpr size_t OUT_STAGE_SIZE = IO_OUT_STAGE_SIZE;
constexpr size_t IN_STAGE_SIZE = IO_IN_STAGE_SIZE;

// What is gathered for a destination that is not a regular file (a pipe, a terminal)
// before it is written: a pipe's usual capacity. A write into a full pipe then waits
// before it has written anything, and a termination signal gives it up: a reader that
// takes nothing does not keep kiv alive. A larger write would wait with part of it
// written, and go on waiting after the signal.
constexpr size_t OUT_PIPE_SIZE = 64 << 10;
static_assert(OUT_PIPE_SIZE <= OUT_STAGE_SIZE && OUT_PIPE_SIZE % IO_BUFFER_SIZE == 0);

struct file_io_state {
	bool warn_fchown = false;
	bool told_recursive = false; // a skipped directory has been told that -r walks it
	bool try_sparse = true;
	// Nonzero only while O_APPEND is off standard output: the flags to restore.
	int stdout_flags = 0;
	const io_walk_entry *walk_entry = nullptr;

	// The coder may have several pairs open at once, each in a thread of its own: what
	// the pairs share below (the output directory's kept descriptor, stdout_flags) is
	// changed under this lock.
	std::mutex shared;

	// --output-dir: its descriptor (-1 without it) and its name as messages show it; the
	// directory below it that the last walked destination went to, kept open for the
	// next ones, which mostly go there too.
	int out_fd = -1;
	dev_t out_dev = 0;
	ino_t out_ino = 0;
	std::string out_name;
	std::string out_sub;
	int out_sub_fd = -1;
};
file_io_state S;

// RAII for a critical section: termination and progress signals are held back.
struct signals_blocked {
	signals_blocked() { signals_block(); }
	~signals_blocked() { signals_unblock(); }
	signals_blocked(const signals_blocked &) = delete;
	signals_blocked &operator=(const signals_blocked &) = delete;
};

// How a directory is opened below a directory of the walk or the output directory: never
// through a link, so that nothing outside is reached.
constexpr int subdir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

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

// Opens the directory sub (a path of names without "." or "..") below the output
// directory, one level at a time and never through a link. With make, each missing one is
// made as mkdir -p makes it, under the umask, and noted in pair's made; a failure is
// reported. Returns the descriptor (S.out_fd for an empty sub; any other is the caller's
// to close), or -1.
int open_below(std::string_view sub, file_pair *made_for)
{
	std::string name = S.out_name;
	int fd = S.out_fd;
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
		if (fd != S.out_fd)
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
// or -1 after reporting why it cannot be had. Under S.shared.
int output_subdir(file_pair *pair)
{
	if (pair->walk == nullptr)
		return S.out_fd;
	const std::string_view sub(pair->walk->below,
				   static_cast<size_t>(pair->walk->base - pair->walk->below));
	if (sub.empty())
		return S.out_fd;
	if (S.out_sub_fd != -1 && sub == S.out_sub)
		return S.out_sub_fd;

	if (S.out_sub_fd != -1)
		close(S.out_sub_fd);
	S.out_sub_fd = -1;

	// The walk's names hold no "." or "..": every step goes one level down.
	const int fd = open_below(sub, pair);
	if (fd == -1)
		return -1;
	S.out_sub.assign(sub);
	S.out_sub_fd = fd;
	return fd;
}

// Removes the directories that open_below made for a destination that has failed,
// deepest first, as long as they are empty: nothing was put in them.
void remove_made_dirs(file_pair *pair)
{
	if (pair->made.empty())
		return;
	std::lock_guard lock(S.shared);
	// The directory kept open for the next destinations may be one of them.
	if (S.out_sub_fd != -1)
		close(S.out_sub_fd);
	S.out_sub_fd = -1;
	S.out_sub.clear();

	std::string_view made = pair->made;
	while (made.size() > pair->made_from) {
		const size_t slash = made.rfind('/');
		const std::string_view parent = made.substr(0, slash == made.npos ? 0 : slash);
		const std::string base(made.substr(slash == made.npos ? 0 : slash + 1));
		const int fd = open_below(parent, nullptr);
		if (fd == -1)
			break;
		const bool removed = unlinkat(fd, base.c_str(), AT_REMOVEDIR) == 0;
		if (fd != S.out_fd)
			close(fd);
		if (!removed)
			break;
		made = parent;
	}
	pair->made.clear();
}

// Names the destination: beside the source, or in the output directory with the base
// name the suffix rules give. Returns true on failure (reported).
bool dest_name_at(file_pair *pair)
{
	pair->dest_name = suffix_get_dest_name(pair->src_name);
	if (pair->dest_name == nullptr)
		return true;

	if (S.out_fd == -1) {
		// The suffix rules change only the end of the base name.
		pair->dest_dir_fd = pair->src_dir_fd;
		pair->dest_base = pair->dest_name + (pair->src_base - pair->src_name);
		return false;
	}

	pair->dest_dir_fd = output_subdir(pair);
	// The kept descriptor changes with the next walked directory: a pair that lives on
	// beside others needs its own.
	if (pair->dest_dir_fd != -1 && pair->dest_dir_fd != S.out_fd && !pair->kept_name.empty()) {
		pair->dest_dir_fd = fcntl(pair->dest_dir_fd, F_DUPFD_CLOEXEC, 0);
		if (pair->dest_dir_fd == -1)
			message_error("%s: %s", pair->dest_name, strerror(errno));
		else
			pair->owns_dest_dir = true;
	}
	if (pair->dest_dir_fd == -1) {
		free(pair->dest_name);
		pair->dest_name = nullptr;
		return true;
	}

	const char *slash = strrchr(pair->dest_name, '/');
	std::string name = S.out_name;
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

bool io_open_dest_real(file_pair *pair)
{
	if (opt_stdout || pair->src_fd == STDIN_FILENO) {
		pair->dest_name = stdout_name;
		pair->dest_fd = STDOUT_FILENO;
	} else {
		if (dest_name_at(pair))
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
	pair->out_limit = pair->sink != nullptr || (known && S_ISREG(pair->dest_st.st_mode))
				  ? OUT_STAGE_SIZE
				  : OUT_PIPE_SIZE;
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

bool is_sparse(const io_buf *buf)
{
	for (uint64_t word : buf->u64)
		if (word != 0)
			return false;
	return true;
}

bool io_write_buf(file_pair *pair, const uint8_t *buf, size_t size)
{
	while (size > 0) {
		const ssize_t amount = write(pair->dest_fd, buf, size);
		if (amount == -1) {
			if (errno == EINTR) {
				if (user_abort)
					return true;
				continue;
			}
			// The reader has gone. SIGPIPE has set user_abort and the process
			// will die by it, so no message. With SIGPIPE ignored nothing else
			// would tell that the output is incomplete: that is a write error.
			if (errno == EPIPE && user_abort)
				return true;

			message_error(_("%s: Write error: %s"), pair->dest_name, strerror(errno));
			return true;
		}
		buf += amount;
		size -= static_cast<size_t>(amount);
	}
	return false;
}

bool seek_over_pending(file_pair *pair, off_t amount)
{
	if (lseek(pair->dest_fd, amount, SEEK_CUR) == -1) {
		message_error(_("%s: Seeking failed when trying to create a sparse file: %s"),
			      pair->dest_name, strerror(errno));
		return true;
	}
	return false;
}

uint8_t *stage_bytes(const file_pair *pair)
{
	return reinterpret_cast<uint8_t *>(pair->stage->out);
}

// Writes the gathered output. A failure is final for the destination; what it did not
// take is dropped, as a write that a signal ends.
bool stage_flush(file_pair *pair)
{
	if (pair->out_failed)
		return true;
	const size_t size = pair->out_end - pair->out_pos;
	if (size == 0)
		return false;

	// Emptied first: the message about a failure must not flush it again. out_end stays,
	// since the piece the coder codes into may lie there.
	const uint8_t *bytes = stage_bytes(pair) + pair->out_pos;
	pair->out_pos = pair->out_end;
	const bool failed = pair->sink != nullptr ? pair->sink->write(pair->sink->arg, bytes, size)
						  : io_write_buf(pair, bytes, size);
	if (failed) {
		pair->out_failed = true;
		return true;
	}
	return false;
}

// Makes room for size more bytes at out_end, there at the start of a piece if whole: an
// empty stage begins again at its start, a full one is written first. Returns true on
// failure (reported).
bool stage_room(file_pair *pair, size_t size, bool whole)
{
	if (pair->out_pos == pair->out_end)
		pair->out_pos = pair->out_end = 0;
	if (pair->out_end + size <= pair->out_limit &&
	    (!whole || pair->out_end % IO_BUFFER_SIZE == 0))
		return false;
	const bool failed = stage_flush(pair);
	pair->out_pos = pair->out_end = 0;
	return failed;
}

// Takes the gathered output past its end, writing it when the stage is full.
bool stage_grown(file_pair *pair, size_t size)
{
	pair->out_end += size;
	return pair->out_end == pair->out_limit && stage_flush(pair);
}

enum take_result { TAKE_GATHER, TAKE_DONE, TAKE_FAILED };

// What comes of size bytes of output in buf before they are gathered: with sparse output
// a whole zero buffer becomes a hole and nothing stays nothing; before other bytes a
// pending hole is sought over.
take_result take_sparse(file_pair *pair, const io_buf *buf, size_t size)
{
	if (pair->out_failed)
		return TAKE_FAILED;
	if (!pair->dest_try_sparse)
		return TAKE_GATHER;
	if (size == IO_BUFFER_SIZE && is_sparse(buf)) {
		// What was gathered lies before the hole.
		if (stage_flush(pair))
			return TAKE_FAILED;
		pair->dest_pending_sparse += IO_BUFFER_SIZE;
		return TAKE_DONE;
	}
	if (size == 0)
		return TAKE_DONE;
	if (pair->dest_pending_sparse > 0) {
		const bool failed = seek_over_pending(pair, pair->dest_pending_sparse);
		pair->dest_pending_sparse = 0; // a failure is reported and not tried again
		if (failed)
			return TAKE_FAILED;
	}
	return TAKE_GATHER;
}

// Whether a read from fd would not wait.
bool input_ready(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

// One read of at most size bytes. Returns the count, 0 at the end of the input (src_eof
// set), or SIZE_MAX after an error (reported; src_eof set) or a termination signal.
// Before a read that would wait for its source (a pipe, a terminal), the gathered output
// is written: whoever reads it may be what the source waits for.
size_t read_some(file_pair *pair, uint8_t *buf, size_t size)
{
	for (;;) {
		if (pair->out_end != pair->out_pos && !pair->read_ahead &&
		    !input_ready(pair->src_fd) && stage_flush(pair))
			return SIZE_MAX;

		const ssize_t amount = read(pair->src_fd, buf, size);
		if (amount > 0)
			return static_cast<size_t>(amount);
		if (amount == 0) {
			pair->src_eof = true;
			return 0;
		}
		if (errno == EINTR) {
			if (user_abort)
				return SIZE_MAX;
			continue;
		}
		message_error(_("%s: Read error: %s"), pair->src_name, strerror(errno));
		pair->src_eof = true;
		return SIZE_MAX;
	}
}

// io_flush for the message layer: called before any line is printed about the file of
// pair (the message layer's output argument). A failure is reported and makes the file
// fail.
void flush_staged(void *arg)
{
	auto *pair = static_cast<file_pair *>(arg);
	if (pair == nullptr || pair->out_end == pair->out_pos)
		return;
	const int saved_errno = errno;
	(void)stage_flush(pair);
	errno = saved_errno;
}

} // namespace

void io_init()
{
	ravlib_open_stdxxx(E_ERROR);
	S.warn_fchown = geteuid() == 0;
	message_set_output_hook(&flush_staged);
}

void io_no_sparse()
{
	S.try_sparse = false;
}

void io_set_walk_entry(const io_walk_entry *entry)
{
	S.walk_entry = entry;
}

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

	S.out_fd = fd;
	S.out_dev = st.st_dev;
	S.out_ino = st.st_ino;
	S.out_name = name;
}

void io_names_of(const char *src_name, io_names *names)
{
	*names = io_names{};
	const bool walked = S.walk_entry != nullptr && S.walk_entry->path == src_name;
	struct stat st;
	const char *base = src_name;
	if (walked) {
		base = S.walk_entry->base;
		if (fstat(S.walk_entry->dir_fd, &st) != 0)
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
	if (S.out_fd == -1) {
		names->dest_dev = names->src_dev;
		names->dest_ino = names->src_ino;
		names->dest = dest + (base - src_name);
	} else {
		names->dest_dev = S.out_dev;
		names->dest_ino = S.out_ino;
		names->dest_in_output = true;
		if (walked)
			names->dest.assign(S.walk_entry->below, S.walk_entry->base);
		names->dest += dest_base;
		path = S.out_name + (S.out_name.back() == '/' ? "" : "/") + names->dest;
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
	return S.out_fd != -1 && dev == S.out_dev && ino == S.out_ino;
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
	if (S.walk_entry != nullptr && S.walk_entry->path == src_name)
		pair->walk = S.walk_entry;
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
	if (pair->dest_fd != -1 && stage_flush(pair))
		success = false;

	// A failed file's output stays on standard output, so its zeros must be there
	// too: the next file's output goes behind them.
	if ((success || pair->dest_fd == STDOUT_FILENO) && pair->dest_try_sparse &&
	    pair->dest_pending_sparse > 0) {
		// Seek to one byte short of the end and write that byte, so that the file
		// gets its full length even when it ends in a hole.
		if (seek_over_pending(pair, pair->dest_pending_sparse - 1))
			success = false;
		else if (io_write_buf(pair, reinterpret_cast<const uint8_t *>(""), 1))
			success = false;
	}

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
		remove_made_dirs(pair);
	pair->made.clear();
	if (pair->owns_dest_dir)
		close(pair->dest_dir_fd);
	if (pair->owns_src_dir)
		close(pair->src_dir_fd);
	pair->owns_dest_dir = pair->owns_src_dir = false;
}

bool io_write_now(file_pair *pair, const uint8_t *buf, size_t size)
{
	return io_write_buf(pair, buf, size);
}

size_t io_read(file_pair *pair, io_buf *buf, size_t size)
{
	size_t done = 0;

	// In pieces until size bytes are in: a pipe may give a few at a time. The end of the
	// input is noted only when a read finds it, as without in_stage.
	while (done < size) {
		size_t amount;
		if (pair->read_ahead && pair->stage != nullptr) {
			if (pair->in_pos == pair->in_end) {
				const size_t got = read_some(pair, pair->stage->in, IN_STAGE_SIZE);
				if (got == SIZE_MAX)
					return SIZE_MAX;
				pair->in_pos = 0;
				pair->in_end = got;
			}
			amount = std::min(size - done, pair->in_end - pair->in_pos);
			memcpy(buf->u8 + done, pair->stage->in + pair->in_pos, amount);
			pair->in_pos += amount;
		} else {
			amount = read_some(pair, buf->u8 + done, size - done);
			if (amount == SIZE_MAX)
				return SIZE_MAX;
		}
		if (amount == 0)
			break;
		done += amount;
	}

	return done;
}

bool io_pread(file_pair *pair, io_buf *buf, size_t size, off_t pos)
{
	// pread: neither the file's offset nor what the pair's stage read ahead for io_read moves,
	// and only what was asked for is read.
	size_t done = 0;
	while (done < size) {
		const ssize_t amount = pread(pair->src_fd, buf->u8 + done, size - done,
					     pos + static_cast<off_t>(done));
		if (amount > 0) {
			done += static_cast<size_t>(amount);
			continue;
		}
		if (amount == 0) {
			message_error(_("%s: Unexpected end of file"), pair->src_name);
			return true;
		}
		if (errno == EINTR) {
			if (user_abort)
				return true;
			continue;
		}
		if (errno == ESPIPE || errno == EINVAL)
			message_error(_("%s: Error seeking the file: %s"), pair->src_name,
				      strerror(errno));
		else
			message_error(_("%s: Read error: %s"), pair->src_name, strerror(errno));
		return true;
	}
	return false;
}

bool io_write(file_pair *pair, const io_buf *buf, size_t size)
{
	const take_result taken = take_sparse(pair, buf, size);
	if (taken != TAKE_GATHER)
		return taken == TAKE_FAILED;
	if (stage_room(pair, size, false))
		return true;
	memcpy(stage_bytes(pair) + pair->out_end, buf->u8, size);
	return stage_grown(pair, size);
}

io_buf *io_out_piece(file_pair *pair)
{
	(void)stage_room(pair, IO_BUFFER_SIZE, true); // a failure is io_write_piece's
	return &pair->stage->out[pair->out_end / IO_BUFFER_SIZE];
}

bool io_write_piece(file_pair *pair, size_t size)
{
	// Where io_out_piece lent it: out_end moves only with what is gathered.
	const io_buf *piece = &pair->stage->out[pair->out_end / IO_BUFFER_SIZE];
	const take_result taken = take_sparse(pair, piece, size);
	if (taken != TAKE_GATHER)
		return taken == TAKE_FAILED;
	return stage_grown(pair, size);
}

bool io_flush(file_pair *pair)
{
	return pair->dest_fd != -1 && stage_flush(pair);
}

bool io_write_zeros(file_pair *pair, uint64_t size)
{
	if (pair->out_failed)
		return true;

	if (pair->dest_try_sparse) {
		// What was gathered lies before the hole.
		if (stage_flush(pair))
			return true;
		pair->dest_pending_sparse += static_cast<off_t>(size);
		return false;
	}

	while (size > 0) {
		if (stage_room(pair, 1, false))
			return true;
		const size_t amount = static_cast<size_t>(
			std::min<uint64_t>(size, pair->out_limit - pair->out_end));
		memset(stage_bytes(pair) + pair->out_end, 0, amount);
		size -= amount;
		if (stage_grown(pair, amount))
			return true;
	}
	return false;
}

bool io_seek_src(file_pair *pair, uint64_t pos)
{
	const auto offset = static_cast<off_t>(pos);
	if (offset < 0 || lseek(pair->src_fd, offset, SEEK_SET) != offset) {
		message_error(_("%s: Error seeking the file: %s"), pair->src_name, strerror(errno));
		return true;
	}
	pair->src_eof = false;
	pair->in_pos = pair->in_end = 0; // what was read ahead lies elsewhere
	return false;
}

bool io_can_take_back(const file_pair *pair)
{
	// Standard output gets sparse output only when it is a regular file written at its
	// end; a file of our own always is one.
	return pair->dest_fd != -1 && (pair->dest_fd != STDOUT_FILENO || pair->dest_try_sparse);
}

bool io_take_back(file_pair *pair, uint64_t size)
{
	const auto pending = static_cast<uint64_t>(pair->dest_pending_sparse);
	if (size <= pending) {
		pair->dest_pending_sparse -= static_cast<off_t>(size);
		return false;
	}
	size -= pending;
	pair->dest_pending_sparse = 0;

	// What is still gathered is the last of it (never with a hole pending before it).
	const auto staged =
		static_cast<size_t>(std::min<uint64_t>(size, pair->out_end - pair->out_pos));
	pair->out_end -= staged;
	size -= staged;
	if (size == 0 && pair->out_end > pair->out_pos)
		return false;

	// The position can lie beyond the file's end: a hole sought over for output that is
	// now taken back. What of that hole stays before the new end is pending again, so
	// that closing the file still gives it its length.
	const off_t end = lseek(pair->dest_fd, 0, SEEK_CUR);
	struct stat st;
	if (end == -1 || fstat(pair->dest_fd, &st) != 0) {
		message_error(_("%s: Cannot take back what was written: %s"), pair->dest_name,
			      strerror(errno));
		return true;
	}
	if (static_cast<uint64_t>(end) < size) {
		message_error(_("%s: Cannot take back what was written: %s"), pair->dest_name,
			      strerror(EINVAL));
		return true;
	}
	const off_t target = end - static_cast<off_t>(size);
	const off_t written_end = std::min(target, st.st_size);
	if ((written_end < st.st_size && ftruncate(pair->dest_fd, written_end) != 0) ||
	    lseek(pair->dest_fd, written_end, SEEK_SET) == -1) {
		message_error(_("%s: Cannot take back what was written: %s"), pair->dest_name,
			      strerror(errno));
		return true;
	}
	pair->dest_pending_sparse = target - written_end;
	return false;
}
