// Opening, reading, writing and closing the source and destination of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

constexpr size_t IO_BUFFER_SIZE = 8192;

// The unit of every read and write, with word views for the zero test.
union io_buf {
	uint8_t u8[IO_BUFFER_SIZE];
	uint32_t u32[IO_BUFFER_SIZE / sizeof(uint32_t)];
	uint64_t u64[IO_BUFFER_SIZE / sizeof(uint64_t)];
};

struct file_pair {
	const char *src_name; // not owned; stdin_filename for standard input
	char *dest_name;      // owned heap string, or the fixed "(stdout)"
	int src_fd;
	int dest_fd;
	bool src_eof;
	bool dest_try_sparse;
	off_t dest_pending_sparse; // zero bytes accepted but not yet written
	bool keep_src;             // the source stays even after success (a damaged file salvaged)
	struct stat src_st;
	struct stat dest_st;
};

// Makes sure descriptors 0, 1 and 2 are open. Call once, first.
void io_init();

// --no-sparse.
void io_no_sparse();

// Checks and opens a source. Returns the one pair, or null (reason reported).
file_pair *io_open_src(const char *src_name);

// Creates the destination (or takes standard output). Returns true on failure.
bool io_open_dest(file_pair *pair);

// Finishes the pair: the destination is kept and the source removed (unless kept) if
// success, otherwise the destination is removed. Call once per opened pair.
void io_close(file_pair *pair, bool success);

// Reads up to size (<= 8192) bytes; fewer only together with src_eof. Returns SIZE_MAX
// on an error (reported) or after a termination signal.
size_t io_read(file_pair *pair, io_buf *buf, size_t size);

// Reads exactly size bytes at pos. Returns true on failure (reported).
bool io_pread(file_pair *pair, io_buf *buf, size_t size, off_t pos);

// Writes size bytes of buf; full zero buffers become holes when sparse output is on.
// Returns true on failure (reported unless it was EPIPE or a termination signal).
bool io_write(file_pair *pair, const io_buf *buf, size_t size);

// Writes size zero bytes, as a hole when sparse output is on. Returns true on failure
// (reported unless it was EPIPE or a termination signal).
bool io_write_zeros(file_pair *pair, uint64_t size);

// Moves the source to offset pos for the next io_read, for a reader that goes back or skips
// ahead in a regular file. Returns true on failure (reported).
bool io_seek_src(file_pair *pair, uint64_t pos);

// Whether io_take_back works on the destination: a regular file that io_write fills at
// its end.
bool io_can_take_back(const file_pair *pair);

// Takes back the last size bytes given to io_write (at most what was given since the
// destination was opened), so that the destination ends where it did before them.
// Returns true on failure (reported).
bool io_take_back(file_pair *pair, uint64_t size);
