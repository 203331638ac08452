// How a .kiv file is decoded when threads were asked for: the survey of its blocks (of a
// named regular file its indexes and every block header, of other input its first block
// header) and the choice between liblzma's threaded decoder and the single-threaded one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "file_io.h"

// Whether a .kiv file is decoded with threads, and if not why.
enum plan_way {
	PLAN_THREADS,
	PLAN_ONE_BLOCK,      // not more than one block
	PLAN_SMALL_BLOCKS,   // too small on average for threads to pay off
	PLAN_INEXACT_FILTER, // a chain that threads do not decode exactly after damage
	PLAN_NO_SIZES,       // a block header without the sizes threads need
	PLAN_NO_SURVEY,      // the blocks cannot be told before decoding
};

// How one .kiv file is decoded.
struct decode_plan {
	plan_way way = PLAN_THREADS;
	uint32_t threads = 0;  // of liblzma's threaded decoder; 0: the single-threaded one
	bool surveyed = false; // its blocks were read ahead, not told by the first header alone
};

// How many of wanted threads (two or more) a file may have now, at least one: the
// scheduler's answer for a file coded beside others.
struct plan_allowance {
	uint32_t (*allow)(void *arg, uint32_t wanted);
	void *arg;
};

// Plans the decoding of the .kiv file of pair, whose first size bytes are in first; with
// threads asked for, -vv tells why one thread decodes it. allowance, if not null, may give
// fewer threads than the file has blocks for. What it reads ahead of a named file leaves
// the decoder's reading where it was. Returns true on a read failure (reported).
bool plan_decoder(file_pair *pair, const io_buf *first, size_t size, decode_plan *plan,
		  const plan_allowance *allowance);

// The end of the input buffer before the current one, where a block header that the
// threaded decoder stopped behind may have begun.
struct plan_tail {
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> bytes{}; // the last bytes before
	size_t size = 0;                                         // and how many they are
};

// Keeps the last of the used bytes at buf in tail, before the next read overwrites them.
void plan_keep_tail(plan_tail *tail, const uint8_t *buf, size_t used);

// What the single-threaded decoder reports after LZMA_MEMLIMIT_ERROR: the memory that
// the block whose header came last needs. The threaded decoder reports only what it
// holds, but it stops right behind that header, which ends after the used bytes at buf
// (in them, or partly in tail). 0 if no block header ends there.
uint64_t plan_block_memusage(const plan_tail &tail, const uint8_t *buf, size_t used);
