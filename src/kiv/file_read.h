// A pair's source read: whole buffers as the coder asks for them, read ahead from a
// regular file through the pair's stage; positioned reads that leave that reading where
// it was; and the source moved for a reader that goes back or skips ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "file_io.h"

// Reads up to size (<= 8192) bytes; fewer only together with src_eof. Returns SIZE_MAX
// on an error (reported) or after a termination signal.
size_t io_read(file_pair *pair, io_buf *buf, size_t size);

// Reads exactly size (<= 8192) bytes at pos, and only those: where io_read goes on, and
// what it has read ahead, stay as they were. Returns true on failure (reported).
bool io_pread(file_pair *pair, io_buf *buf, size_t size, off_t pos);

// Moves the source to offset pos for the next io_read, for a reader that goes back or skips
// ahead in a regular file. Returns true on failure (reported).
bool io_seek_src(file_pair *pair, uint64_t pos);
