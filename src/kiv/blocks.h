// .kiv output cut into blocks in the calling thread: byte for byte what liblzma's threaded
// encoder writes for the same filter chain, check and block size, without its threads.
// Each block is coded into a buffer first, because its header stores its compressed size.
#pragma once

#include <cstdint>
#include <lzma.h>

// The block size liblzma's threaded encoder takes for filters when none is given: three
// times the LZMA2 dictionary, at least 1 MiB.
uint64_t blocks_default_size(const lzma_filter *filters);

// The memory that coding filters in blocks of block_size needs; UINT64_MAX if liblzma
// cannot code the chain.
uint64_t blocks_memusage(const lzma_filter *filters, uint64_t block_size);

// Allocates the buffer for blocks of block_size now, so that a later blocks_start does not
// have to. Returns true if the memory cannot be had.
bool blocks_reserve(uint64_t block_size);

// Begins a .kiv stream of filters and check, in blocks of block_size, to be coded through
// strm with blocks_code; resets strm's counters. filters must stay valid until the
// stream ends. Returns LZMA_OK, or liblzma's reason why not (LZMA_MEM_ERROR, ...).
lzma_ret blocks_start(lzma_stream *strm, const lzma_filter *filters, lzma_check check,
		      uint64_t block_size);

// lzma_code for the stream blocks_start began: takes strm's input, fills its output and
// keeps total_in and total_out. LZMA_FULL_BARRIER ends the current block after the input
// given, as liblzma's threaded encoder does. LZMA_STREAM_END once the stream is complete
// after LZMA_FINISH, or once the block is finished after LZMA_FULL_BARRIER (its bytes go
// out in later calls); LZMA_OK while there is more to do; liblzma's error otherwise.
lzma_ret blocks_code(lzma_stream *strm, lzma_action action);
