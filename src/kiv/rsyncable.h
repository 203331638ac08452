// Block boundaries chosen by the content (--rsyncable): a rolling hash over the
// uncompressed input says where a block ends, so that the same bytes between the same
// boundaries make the same compressed block, and an edit changes only the blocks around
// it. The boundaries depend on the data and the average block size alone, never on how
// the input was read or coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

// Where blocks of one average size end: a block ends after the first byte, at least
// min_size bytes into it, whose hash is below threshold, and at max_size bytes at the
// latest.
struct rsyncable_rule {
	uint64_t average;
	uint64_t min_size;
	uint64_t max_size;
	uint64_t threshold;
};

// The rule for blocks of average bytes on average (average > 0): at least a quarter of
// it, at most four times it, but not more than max_size_limit.
rsyncable_rule rsyncable_rule_for(uint64_t average, uint64_t max_size_limit);

// The hash's state in the input: one value per file, started at its first byte.
struct rsyncable_finder {
	rsyncable_rule rule;
	uint64_t hash = 0;
	uint64_t block_in = 0; // bytes of the current block seen
};

// Scans size bytes at data, which follow those the finder has seen. Returns how many of
// them belong to the current block: all of them, or up to and including its last byte, in
// which case *boundary is set and the finder stands at the start of the next block.
size_t rsyncable_scan(rsyncable_finder *finder, const uint8_t *data, size_t size, bool *boundary);

// An encoder's input cut at the finder's boundaries: the bytes at strm->next_in that the
// finder has seen, and whether a boundary ends them.
struct rsyncable_cutter {
	rsyncable_finder finder;
	size_t scanned = 0;
	bool at_boundary = false;
};

// A cutter at the start of an input, for rule.
rsyncable_cutter rsyncable_start(const rsyncable_rule &rule);

// code (lzma_code of liblzma's threaded encoder, or the blocks' coder) for strm's input
// with a block ended at every boundary: the input up to a boundary is coded with
// LZMA_FULL_BARRIER, the rest only once that has ended. Returns what code returns, except
// that the end of a barrier is LZMA_OK; strm's input is taken as by code itself.
lzma_ret rsyncable_code(rsyncable_cutter *cutter, lzma_stream *strm, lzma_action action,
			lzma_ret (*code)(lzma_stream *, lzma_action));
