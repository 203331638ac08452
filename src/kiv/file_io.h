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

	// Where the system calls find the files: the source is src_base in the directory
	// src_dir_fd, the destination dest_base (inside dest_name) in dest_dir_fd. For a
	// named file written beside it, AT_FDCWD and the whole names.
	const struct io_walk_entry *walk; // null unless a tree walk found the source
	int src_dir_fd;
	const char *src_base;
	int dest_dir_fd;
	const char *dest_base;
};

// A regular file that a tree walk found: path is its whole name, for messages and the
// destination's name; the file is base (the end of path) in the open directory dir_fd,
// and the part of path from below on is kept under --output-dir. Such a source is opened
// without following a link, whatever the options, and must be a regular file.
struct io_walk_entry {
	const char *path;
	int dir_fd;
	const char *base;
	const char *below;
};

// Until the next call, io_open_src(entry->path), the very pointer, opens that entry; null
// ends it.
void io_set_walk_entry(const io_walk_entry *entry);

// --output-dir: opens dir, creating it and its parents as mkdir -p does, for every
// destination to come. Fatal if it is empty or cannot be made or opened (it is a file,
// say).
void io_output_dir_open(const char *dir);

// Whether the directory of this device and inode is the one io_output_dir_open opened
// (false without --output-dir).
bool io_is_output_dir(dev_t dev, ino_t ino);

// Makes sure descriptors 0, 1 and 2 are open, and has the message layer write what
// io_write has gathered before any line it prints. Call once, first.
void io_init();

// --no-sparse.
void io_no_sparse();

// Checks and opens a source. Returns the one pair, or null (reason reported).
file_pair *io_open_src(const char *src_name);

// Creates the destination (or takes standard output). Returns true on failure.
bool io_open_dest(file_pair *pair);

// Finishes the pair: the destination is kept and the source removed (unless kept) if
// success, otherwise the destination is removed, and with it the directories below
// --output-dir made for it while they are empty. Call once per opened pair.
void io_close(file_pair *pair, bool success);

// Reads up to size (<= 8192) bytes; fewer only together with src_eof. Returns SIZE_MAX
// on an error (reported) or after a termination signal.
size_t io_read(file_pair *pair, io_buf *buf, size_t size);

// Reads exactly size (<= 8192) bytes at pos, and only those: where io_read goes on, and
// what it has read ahead, stay as they were. Returns true on failure (reported).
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
