// The file layer's records, and a file pair's life: opening and checking the source,
// creating the destination, closing the pair. The pair is read through file_read.h and
// written through file_write.h; dest_place.h tells where a destination goes. Only the
// file layer opens, creates, seeks, closes and removes files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

constexpr size_t IO_BUFFER_SIZE = 8192;

// The unit of every read and write, with word views for the zero test.
union io_buf {
	uint8_t u8[IO_BUFFER_SIZE];
	uint32_t u32[IO_BUFFER_SIZE / sizeof(uint32_t)];
	uint64_t u64[IO_BUFFER_SIZE / sizeof(uint64_t)];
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

// Sizes of the buffers that gather output into larger writes and read input ahead: the
// coder hands over 8192 bytes at a time, the system calls go in larger pieces. From
// measurement, within the run's memory budget: writing 64 MiB into a regular file took
// a quarter more time in pieces of 64 KiB than of 256 KiB, and no less in larger ones.
constexpr size_t IO_OUT_STAGE_SIZE = 256 << 10;
constexpr size_t IO_IN_STAGE_SIZE = 32 << 10;
static_assert(IO_OUT_STAGE_SIZE % IO_BUFFER_SIZE == 0);

// The buffers of one coder of files, lent to each pair it codes in turn. The output is
// gathered in pieces of the coder's size, so that the coder can code into them
// (io_out_piece) and nothing is copied on the way to the write.
struct io_stage {
	alignas(64) io_buf out[IO_OUT_STAGE_SIZE / IO_BUFFER_SIZE];
	alignas(64) uint8_t in[IO_IN_STAGE_SIZE];
};

// Takes the output of a pair instead of its destination descriptor: bytes in order.
// Returns true on failure (reported, or the file is to stop), after which nothing more is
// given to it.
struct io_sink {
	bool (*write)(void *arg, const uint8_t *buf, size_t size);
	void *arg;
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
	const io_walk_entry *walk; // null unless a tree walk found the source
	int src_dir_fd;
	const char *src_base;
	int dest_dir_fd;
	const char *dest_base;

	// Set by the pair's user before the first read: the buffers for gathering and reading
	// ahead (null: neither; nothing may be written), and where the output goes instead of
	// dest_fd (null: there). With a sink, standard output is never made sparse.
	io_stage *stage;
	const io_sink *sink;

	// What the pair owns when io_open_src was told to keep it beyond the name's life:
	// the name, and the walk's entry with a descriptor of its own (which dest_dir_fd may
	// share, or have one of its own too).
	std::string kept_name;
	io_walk_entry kept_walk;
	bool owns_src_dir;
	bool owns_dest_dir;

	// The gathering and reading ahead through stage. What is gathered is never behind a
	// pending hole; a piece lent to the coder lies at out_end.
	size_t out_pos; // stage->out holds the bytes from out_pos to out_end, not yet written
	size_t out_end;
	size_t out_limit; // of stage->out, what is gathered for the destination before a write
	bool out_failed;  // a write to the destination failed: no more are tried
	bool read_ahead;  // the source is a regular file read through stage->in
	size_t in_pos;    // stage->in holds the bytes from in_pos to in_end
	size_t in_end;

	// The directories below --output-dir made for the destination: the path of the
	// deepest one, in which the first one made starts at made_from (those before it were
	// there).
	std::string made;
	size_t made_from;
};

// Until the next call, io_open_src(entry->path), the very pointer, opens that entry; null
// ends it.
void io_set_walk_entry(const io_walk_entry *entry);

// The entry io_set_walk_entry set if src_name is its path (the very pointer), else null.
const io_walk_entry *io_walked(const char *src_name);

// Makes sure descriptors 0, 1 and 2 are open, and has the message layer write what
// io_write has gathered before any line it prints. Call once, first.
void io_init();

// --no-sparse.
void io_no_sparse();

// Checks and opens a source into pair, which is set up afresh (stage and sink null). With
// keep, the pair takes copies of the name and of what a walk lent, so that it stays usable
// after the next name (one more descriptor for a walked file). Returns true on failure
// (reason reported, or silent after a termination signal); the pair is then not open.
bool io_open_src(file_pair *pair, const char *src_name, bool keep);

// Creates the destination (or takes standard output). Returns true on failure.
bool io_open_dest(file_pair *pair);

// Finishes the pair: the destination is kept and the source removed (unless kept) if
// success, otherwise the destination is removed, and with it the directories below
// --output-dir made for it while they are empty. Call once per opened pair, or the two
// steps below.
void io_close(file_pair *pair, bool success);

// io_close in two steps, for a pair whose source must wait while its destination is
// complete. First the destination: what was gathered is written, and if success its
// sparse end and the source's attributes; it is closed, and removed unless success.
// Returns true on failure (reported), when the destination is then removed.
bool io_close_dest_step(file_pair *pair, bool success);

// Then the source, with the outcome: if success, it is removed (unless kept); if undo,
// the destination that the first step completed is removed instead, and the source stays.
// Ends the pair.
void io_close_src_step(file_pair *pair, bool success, bool undo);
