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

// Takes size bytes of buf for the destination; full zero buffers become holes when sparse
// output is on. The bytes are gathered into larger writes: io_flush, io_close or the
// next message sends them. Returns true on failure (reported unless it was EPIPE or a
// termination signal); after a failure nothing more is written to the destination.
bool io_write(file_pair *pair, const io_buf *buf, size_t size);

// Writes what io_write has gathered. Call before telling anything about the file, so that
// what was coded before is in the destination first. Returns true on failure (reported
// as io_write's are); false without a destination.
bool io_flush(file_pair *pair);

// io_flush for the message layer, which knows no pair: called before any line is
// printed. A failure is reported and makes the file fail.
void io_flush_staged();
