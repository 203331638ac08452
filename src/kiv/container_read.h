// Reading the structures of a .kiv file that say where its blocks are and what they hold:
// the indexes, read from the file's end, and the block headers with their check values.
// The listing, the threaded decoder's survey and the salvage decoder read them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <vector>

#include "container.h"
#include "file_io.h"
#include "filter_text.h"
#include "message.h"
#include "owned.h"

// What one file's indexes and block headers add up to.
struct kiv_file_info {
	owned_index idx; // every stream of the file, in file order
	uint64_t stream_padding = 0;
	uint64_t memusage_max = 0; // known only once the block headers were read
	bool all_have_sizes = true;
	std::vector<uint64_t> damaged_headers; // PARSE_FOOTER_FLAGS: where, last stream first
};

// How parse_indexes takes what is wrong with a file; 0 for none of this.
enum parse_flags : unsigned {
	// What is wrong with the file is left unsaid (a failing read is reported all the
	// same).
	PARSE_QUIET = 1U << 0,
	// A stream header whose magic bytes or CRC32 are damaged is taken to say what its
	// footer says (whose CRC32 holds) where the index puts it; its offset is noted.
	PARSE_FOOTER_FLAGS = 1U << 1,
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
// streams' indexes in file order into xfi->idx (which must be empty), as flags (of
// parse_flags) say. Returns true on failure: reported, unless PARSE_QUIET; a failing
// read sets *read_failed if given.
bool parse_indexes(kiv_file_info *xfi, file_pair *pair, unsigned flags = 0,
		   bool *read_failed = nullptr);

// Reads the header and then the stored check of the block iter points at: the header
// into bhi (raising xfi's memory figure, clearing its all_have_sizes), the check into
// check_value(). Returns true on failure (reported).
bool parse_details(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
		   kiv_file_info *xfi);

// The check value parse_details read last, in hexadecimal, or "---" for none.
const char *check_value();

// Whether the regular file of pair has more than one block, as its indexes say or, where
// they cannot be read, the headers of its first two blocks (the first one storing its
// compressed size). Leaves unsaid what is wrong with the file; a failing read is reported.
bool container_has_several_blocks(file_pair *pair);

// Reads the header of the block iter points at, of which at most room bytes can be its
// header, and probes it into b. Returns true on failure: a read failure (reported, *ret
// LZMA_OK) or a header that container_probe_block refused (*ret its result, unreported).
bool container_read_block(file_pair *pair, const lzma_index_iter &iter, uint64_t room,
			  container_block *b, lzma_ret *ret);
