// A pair's output on its way to the destination: gathered in the pair's stage into large
// writes, the coder coding straight into the stage's pieces; whole zero pieces of 8192
// bytes made holes; and what was written taken back for a reader of damaged data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_io.h"

// Writes buf to the pair's destination descriptor now, past its gathering and its sink.
// Returns true on failure (reported unless it was EPIPE or a termination signal).
bool io_write_now(file_pair *pair, const uint8_t *buf, size_t size);

// Takes size bytes of buf for the destination; full zero buffers become holes when sparse
// output is on. The bytes are gathered into larger writes: io_flush, io_close or the
// next message sends them. Returns true on failure (reported unless it was EPIPE or a
// termination signal); after a failure nothing more is written to the destination.
bool io_write(file_pair *pair, const io_buf *buf, size_t size);

// The piece of the stage that the next output is coded into: 8192 bytes, which
// io_write_piece then takes without copying them. Needs the pair's stage; never fails (a
// failure to write what had to go first makes io_write_piece fail).
io_buf *io_out_piece(file_pair *pair);

// io_write of the first size bytes of the piece that io_out_piece gave; no other output
// may be given between the two. Returns true on failure, as io_write.
bool io_write_piece(file_pair *pair, size_t size);

// Writes what io_write has gathered. Call before telling anything about the file, so that
// what was coded before is in the destination first. Returns true on failure (reported
// as io_write's are); false without a destination.
bool io_flush(file_pair *pair);

// Writes size zero bytes, as a hole when sparse output is on. Returns true on failure
// (reported unless it was EPIPE or a termination signal).
bool io_write_zeros(file_pair *pair, uint64_t size);

// Whether io_take_back works on the destination: a regular file that io_write fills at
// its end.
bool io_can_take_back(const file_pair *pair);

// Takes back the last size bytes given to io_write (at most what was given since the
// destination was opened), so that the destination ends where it did before them.
// Returns true on failure (reported).
bool io_take_back(file_pair *pair, uint64_t size);

// For the rest of the file layer. Sets up the output of a pair whose destination has just
// been opened; regular: it is a regular file.
void io_write_start(file_pair *pair, bool regular);

// The message layer's output hook: io_flush for the pair at arg (null: none) before a line
// about its file. A failure is reported and makes the file fail.
void io_flush_before_line(void *arg);

// Gives a destination that ends in a hole (dest_pending_sparse > 0) its full length.
// Returns true on failure (reported).
bool io_end_holes(file_pair *pair);
