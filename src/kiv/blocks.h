// .kiv output cut into blocks in the calling thread: byte for byte what liblzma's threaded
// encoder writes for the same filter chain, check and block size, without its threads.
// Each block is coded into a buffer first, because its header stores its compressed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <memory>

#include "owned.h"

enum blocks_seq {
	SEQ_HEADER,    // the stream header goes out
	SEQ_BLOCK,     // input goes into the block being coded
	SEQ_BLOCK_OUT, // a finished block goes out
	SEQ_INDEX,     // the index goes out
	SEQ_FOOTER,    // the stream footer goes out
	SEQ_END,
};

// One encoder of blocks: a value of its own for each stream coded at the same time. Its
// buffer is kept from one stream to the next.
struct blocks_coder {
	blocks_seq seq = SEQ_END;  // what goes out next
	owned_stream inner;        // the block encoder, kept for the next stream's blocks
	owned_stream index_out;    // the index encoder
	owned_index index;         // of the blocks finished so far
	lzma_stream_flags flags{}; // of the stream
	lzma_block block{};        // the block being coded
	uint64_t block_size = 0;   // uncompressed bytes a block
	uint32_t header_room = 0;  // the header's room at the start of buf
	bool in_block = false;     // a block has been begun and not yet finished
	uint64_t block_in = 0;     // uncompressed bytes in it so far

	std::unique_ptr<uint8_t[]> buf; // room for one coded block
	size_t buf_size = 0;            // of buf

	uint8_t flags_buf[LZMA_STREAM_HEADER_SIZE]{}; // the stream header or footer
	const uint8_t *pending = nullptr;             // what goes out next: in flags_buf or buf
	size_t pending_left = 0;                      // and how much of it is left
};

// The block size liblzma's threaded encoder takes for filters when none is given: three
// times the LZMA2 dictionary, at least 1 MiB.
uint64_t blocks_default_size(const lzma_filter *filters);

// The memory that coding filters in blocks of block_size needs; UINT64_MAX if liblzma
// cannot code the chain.
uint64_t blocks_memusage(const lzma_filter *filters, uint64_t block_size);

// Allocates the buffer for blocks of block_size now, so that the first blocks_start of
// the run does not have to. Returns true if the memory cannot be had.
bool blocks_reserve(uint64_t block_size);

// Begins in b a .kiv stream of filters and check, in blocks of block_size, to be coded
// through strm with blocks_code; resets strm's counters. filters must stay valid until
// the stream ends. Returns LZMA_OK, or liblzma's reason why not (LZMA_MEM_ERROR, ...).
lzma_ret blocks_start(blocks_coder *b, lzma_stream *strm, const lzma_filter *filters,
		      lzma_check check, uint64_t block_size);

// lzma_code for the stream blocks_start began in b: takes strm's input, fills its output
// and keeps total_in and total_out. LZMA_FULL_BARRIER ends the current block after the
// input given, as liblzma's threaded encoder does. LZMA_STREAM_END once the stream is
// complete after LZMA_FINISH, or once the block is finished after LZMA_FULL_BARRIER (its
// bytes go out in later calls); LZMA_OK while there is more to do; liblzma's error
// otherwise.
lzma_ret blocks_code(blocks_coder *b, lzma_stream *strm, lzma_action action);
