// The structures of a .kiv file that say where its blocks are and what they hold: the
// indexes, read from the file's end, and the block headers with their check values. List
// mode and the salvage decoder both read them here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "file_io.h"
#include "message.h"
#include "owned.h"

// The first bytes of every .kiv stream header.
constexpr std::array<uint8_t, 6> container_magic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// What one file's indexes and block headers add up to.
struct kiv_file_info {
	owned_index idx; // every stream of the file, in file order
	uint64_t stream_padding = 0;
	uint64_t memusage_max = 0; // known only once the block headers were read
	bool all_have_sizes = true;
};

// What one block header says, for printing.
struct block_header_info {
	uint32_t header_size;
	char flags[3];
	lzma_vli compressed_size;
	uint64_t memusage;
	char filter_chain[FILTERS_STR_SIZE];
};

// Walks the regular file of pair back from its end, one stream per pass, and combines the
// streams' indexes in file order into xfi->idx (which must be empty). Returns true on
// failure: reported, except that quiet leaves unsaid what is wrong with the file (a
// failing read is reported all the same, and sets *read_failed if given).
bool parse_indexes(kiv_file_info *xfi, file_pair *pair, bool quiet = false,
		   bool *read_failed = nullptr);

// Reads the header and then the stored check of the block iter points at: the header
// into bhi (raising xfi's memory figure, clearing its all_have_sizes), the check into
// check_value(). Returns true on failure (reported).
bool parse_details(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
		   kiv_file_info *xfi);

// The check value parse_details read last, in hexadecimal, or "---" for none.
const char *check_value();

// The name of check ID id (0 to 15), translated if translate.
const char *check_name(uint32_t id, bool translate);

// Decodes the block header that starts buf, of which size bytes (at least 1) are at hand,
// in a stream of check: block and filters (room for LZMA_FILTERS_MAX + 1) are filled in.
// Returns LZMA_OK, LZMA_DATA_ERROR for a damaged header or one longer than size, or
// LZMA_OPTIONS_ERROR for one this liblzma cannot decode. After LZMA_OK the filters'
// options are the caller's to free with free_filter_options.
lzma_ret decode_block_header(const uint8_t *buf, size_t size, lzma_check check, lzma_block *block,
			     lzma_filter *filters);

// Frees the options of a filter chain that decode_block_header filled in.
void free_filter_options(lzma_filter *filters);
