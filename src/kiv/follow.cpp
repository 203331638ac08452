#include "follow.h"

#include <algorithm>

#include "container.h"

namespace
{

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

struct follow_state {
	follow_part part = PART_LOST;
	follow_part after = PART_LOST;
	uint64_t skip = 0;
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> buf{};
	size_t have = 0;
	size_t need = 0;

	lzma_check check = LZMA_CHECK_NONE;
	uint64_t blocks = 0;       // of the stream, for the size of its index
	uint64_t records_size = 0; // of their index records
	uint64_t uncompressed_pos = 0;

	// The last block header read, and in a block without both sizes what its LZMA2
	// data has shown so far.
	follow_block header{};
	uint8_t control = 0;
	uint64_t walked = 0;
	uint64_t walked_uncompressed = 0;
};
follow_state S;

void gather(size_t size)
{
	S.have = 0;
	S.need = size;
}

void skip(uint64_t size, follow_part after)
{
	S.part = PART_SKIP;
	S.skip = size;
	S.after = after;
}

uint64_t padding_of(uint64_t size)
{
	return (0 - size) & 3;
}

// A block's index record; false if the uncompressed total no longer fits.
bool record(lzma_vli unpadded_size, lzma_vli uncompressed_size)
{
	if (uncompressed_size > UINT64_MAX - S.uncompressed_pos)
		return false;
	++S.blocks;
	S.records_size += lzma_vli_size(unpadded_size) + lzma_vli_size(uncompressed_size);
	S.uncompressed_pos += uncompressed_size;
	return true;
}

// The index's size follows from its records: indicator, count, records, padding, CRC32.
uint64_t index_size()
{
	const uint64_t unpadded = 1 + lzma_vli_size(S.blocks) + S.records_size;
	return unpadded + padding_of(unpadded) + 4;
}

void stream_header()
{
	lzma_stream_flags flags;
	if (lzma_stream_header_decode(&flags, S.buf.data()) != LZMA_OK) {
		S.part = PART_LOST;
		return;
	}
	S.check = flags.check;
	S.blocks = 0;
	S.records_size = 0;
	S.part = PART_BLOCK_OR_INDEX;
}

// The block header in buf. Returns true if the block is one to stop behind.
bool block_header()
{
	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters;
	lzma_block block;
	if (decode_block_header(S.buf.data(), S.need, S.check, &block, filters.data()) != LZMA_OK) {
		S.part = PART_LOST;
		return false;
	}
	const bool exact = follow_threads_exact(filters.data());
	size_t last = 0;
	while (filters[last + 1].id != LZMA_VLI_UNKNOWN)
		++last;
	const bool lzma2_last = filters[last].id == LZMA_FILTER_LZMA2;
	free_filter_options(filters.data());

	const uint32_t check_size = lzma_check_size(S.check);
	S.header.header_size = block.header_size;
	if (block.compressed_size != LZMA_VLI_UNKNOWN &&
	    block.uncompressed_size != LZMA_VLI_UNKNOWN) {
		S.header.uncompressed_offset = S.uncompressed_pos;
		if (!record(block.header_size + block.compressed_size + check_size,
			    block.uncompressed_size)) {
			S.part = PART_LOST;
			return false;
		}
		const uint64_t rest =
			block.compressed_size + padding_of(block.compressed_size) + check_size;
		skip(rest, PART_BLOCK_OR_INDEX);
		if (exact || block.uncompressed_size == 0)
			return false;
		std::copy_n(S.buf.begin(), block.header_size, S.header.header.begin());
		S.header.check = S.check;
		S.header.rest_size = rest;
		S.header.uncompressed_size = block.uncompressed_size;
		return true;
	}

	// The threaded decoder decodes such a block in its calling thread, as the single-threaded
	// decoder does, so only its end is needed: the LZMA2 data's chunk headers tell it.
	// A chain that does not end in LZMA2 is one that liblzma cannot decode.
	if (!lzma2_last) {
		S.part = PART_LOST;
		return false;
	}
	S.walked = 0;
	S.walked_uncompressed = 0;
	S.part = PART_LZMA2_CONTROL;
	return false;
}

// An LZMA2 control byte: 0 ends the data, 1 and 2 begin an uncompressed chunk, 0x80 and
// above an LZMA chunk (with a properties byte from 0xC0 on); the rest are invalid.
void lzma2_control(uint8_t control)
{
	++S.walked;
	if (control == 0) {
		const uint32_t check_size = lzma_check_size(S.check);
		if (!record(S.header.header_size + S.walked + check_size, S.walked_uncompressed)) {
			S.part = PART_LOST;
			return;
		}
		skip(padding_of(S.walked) + check_size, PART_BLOCK_OR_INDEX);
		return;
	}
	if (control > 2 && control < 0x80) {
		S.part = PART_LOST;
		return;
	}
	S.control = control;
	gather(control < 0x80 ? 2 : control < 0xC0 ? 4 : 5);
	S.part = PART_LZMA2_HEADER;
}

void lzma2_header()
{
	const uint64_t low = static_cast<uint64_t>(S.buf[0]) << 8 | S.buf[1];
	uint64_t unpacked = low + 1;
	uint64_t packed = unpacked;
	if (S.control >= 0x80) {
		unpacked += static_cast<uint64_t>(S.control & 0x1F) << 16;
		packed = (static_cast<uint64_t>(S.buf[2]) << 8 | S.buf[3]) + 1;
	}
	S.walked += S.need + packed;
	S.walked_uncompressed += unpacked;
	skip(packed, PART_LZMA2_CONTROL);
}

} // namespace

bool follow_threads_exact(const lzma_filter *filters)
{
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_DELTA)
			return false;
	return true;
}

void follow_start()
{
	S.part = PART_STREAM_HEADER;
	gather(LZMA_STREAM_HEADER_SIZE);
	S.uncompressed_pos = 0;
}

size_t follow_scan(const uint8_t *in, size_t size, const follow_block **stopped)
{
	*stopped = nullptr;
	size_t pos = 0;
	while (pos < size) {
		switch (S.part) {
		case PART_STREAM_HEADER:
		case PART_BLOCK_HEADER:
		case PART_LZMA2_HEADER: {
			const size_t n = std::min(S.need - S.have, size - pos);
			std::copy_n(in + pos, n, S.buf.begin() + S.have);
			S.have += n;
			pos += n;
			if (S.have < S.need)
				break;
			if (S.part == PART_STREAM_HEADER) {
				stream_header();
			} else if (S.part == PART_LZMA2_HEADER) {
				lzma2_header();
			} else if (block_header()) {
				*stopped = &S.header;
				return pos;
			}
			break;
		}
		case PART_BLOCK_OR_INDEX:
			if (in[pos] == 0) {
				// The index and the footer: the stream ends behind them.
				skip(index_size() + LZMA_STREAM_HEADER_SIZE, PART_PADDING);
			} else {
				gather(lzma_block_header_size_decode(in[pos]));
				S.part = PART_BLOCK_HEADER;
			}
			break;
		case PART_SKIP: {
			const auto n = static_cast<size_t>(std::min<uint64_t>(S.skip, size - pos));
			pos += n;
			S.skip -= n;
			if (S.skip == 0)
				S.part = S.after;
			break;
		}
		case PART_LZMA2_CONTROL:
			lzma2_control(in[pos++]);
			break;
		case PART_PADDING:
			if (in[pos] != 0) {
				gather(LZMA_STREAM_HEADER_SIZE);
				S.part = PART_STREAM_HEADER;
			} else {
				++pos;
			}
			break;
		case PART_LOST:
			return size;
		}
	}
	return pos;
}
