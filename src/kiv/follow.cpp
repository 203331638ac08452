#include "follow.h"

#include <algorithm>

#include "container.h"
#include "message.h"

namespace
{

void gather(follow_state &st, size_t size)
{
	st.have = 0;
	st.need = size;
}

void skip(follow_state &st, uint64_t size, follow_part after)
{
	st.part = PART_SKIP;
	st.skip = size;
	st.after = after;
}

uint64_t padding_of(uint64_t size)
{
	return (0 - size) & 3;
}

// A block's index record; false if the index or the uncompressed total can take no more.
bool record(follow_state &st, lzma_vli unpadded_size, lzma_vli uncompressed_size)
{
	if (uncompressed_size > UINT64_MAX - st.uncompressed_pos ||
	    lzma_index_hash_append(st.hash.get(), unpadded_size, uncompressed_size) != LZMA_OK)
		return false;
	st.uncompressed_pos += uncompressed_size;
	return true;
}

void stream_header(follow_state &st)
{
	lzma_stream_flags flags;
	if (lzma_stream_header_decode(&flags, st.buf.data()) != LZMA_OK) {
		st.part = PART_LOST;
		return;
	}
	st.check = flags.check;
	// Set up again, the index hash of the stream before is the same one.
	lzma_index_hash *hash = lzma_index_hash_init(st.hash.get(), nullptr);
	if (hash == nullptr)
		message_fatal("%s", message_strm(LZMA_MEM_ERROR));
	if (hash != st.hash.get())
		st.hash.reset(hash);
	st.part = PART_BLOCK_OR_INDEX;
}

// The block header in buf. Returns true if the block is one to stop behind.
bool block_header(follow_state &st)
{
	container_block b;
	if (container_probe_block(st.buf.data(), st.need, st.check, &b) != LZMA_OK) {
		st.part = PART_LOST;
		return false;
	}
	const lzma_block &block = b.block;
	const uint32_t check_size = lzma_check_size(st.check);
	st.header.header_size = block.header_size;
	if (block.compressed_size != LZMA_VLI_UNKNOWN &&
	    block.uncompressed_size != LZMA_VLI_UNKNOWN) {
		st.header.uncompressed_offset = st.uncompressed_pos;
		if (!record(st, b.unpadded_size, block.uncompressed_size)) {
			st.part = PART_LOST;
			return false;
		}
		const uint64_t rest =
			block.compressed_size + padding_of(block.compressed_size) + check_size;
		skip(st, rest, PART_BLOCK_OR_INDEX);
		if (b.threads_exact || block.uncompressed_size == 0)
			return false;
		std::copy_n(st.buf.begin(), block.header_size, st.header.header.begin());
		st.header.check = st.check;
		st.header.rest_size = rest;
		st.header.uncompressed_size = block.uncompressed_size;
		return true;
	}

	// The threaded decoder decodes such a block in its calling thread, as the single-threaded
	// decoder does, so only its end is needed: the LZMA2 data's chunk headers tell it.
	// A chain that does not end in LZMA2 is one that liblzma cannot decode.
	if (!b.lzma2_last) {
		st.part = PART_LOST;
		return false;
	}
	st.walked = 0;
	st.walked_uncompressed = 0;
	st.part = PART_LZMA2_CONTROL;
	return false;
}

// An LZMA2 control byte: 0 ends the data, 1 and 2 begin an uncompressed chunk, 0x80 and
// above an LZMA chunk (with a properties byte from 0xC0 on); the rest are invalid.
void lzma2_control(follow_state &st, uint8_t control)
{
	++st.walked;
	if (control == 0) {
		const uint32_t check_size = lzma_check_size(st.check);
		if (!record(st, st.header.header_size + st.walked + check_size,
			    st.walked_uncompressed)) {
			st.part = PART_LOST;
			return;
		}
		skip(st, padding_of(st.walked) + check_size, PART_BLOCK_OR_INDEX);
		return;
	}
	if (control > 2 && control < 0x80) {
		st.part = PART_LOST;
		return;
	}
	st.control = control;
	gather(st, control < 0x80 ? 2 : control < 0xC0 ? 4 : 5);
	st.part = PART_LZMA2_HEADER;
}

void lzma2_header(follow_state &st)
{
	const uint64_t low = static_cast<uint64_t>(st.buf[0]) << 8 | st.buf[1];
	uint64_t unpacked = low + 1;
	uint64_t packed = unpacked;
	if (st.control >= 0x80) {
		unpacked += static_cast<uint64_t>(st.control & 0x1F) << 16;
		packed = (static_cast<uint64_t>(st.buf[2]) << 8 | st.buf[3]) + 1;
	}
	st.walked += st.need + packed;
	st.walked_uncompressed += unpacked;
	skip(st, packed, PART_LZMA2_CONTROL);
}

} // namespace

void follow_start(follow_state *state)
{
	follow_state &st = *state;
	st.part = PART_STREAM_HEADER;
	gather(st, LZMA_STREAM_HEADER_SIZE);
	st.uncompressed_pos = 0;
}

size_t follow_scan(follow_state *state, const uint8_t *in, size_t size,
		   const follow_block **stopped)
{
	follow_state &st = *state;
	*stopped = nullptr;
	size_t pos = 0;
	while (pos < size) {
		switch (st.part) {
		case PART_STREAM_HEADER:
		case PART_BLOCK_HEADER:
		case PART_LZMA2_HEADER: {
			const size_t n = std::min(st.need - st.have, size - pos);
			std::copy_n(in + pos, n, st.buf.begin() + st.have);
			st.have += n;
			pos += n;
			if (st.have < st.need)
				break;
			if (st.part == PART_STREAM_HEADER) {
				stream_header(st);
			} else if (st.part == PART_LZMA2_HEADER) {
				lzma2_header(st);
			} else if (block_header(st)) {
				*stopped = &st.header;
				return pos;
			}
			break;
		}
		case PART_BLOCK_OR_INDEX:
			if (in[pos] == 0) {
				// The index and the footer: the stream ends behind them.
				skip(st,
				     lzma_index_hash_size(st.hash.get()) + LZMA_STREAM_HEADER_SIZE,
				     PART_PADDING);
			} else {
				gather(st, lzma_block_header_size_decode(in[pos]));
				st.part = PART_BLOCK_HEADER;
			}
			break;
		case PART_SKIP: {
			const auto n = static_cast<size_t>(std::min<uint64_t>(st.skip, size - pos));
			pos += n;
			st.skip -= n;
			if (st.skip == 0)
				st.part = st.after;
			break;
		}
		case PART_LZMA2_CONTROL:
			lzma2_control(st, in[pos++]);
			break;
		case PART_PADDING:
			if (in[pos] != 0) {
				gather(st, LZMA_STREAM_HEADER_SIZE);
				st.part = PART_STREAM_HEADER;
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
