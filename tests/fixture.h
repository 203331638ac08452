// Test data in the formats kiv reads, made with liblzma at test time.
#pragma once

#include <cstdint>
#include <lzma.h>
#include <string>
#include <string_view>
#include <vector>

namespace fixture
{

// The RISC-V filter's id (LZMA_FILTER_RISCV, from liblzma 5.6 on): a build against an
// older liblzma has no name for it.
inline constexpr lzma_vli filter_riscv = LZMA_VLI_C(0x0B);

// One .kiv stream holding data, with the given check and preset.
std::string kiv(std::string_view data, lzma_check check = LZMA_CHECK_CRC64, uint32_t preset = 1);

// Several .kiv streams one after the other, each followed by padding_after zero bytes
// (a multiple of four, as stream padding must be).
std::string kiv_streams(const std::vector<std::string> &parts, size_t padding_after = 0,
			lzma_check check = LZMA_CHECK_CRC64);

// A .kiv stream whose header and footer claim check id (0 to 15) instead; the CRC32s of
// both stream flags are recomputed. Use an id with the same check size as the data's
// check (2 or 3 for CRC32 data) to get a well-formed stream with an unsupported check.
std::string with_check_id(std::string kiv_stream, unsigned id);

// The stream with the LZMA2 dictionary byte of the block header at offset header set to
// dict_byte (40: 4 GiB - 1), the header's CRC32 recomputed: a block that declares a
// dictionary no decoder should allocate. Needs a header of one filter, LZMA2, with or
// without sizes.
std::string with_lzma2_dict_byte(std::string kiv, size_t header, uint8_t dict_byte);

// A .lzma file (13-byte header, then LZMA1 data). size_known stores the real size in the
// header instead of "unknown".
std::string lzma_alone(std::string_view data, uint32_t dict_size = 1u << 20,
		       bool size_known = false);

// Just a 13-byte .lzma header with chosen fields.
std::string lzma_header(uint8_t props, uint32_t dict_size, uint64_t uncompressed_size);

// Raw LZMA2 data with the given dictionary size (what --format=raw with
// --lzma2=dict=... reads; the default chain of a preset when dict_size is 0).
std::string raw_lzma2(std::string_view data, uint32_t preset = 6, uint32_t dict_size = 0);

// One .kiv stream with one block per part (the encoder is flushed between parts). The
// block headers store neither size; an empty part list gives a stream without blocks.
std::string kiv_blocks(const std::vector<std::string> &parts, lzma_check check = LZMA_CHECK_CRC64,
		       uint32_t preset = 1);

// One .kiv stream made in one call: its block headers store both sizes.
std::string kiv_buffer(std::string_view data, lzma_check check = LZMA_CHECK_CRC64,
		       uint32_t preset = 1);

// One .kiv stream through the given filter chain (terminated by LZMA_VLI_UNKNOWN).
std::string kiv_filters(std::string_view data, const lzma_filter *filters,
			lzma_check check = LZMA_CHECK_CRC64);

// One .kiv stream from liblzma's multi-threaded encoder: blocks of block_size
// uncompressed bytes (0: liblzma's default for the chain), whose headers store both
// sizes. filters null means the preset's LZMA2 chain.
std::string kiv_mt(std::string_view data, uint64_t block_size, uint32_t threads = 1,
		   lzma_check check = LZMA_CHECK_CRC64, uint32_t preset = 1,
		   const lzma_filter *filters = nullptr);

// One part of kiv_chains: data and the filter chain of its block (terminated by
// LZMA_VLI_UNKNOWN).
struct chain_part {
	std::string data;
	const lzma_filter *filters;
};

// One .kiv stream with one block per part, each through its own chain, made by liblzma's
// block encoder: the block headers store both sizes.
std::string kiv_chains(const std::vector<chain_part> &parts, lzma_check check = LZMA_CHECK_CRC64);

// What an index says about one block.
struct index_record {
	lzma_vli unpadded_size;
	lzma_vli uncompressed_size;
};

// A hand-made .kiv stream: header, blocks (taken as they are, not checked), an index of
// records and a footer, all with the given check. For streams whose index and blocks
// disagree.
std::string kiv_assembled(std::string_view blocks, const std::vector<index_record> &records,
			  lzma_check check = LZMA_CHECK_CRC64);

// A block of a stream of check made byte by byte: a header (with its CRC32) that declares
// data.size() as its compressed size, uncompressed_size (LZMA_VLI_UNKNOWN: none) and the
// LZMA2 chain of preset 1, then data as it is, padding and a check field of zeros. For
// blocks whose header and data disagree; *unpadded_size is what an index says of it.
std::string block_declaring(std::string_view data, lzma_vli uncompressed_size, lzma_check check,
			    lzma_vli *unpadded_size);

// Where one block of a .kiv file is and what it holds, as its stream's index says.
struct block_span {
	size_t offset;     // in the file
	size_t total_size; // header, data, padding and check
	size_t header_size;
	uint64_t uncompressed_offset;
	uint64_t uncompressed_size;
};

// The blocks of .kiv data (streams with padding) in file order, read with liblzma from the
// indexes; throws if they cannot be read.
std::vector<block_span> blocks_of(std::string_view kiv);

// Decodes .kiv data (one or more streams, with padding) or .lzma data with liblzma;
// throws if it is not complete and valid. For checking what kiv wrote.
std::string decode(std::string_view data);

// The first n bytes of s.
std::string truncated(std::string_view s, size_t n);

// Deterministic data: compressible text, and bytes that do not compress.
std::string text_data(size_t size, unsigned seed = 1);
std::string random_data(size_t size, unsigned seed = 1);

} // namespace fixture
