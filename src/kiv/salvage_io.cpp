/*
 * Feeds the salvage decoder from a sliding window over the source and takes its output block by
 * block. The reader keeps the file's bytes from base to base + end in the window, with pos as the
 * read position; a fill slides and tops it up, and a seek moves pos or restarts the window. On the
 * sink side, room and produced alternate while a block decodes, then commit keeps the block or
 * discard drops it; zeros may follow a discard, and finish comes last. Output order holds because
 * a block is settled before the next starts.
 */
#include "salvage_io.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "file_read.h"
#include "file_write.h"
#include "hardware.h"

void salvage_reader_start(salvage_reader *r, file_pair *pair, io_buf *win, size_t units,
			  const io_buf *first, size_t size)
{
	*r = salvage_reader{};
	r->pair = pair;
	r->win = win;
	r->seekable = S_ISREG(pair->src_st.st_mode);
	r->capacity = units * IO_BUFFER_SIZE;
	if (r->seekable)
		r->size = static_cast<uint64_t>(pair->src_st.st_size);
	memcpy(r->bytes(), first->u8, size);
	r->end = size;
	r->src_pos = size;
	// A read shorter than a buffer marks the end of the input, so a full first buffer leaves eof
	// unset even if nothing follows; the next fill finds out.
	r->eof = size < IO_BUFFER_SIZE;
}

bool salvage_fill(salvage_reader *r, size_t want)
{
	while (r->end - r->pos < want && !r->eof) {
		if (r->end == r->capacity) {
			// Half the window stays behind pos for a search that goes back, unless
			// the file can be seeked back.
			const size_t keep = r->seekable ? 0 : r->capacity / 2;
			size_t from = r->pos > keep ? r->pos - keep : 0;
			// Sliding by whole units keeps end a multiple of IO_BUFFER_SIZE, which the read below
			// needs to land on a buffer. With pos at 7.5 of 8 units and keep 0, from becomes 7
			// units, so one stays and seven are free.
			from -= from % IO_BUFFER_SIZE;
			memmove(r->bytes(), r->bytes() + from, r->end - from);
			r->base += from;
			r->pos -= from;
			r->end -= from;
		}
		if (r->src_pos != r->base + r->end) {
			if (io_seek_src(r->pair, r->base + r->end))
				return true;
			r->src_pos = r->base + r->end;
		}
		const size_t n = io_read(r->pair, &r->win[r->end / IO_BUFFER_SIZE], IO_BUFFER_SIZE);
		if (n == SIZE_MAX)
			return true;
		r->end += n;
		r->src_pos += n;
		r->eof = n < IO_BUFFER_SIZE;
	}
	return false;
}

bool salvage_seek(salvage_reader *r, uint64_t to)
{
	if (to >= r->base && to <= r->base + r->end) {
		r->pos = static_cast<size_t>(to - r->base);
		return false;
	}
	if (r->seekable) {
		// Only the window is emptied here; the next fill sees that src_pos differs and seeks the
		// source. A target past the end stops at size, so callers compare offset() with what they
		// asked for.
		r->base = std::min(to, r->size);
		r->pos = r->end = 0;
		r->eof = false;
		return false;
	}
	if (to < r->base) {
		// The bytes before the window are gone from a pipe, so the position becomes the oldest
		// byte still held, which lies after the target.
		r->pos = 0;
		return false;
	}
	while (r->base + r->end < to && !r->eof) {
		r->pos = r->end;
		if (salvage_fill(r, 1))
			return true;
	}
	r->pos = static_cast<size_t>(std::min<uint64_t>(to - r->base, r->end));
	return false;
}

void salvage_sink_start(salvage_sink *s, file_pair *pair, io_buf *out)
{
	s->pair = pair;
	s->out = out;
	if (opt_mode == MODE_TEST)
		s->mode = SINK_TEST;
	else if (io_can_take_back(pair))
		s->mode = SINK_DIRECT;
	else
		s->mode = SINK_HELD;
}

uint64_t salvage_held_budget()
{
	return hardware_memlimit_threading_get(MODE_DECOMPRESS);
}

