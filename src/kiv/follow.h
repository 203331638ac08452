// Following the structure of .kiv input as it is read, without decoding it: streams, block
// headers, block data, indexes, footers and stream padding. The threaded decoder of input
// that cannot be surveyed before decoding learns from it where each block lies whose
// chain liblzma's threads would not decode exactly after damage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

// Whether liblzma's threaded decoder gives for a damaged block of this chain what the
// single-threaded one gives: LZMA2 and delta do; a BCJ filter does not, as its
// conversion of what came before the damage depends on how the decoder's input and
// output were cut, and in a thread that is not how this thread cuts them.
bool follow_threads_exact(const lzma_filter *filters);

// A block that follow_scan stopped behind the header of.
struct follow_block {
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header; // its header_size bytes
	uint32_t header_size;
	lzma_check check;
	uint64_t rest_size;           // its data, padding and check, behind the header
	uint64_t uncompressed_offset; // where its output begins in the whole output
	uint64_t uncompressed_size;
};

// Starts following input from its first byte, the start of a stream.
void follow_start();

// Follows size more bytes at in, the input's next. Returns how many it took: fewer than
// size only when it stopped right behind the header of a block that stores both sizes
// (and so goes to a thread), is not empty, and whose chain is not follow_threads_exact;
// *stopped then points at it until the next call, which goes on with the block's data.
// Where the input is not .kiv structure (damage at which liblzma's decoders stop too) it
// stops following and takes everything from then on.
size_t follow_scan(const uint8_t *in, size_t size, const follow_block **stopped);
