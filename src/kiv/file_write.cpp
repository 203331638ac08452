// A pair's output on its way to the destination: gathered in the pair's stage into large
// writes, the coder coding straight into the stage's pieces; whole zero pieces of 8192
// bytes made holes; and what was written taken back for a reader of damaged data.
#include "file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "i18n.h"
#include "message.h"
#include "signals.h"

namespace
{

// Output is gathered into the pair's stage->out and written when out_limit of it is
// full.
constexpr size_t OUT_STAGE_SIZE = IO_OUT_STAGE_SIZE;

// What is gathered for a destination that is not a regular file (a pipe, a terminal)
// before it is written: a pipe's usual capacity. A write into a full pipe then waits
// before it has written anything, and a termination signal gives it up: a reader that
// takes nothing does not keep kiv alive. A larger write would wait with part of it
// written, and go on waiting after the signal.
constexpr size_t OUT_PIPE_SIZE = 64 << 10;
static_assert(OUT_PIPE_SIZE <= OUT_STAGE_SIZE && OUT_PIPE_SIZE % IO_BUFFER_SIZE == 0);

bool is_sparse(const io_buf *buf)
{
	for (uint64_t word : buf->u64)
		if (word != 0)
			return false;
	return true;
}

// Writes size bytes of buf to the destination descriptor. Returns true on failure
// (reported unless it was EPIPE or a termination signal).
bool write_all(file_pair *pair, const uint8_t *buf, size_t size)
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
						  : write_all(pair, bytes, size);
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

} // namespace

bool io_write_now(file_pair *pair, const uint8_t *buf, size_t size)
{
	return write_all(pair, buf, size);
}

void io_write_start(file_pair *pair, bool regular)
{
	// Also with a sink: its pieces are what the main thread writes to the pipe, and one
	// larger than the pipe goes on waiting after a signal.
	pair->out_limit = regular ? OUT_STAGE_SIZE : OUT_PIPE_SIZE;
}

void io_flush_before_line(void *arg)
{
	auto *pair = static_cast<file_pair *>(arg);
	if (pair == nullptr || pair->out_end == pair->out_pos)
		return;
	const int saved_errno = errno;
	(void)stage_flush(pair);
	errno = saved_errno;
}

bool io_end_holes(file_pair *pair)
{
	// Seek to one byte short of the end and write that byte, so that the file gets its
	// full length even when it ends in a hole.
	return seek_over_pending(pair, pair->dest_pending_sparse - 1) ||
	       write_all(pair, reinterpret_cast<const uint8_t *>(""), 1);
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
