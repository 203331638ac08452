// Following the structure of .kiv input as it is read, without decoding it: streams, block
// headers, block data, indexes, footers and stream padding. The threaded decoder of input
// that cannot be surveyed before decoding learns from it where each block lies whose
// chain liblzma's threads would not decode exactly after damage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "owned.h"

// A block that follow_scan stopped behind the header of.
struct follow_block {
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header; // its header_size bytes
	uint32_t header_size;
	lzma_check check;
	uint64_t rest_size;           // its data, padding and check, behind the header
	uint64_t uncompressed_offset; // where its output begins in the whole output
	uint64_t uncompressed_size;
};

// Where in the structure the next byte lies.
enum follow_part {
	PART_STREAM_HEADER,  // gathered into buf
	PART_BLOCK_OR_INDEX, // its first byte tells which: 0 begins the index
	PART_BLOCK_HEADER,   // gathered into buf
	PART_SKIP,           // skip bytes, then after
	PART_LZMA2_CONTROL,  // the control byte of an LZMA2 chunk
	PART_LZMA2_HEADER,   // the rest of the chunk's header, gathered into buf
	PART_PADDING,        // stream padding: zeros up to the next stream header
	PART_LOST,           // not .kiv structure: everything is taken
};

// Where one input's following stands: a value of its own for each input followed.
struct follow_state {
	follow_part part = PART_LOST;  // where the next byte lies
	follow_part after = PART_LOST; // PART_SKIP: where the byte behind the skipped ones lies
	uint64_t skip = 0;             // PART_SKIP: how many bytes are still to be skipped
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> buf{}; // the header being gathered
	size_t have = 0;                                       // of it, the bytes gathered so far
	size_t need = 0;                                       // and the bytes it takes

	lzma_check check = LZMA_CHECK_NONE; // of the current stream
	owned_index_hash hash;              // its blocks, for the size of its index
	uint64_t uncompressed_pos = 0;      // where the next block's output begins

	follow_block header{};            // the last block header read
	uint8_t control = 0;              // the control byte of the LZMA2 chunk being gathered
	uint64_t walked = 0;              // in a block without both sizes, its LZMA2 data so far
	uint64_t walked_uncompressed = 0; // and what that data decodes to
};

// Starts following input from its first byte, the start of a stream, in state.
void follow_start(follow_state *state);

// Follows size more bytes at in, the input's next, in state. Returns how many it took: fewer than
// size only when it stopped right behind the header of a block that stores both sizes
// (and so goes to a thread), is not empty, and whose chain threads do not decode exactly
// (container_block's threads_exact);
// *stopped then points at it until the next call, which goes on with the block's data.
// Where the input is not .kiv structure (damage at which liblzma's decoders stop too) it
// stops following and takes everything from then on.
size_t follow_scan(follow_state *state, const uint8_t *in, size_t size,
		   const follow_block **stopped);
