// BCJ blocks of input that the threaded decoder was not able to survey: liblzma's threads
// do not decode such a block exactly after damage, so its compressed bytes are kept as the
// input is followed (follow.h), the threads' output from its start on is held back until
// the block has ended well, and after damage in it what goes out is what the
// single-threaded decoder gives, decoded from the kept bytes in this thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <vector>

#include "file_io.h"
#include "follow.h"
#include "owned.h"

// A block whose bytes are kept until the threads' output has passed its end.
struct holdback_block {
	follow_block facts;        // its header, where it lies and its sizes
	uint64_t data_pos;         // where in the input its data begins
	std::vector<uint8_t> data; // its data, padding and check, as far as read
};

// The hold-back of one start of the threaded decoder on one input; begun afresh with it.
struct holdback {
	follow_state follower;            // where in the input's structure the next byte lies
	std::vector<holdback_block> kept; // in input order
	uint64_t kept_left = 0;           // of the last kept block, what is still to come
	std::vector<io_buf> held;         // output windows that wait for kept.front()
	uint64_t held_pos = 0;            // where in the output the first of them is
	size_t held_done = 0;             // of which the first ones may go out
	bool read_failed = false;         // a read for a kept block's end failed (reported)
	uint64_t threading = 0;           // the threads' memory limit
	owned_stream own;                 // this thread's block decoder of a kept block
};

// What of the coder's the hold-back works on: the threaded decoder's stream with its
// input in in_buf and its output in out_buf, and the coder's reading of its input.
struct holdback_io {
	lzma_stream *strm;
	io_buf *in_buf;
	io_buf *out_buf;
	file_pair *pair;
	const uint64_t *chunk_pos;   // where in the input in_buf's first byte is
	const uint64_t *final_chunk; // where the read that met the end of the input began
	const char **untold;         // -vv: the file's name until the hold-back has been told
	size_t (*refill)(void *ctx); // reads the next input into in_buf: its size, or SIZE_MAX
	void *ctx;                   // on a failure (reported)
};

// Begins the hold-back of an input from its first byte, the start of a stream, for a
// threaded decoder of memlimit_threading threading. A block of more than that is one that
// liblzma decodes in the calling thread, exactly, and is not kept; those that are take
// no more memory here than the threads take for them, so that with threading half the
// memory for threads, the two together stay within it.
void holdback_start(holdback *h, uint64_t threading);

// Follows the input newly read into in_buf (all of strm's), which goes to the threads as
// it is, and keeps the blocks that they would not decode exactly.
void holdback_input(holdback *h, const holdback_io &io);

// lzma_code for followed input: full output windows that hold bytes of a kept block wait
// until the threads' output has passed the block's end, since the threads give the next
// block's output only after one has ended well; if they stop before, this thread gives
// the block's output from the kept bytes, and reads the rest of it if need be.
lzma_ret holdback_code(holdback *h, const holdback_io &io, lzma_action action);

// Writes the held windows that may go, unless testing; sets *written if any went. Returns
// true on failure (reported), also of a read for a kept block.
bool holdback_write(holdback *h, const holdback_io &io, bool *written);
