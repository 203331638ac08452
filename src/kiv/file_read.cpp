// A pair's source read: whole buffers as the coder asks for them, read ahead from a
// regular file through the pair's stage; positioned reads that leave that reading where
// it was; and the source moved for a reader that goes back or skips ahead.
#include "file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "file_write.h"
#include "i18n.h"
#include "message.h"
#include "signals.h"

namespace
{

// Input is read ahead into stage->in from a regular file only: what is read from
// standard input or a pipe is never more than the coder asks for.
constexpr size_t IN_STAGE_SIZE = IO_IN_STAGE_SIZE;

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
		    !input_ready(pair->src_fd) && io_flush(pair))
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

} // namespace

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
