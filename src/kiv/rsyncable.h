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

// The rule for blocks of average bytes on average (average > 0): at least half of it, at
// most three times it, but not more than max_size_limit.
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
// finder has seen, whether a boundary ends them, and the input behind them that the
// encoder does not see while it codes them.
struct rsyncable_cutter {
	rsyncable_finder finder;
	size_t scanned = 0;
	bool at_boundary = false;
	size_t hidden = 0;
};

// A cutter at the start of an input, for rule.
rsyncable_cutter rsyncable_start(const rsyncable_rule &rule);

// Before an encoder codes strm: the finder scans the input it has not seen, and the input
// behind the next boundary is hidden from strm. Returns the action to code with:
// LZMA_FULL_BARRIER up to a boundary, otherwise action.
lzma_action rsyncable_narrow(rsyncable_cutter *cutter, lzma_stream *strm, lzma_action action);

// After it, with what it returned: strm gets back the hidden input. Returns ret, except
// that the end of a barrier is LZMA_OK.
lzma_ret rsyncable_widen(rsyncable_cutter *cutter, lzma_stream *strm, lzma_ret ret);

// code(action), an encoder of strm (liblzma's threaded encoder, or the blocks' coder), for
// strm's input with a block ended at every boundary: the input up to a boundary is coded
// with LZMA_FULL_BARRIER, the rest only once that has ended. strm's input is taken as by
// code itself; the caller sees all of it, so that it does not read over what was hidden.
template <typename Code>
lzma_ret rsyncable_code(rsyncable_cutter *cutter, lzma_stream *strm, lzma_action action, Code code)
{
	return rsyncable_widen(cutter, strm, code(rsyncable_narrow(cutter, strm, action)));
}
