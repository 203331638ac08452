// The structures of .kiv data in memory: the magic bytes of a stream, what a block header
// says, whether bytes begin a stream or block header, and the names of the checks. Every
// reader of the container (the listing, the threaded decoder's survey and hold-back, the
// salvage decoder) probes block headers here; reading them from a file is
// container_read.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "owned.h"

// The first bytes of every .kiv stream header.
constexpr std::array<uint8_t, 6> container_magic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// What a block header says, as container_probe_block found it.
struct container_block {
	lzma_block block{};    // as decoded: a size it does not store is LZMA_VLI_UNKNOWN
	owned_filters filters; // its chain, which block.filters points at
	lzma_vli unpadded_size = LZMA_VLI_UNKNOWN; // with the compressed size stored and valid
	lzma_vli total_size = LZMA_VLI_UNKNOWN;    // likewise
	uint64_t memusage = UINT64_MAX; // its decoder's; UINT64_MAX for a chain liblzma refuses
	// Whether liblzma's threaded decoder gives for the block after damage what the
	// single-threaded one gives: LZMA2 and delta do; a BCJ filter does not, as its
	// conversion of what came before the damage depends on how the decoder's input and
	// output were cut, and in a thread that is not how this thread cuts them.
	bool threads_exact = false;
	bool lzma2_last = false; // its chain ends in LZMA2

	container_block() = default;
	container_block(const container_block &) = delete;
	container_block &operator=(const container_block &) = delete;
};

// Probes the block header that starts buf, of which size bytes (at least 1) are at hand,
// in a stream of check, into b (whatever it held before is dropped). Returns LZMA_OK,
// LZMA_DATA_ERROR for a damaged header or one longer than size, or LZMA_OPTIONS_ERROR
// for one this liblzma cannot decode; b holds the header only after LZMA_OK. Fatal when
// memory runs out.
lzma_ret container_probe_block(const uint8_t *buf, size_t size, lzma_check check,
			       container_block *b);

// Whether the n bytes at p begin with a sound stream header, whose flags go to *flags.
bool container_is_stream_header(const uint8_t *p, size_t n, lzma_stream_flags *flags);

// Whether a sound block header of a stream of check begins the n bytes (at least 1) at p:
// its fields, its CRC32 and what container_probe_block makes of it.
bool container_is_block_header(const uint8_t *p, size_t n, lzma_check check);

// The name of check ID id (0 to 15), translated if translate.
const char *container_check_name(uint32_t id, bool translate);
