// The salvage decoder's source and output: the source read forward through a window
// that keeps what was read last (so that headers can be looked at whole and a search can
// go back over a damaged block), and the sink that a block's bytes go to until its check
// has been verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "file_io.h"

// The source of one file, read through a window.
struct salvage_reader {
	file_pair *pair = nullptr;  // whose source it reads
	io_buf *win = nullptr;      // units, one after the other
	size_t capacity = 0;        // of the window, in bytes
	uint64_t base = 0;          // source offset of the window's first byte
	size_t pos = 0;             // what has been used of the window
	size_t end = 0;             // what the window holds; a multiple of a unit unless eof
	uint64_t src_pos = 0;       // source offset of the next io_read
	uint64_t size = UINT64_MAX; // of a regular file
	bool eof = false;           // the source has ended at the window's end
	bool seekable = false;      // a regular file, seeked back instead of kept in the window

	uint8_t *bytes() { return reinterpret_cast<uint8_t *>(win); }
	const uint8_t *data() { return bytes() + pos; }
	size_t avail() const { return end - pos; }
	uint64_t offset() const { return base + pos; }
	void skip(size_t n) { pos += n; }
};

// Sets r up to read pair through win, of units units (a regular file needs fewer, as it
// is seeked back), with the first size bytes of the source already read into first.
void salvage_reader_start(salvage_reader *r, file_pair *pair, io_buf *win, size_t units,
			  const io_buf *first, size_t size);

// Reads until want (at most a quarter of the window) bytes are at hand or the source
// ends. Returns true on a read failure (reported) or a termination signal.
bool salvage_fill(salvage_reader *r, size_t want);

// Moves to the source offset to, forward or back; back beyond the window only in a
// regular file (elsewhere as far back as the window goes). Returns true on a read
// failure (reported) or a termination signal.
bool salvage_seek(salvage_reader *r, uint64_t to);

// Where a block's bytes go until its check has been verified.
enum sink_mode {
	SINK_TEST,   // nowhere
	SINK_DIRECT, // straight to the destination, taken back if the block fails
	SINK_HELD,   // into memory, written once the block is intact
};

struct salvage_held_free {
	void operator()(io_buf *units) const { free(units); }
};

// The output of one file.
struct salvage_sink {
	file_pair *pair = nullptr;  // whose destination it writes
	sink_mode mode = SINK_TEST; // where a block's bytes go until it is known intact
	io_buf *out = nullptr;      // SINK_DIRECT and SINK_TEST: the decoder's output
	size_t out_fill = 0;        // SINK_DIRECT: bytes in out not yet written
	std::unique_ptr<io_buf[], salvage_held_free> held; // SINK_HELD: the block's bytes
	size_t held_units = 0;                             // of held
	size_t held_size = 0;                              // bytes in held
	bool held_overflow = false; // the block did not fit the memory for it
	uint64_t block_bytes = 0;   // what the current block has put out
	uint64_t out_pos = 0;       // uncompressed offset: intact bytes and zeros
};

// Sets s up for the destination of pair (none in test mode), with out as its buffer.
void salvage_sink_start(salvage_sink *s, file_pair *pair, io_buf *out);

// The memory that a block held in memory may take.
uint64_t salvage_held_budget();

// Room for the decoder's next output; *n is set to its size.
uint8_t *salvage_sink_room(salvage_sink *s, size_t *n);

// The decoder has put n bytes into the room. Returns true on a write failure.
bool salvage_sink_produced(salvage_sink *s, size_t n);

// The block is intact: its bytes are the output's. Returns true on a write failure.
bool salvage_sink_commit(salvage_sink *s);

// The block failed: what it put out is taken back. Returns true on a failure.
bool salvage_sink_discard(salvage_sink *s);

// n zero bytes in place of a lost block. Returns true on a write failure.
bool salvage_sink_zeros(salvage_sink *s, uint64_t n);

// The end of the output. Returns true on a write failure.
bool salvage_sink_finish(salvage_sink *s);