uint8_t *salvage_sink_room(salvage_sink *s, size_t *n)
{
	if (s->mode == SINK_HELD && !s->held_overflow) {
		if (s->held_size == s->held_units * IO_BUFFER_SIZE) {
			const size_t units = static_cast<size_t>(
				std::min<uint64_t>(std::max<size_t>(s->held_units * 2, 8),
						   salvage_held_budget() / IO_BUFFER_SIZE));
			void *grown = units > s->held_units
					      ? realloc(s->held.get(), units * sizeof(io_buf))
					      : nullptr;
			if (grown == nullptr) {
				// The block goes on decoding into the shared buffer, so its check is still
				// verified, but its bytes are not kept.
				s->held_overflow = true;
			} else {
				(void)s->held.release(); // realloc took it
				s->held.reset(static_cast<io_buf *>(grown));
				s->held_units = units;
			}
		}
		if (!s->held_overflow) {
			*n = s->held_units * IO_BUFFER_SIZE - s->held_size;
			return reinterpret_cast<uint8_t *>(s->held.get()) + s->held_size;
		}
	}
	if (s->mode == SINK_DIRECT) {
		*n = IO_BUFFER_SIZE - s->out_fill;
		return s->out->u8 + s->out_fill;
	}
	*n = IO_BUFFER_SIZE;
	return s->out->u8;
}

bool salvage_sink_produced(salvage_sink *s, size_t n)
{
	s->block_bytes += n;
	if (s->mode == SINK_HELD && !s->held_overflow) {
		s->held_size += n;
	} else if (s->mode == SINK_DIRECT) {
		s->out_fill += n;
		if (s->out_fill == IO_BUFFER_SIZE) {
			s->out_fill = 0;
			return io_write(s->pair, s->out, IO_BUFFER_SIZE);
		}
	}
	return false;
}

bool salvage_sink_commit(salvage_sink *s)
{
	s->out_pos += s->block_bytes;
	s->block_bytes = 0;
	if (s->mode != SINK_HELD)
		return false;
	const size_t whole = s->held_size / IO_BUFFER_SIZE;
	for (size_t i = 0; i < whole; ++i)
		if (io_write(s->pair, &s->held[i], IO_BUFFER_SIZE))
			return true;
	const size_t rest = s->held_size % IO_BUFFER_SIZE;
	s->held_size = 0;
	return rest != 0 && io_write(s->pair, &s->held[whole], rest);
}

bool salvage_sink_discard(salvage_sink *s)
{
	const uint64_t taken = s->block_bytes;
	s->block_bytes = 0;
	s->held_size = 0;
	s->held_overflow = false;
	if (s->mode != SINK_DIRECT)
		return false;
	if (taken <= s->out_fill) {
		s->out_fill -= static_cast<size_t>(taken);
		return false;
	}
	// The buffer now holds only this block's bytes; the others are in the file. With 100 older
	// bytes buffered and a block of IO_BUFFER_SIZE + 50, out_fill is 150 and IO_BUFFER_SIZE - 100
	// bytes are taken back, leaving the older 100 written.
	const uint64_t written = taken - s->out_fill;
	s->out_fill = 0;
	return io_take_back(s->pair, written);
}

bool salvage_sink_zeros(salvage_sink *s, uint64_t n)
{
	s->out_pos += n;
	if (s->mode == SINK_TEST)
		return false;
	if (s->mode == SINK_DIRECT && s->out_fill > 0) {
		// The output buffer first, so that what follows starts a whole buffer.
		const size_t k =
			static_cast<size_t>(std::min<uint64_t>(n, IO_BUFFER_SIZE - s->out_fill));
		memset(s->out->u8 + s->out_fill, 0, k);
		n -= k;
		s->out_fill += k;
		if (s->out_fill < IO_BUFFER_SIZE)
			return false;
		s->out_fill = 0;
		if (io_write(s->pair, s->out, IO_BUFFER_SIZE))
			return true;
	}
	// In SINK_DIRECT the odd tail waits in the buffer for the next block; a held sink writes it at
	// once, since finish flushes nothing for it.
	const uint64_t rest = s->mode == SINK_DIRECT ? n % IO_BUFFER_SIZE : 0;
	if (io_write_zeros(s->pair, n - rest))
		return true;
	memset(s->out->u8, 0, rest);
	s->out_fill = static_cast<size_t>(rest);
	return false;
}

bool salvage_sink_finish(salvage_sink *s)
{
	const size_t rest = s->out_fill;
	s->out_fill = 0;
	return s->mode == SINK_DIRECT && io_write(s->pair, s->out, rest);
}
