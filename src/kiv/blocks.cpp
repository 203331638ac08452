#include "blocks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "container.h"

namespace
{

enum blocks_seq {
	SEQ_HEADER,    // the stream header goes out
	SEQ_BLOCK,     // input goes into the block being coded
	SEQ_BLOCK_OUT, // a finished block goes out
	SEQ_INDEX,     // the index goes out
	SEQ_FOOTER,    // the stream footer goes out
	SEQ_END,
};

struct blocks_state {
	blocks_seq seq = SEQ_END;
	lzma_stream inner = LZMA_STREAM_INIT; // the block encoder, then the index encoder
	index_ptr index;
	lzma_stream_flags flags{};
	lzma_block block{};
	uint64_t block_size = 0;
	uint32_t header_room = 0; // the header's room at the start of buf
	bool in_block = false;    // a block has been begun and not yet finished
	uint64_t block_in = 0;    // uncompressed bytes in it so far

	// Room for one coded block; kept for the run.
	std::unique_ptr<uint8_t[]> buf;
	size_t buf_size = 0;

	// What goes out next: the stream header or footer, or a finished block in buf.
	uint8_t flags_buf[LZMA_STREAM_HEADER_SIZE];
	const uint8_t *pending = nullptr;
	size_t pending_left = 0;
};
blocks_state B;

// A block's room in buf: the largest header and what liblzma allows a block of
// block_size to grow to.
uint64_t buffer_size(uint64_t block_size)
{
	const size_t bound = lzma_block_buffer_bound(block_size);
	if (bound == 0 || bound > SIZE_MAX - LZMA_BLOCK_HEADER_SIZE_MAX)
		return UINT64_MAX;
	return bound + LZMA_BLOCK_HEADER_SIZE_MAX;
}

// Copies what is pending to strm's output. Returns true once nothing is left.
bool flush_pending(lzma_stream *strm)
{
	const size_t n = std::min(B.pending_left, strm->avail_out);
	memcpy(strm->next_out, B.pending, n);
	B.pending += n;
	B.pending_left -= n;
	strm->next_out += n;
	strm->avail_out -= n;
	strm->total_out += n;
	return B.pending_left == 0;
}

// The block encoder, set for a new block whose header is written once its sizes are
// known, into the room that liblzma's threaded encoder leaves for it.
lzma_ret begin_block()
{
	B.block.compressed_size = LZMA_VLI_UNKNOWN;
	B.block.uncompressed_size = LZMA_VLI_UNKNOWN;
	const lzma_ret ret = lzma_block_encoder(&B.inner, &B.block);
	if (ret != LZMA_OK)
		return ret;
	B.inner.next_out = B.buf.get() + B.header_room;
	B.inner.avail_out = B.buf_size - B.header_room;
	B.in_block = true;
	B.block_in = 0;
	return LZMA_OK;
}

lzma_ret finish_block()
{
	lzma_ret ret;
	do
		ret = lzma_code(&B.inner, LZMA_FINISH);
	while (ret == LZMA_OK && B.inner.avail_out > 0);
	if (ret != LZMA_STREAM_END)
		return ret == LZMA_OK ? LZMA_PROG_ERROR : ret;

	B.block.header_size = B.header_room;
	ret = lzma_block_header_encode(&B.block, B.buf.get());
	if (ret != LZMA_OK)
		return ret;
	ret = lzma_index_append(B.index.get(), nullptr, lzma_block_unpadded_size(&B.block),
				B.block.uncompressed_size);
	if (ret != LZMA_OK)
		return ret;

	B.in_block = false;
	B.pending = B.buf.get();
	B.pending_left = static_cast<size_t>(B.inner.next_out - B.buf.get());
	B.seq = SEQ_BLOCK_OUT;
	return LZMA_OK;
}

// Takes input into the current block, beginning one if needed, and finishes the block
// when it is full or the input has ended.
lzma_ret code_block(lzma_stream *strm, lzma_action action)
{
	if (!B.in_block) {
		if (strm->avail_in == 0) {
			if (action == LZMA_FINISH)
				B.seq = SEQ_INDEX;
			return LZMA_OK;
		}
		const lzma_ret ret = begin_block();
		if (ret != LZMA_OK)
			return ret;
	}

	const size_t room =
		static_cast<size_t>(std::min<uint64_t>(strm->avail_in, B.block_size - B.block_in));
	if (room > 0) {
		B.inner.next_in = strm->next_in;
		B.inner.avail_in = room;
		const lzma_ret ret = lzma_code(&B.inner, LZMA_RUN);
		if (ret != LZMA_OK)
			return ret;
		// buf holds the largest block liblzma can make of block_size bytes.
		if (B.inner.avail_out == 0)
			return LZMA_PROG_ERROR;
		const size_t taken = room - B.inner.avail_in;
		strm->next_in += taken;
		strm->avail_in -= taken;
		strm->total_in += taken;
		B.block_in += taken;
	}

	const bool ends_input = action == LZMA_FINISH || action == LZMA_FULL_BARRIER;
	if (B.block_in == B.block_size || (ends_input && strm->avail_in == 0))
		return finish_block();
	return LZMA_OK;
}

lzma_ret code_index(lzma_stream *strm)
{
	B.inner.next_out = strm->next_out;
	B.inner.avail_out = strm->avail_out;
	const lzma_ret ret = lzma_code(&B.inner, LZMA_RUN);
	const size_t made = strm->avail_out - B.inner.avail_out;
	strm->next_out += made;
	strm->avail_out -= made;
	strm->total_out += made;
	if (ret != LZMA_STREAM_END)
		return ret;

	B.flags.backward_size = lzma_index_size(B.index.get());
	const lzma_ret footer = lzma_stream_footer_encode(&B.flags, B.flags_buf);
	if (footer != LZMA_OK)
		return footer;
	B.pending = B.flags_buf;
	B.pending_left = LZMA_STREAM_HEADER_SIZE;
	B.seq = SEQ_FOOTER;
	return LZMA_OK;
}

} // namespace

uint64_t blocks_default_size(const lzma_filter *filters)
{
	uint64_t dict_size = 0;
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (filters[i].id == LZMA_FILTER_LZMA2)
			dict_size = static_cast<const lzma_options_lzma *>(filters[i].options)
					    ->dict_size;
	return std::max<uint64_t>(dict_size * 3, UINT64_C(1) << 20);
}

uint64_t blocks_memusage(const lzma_filter *filters, uint64_t block_size)
{
	const uint64_t encoder = lzma_raw_encoder_memusage(filters);
	const uint64_t buffer = buffer_size(block_size);
	if (encoder == UINT64_MAX || buffer == UINT64_MAX || buffer > UINT64_MAX - encoder)
		return UINT64_MAX;
	return encoder + buffer;
}

bool blocks_reserve(uint64_t block_size)
{
	const uint64_t size = buffer_size(block_size);
	if (size == UINT64_MAX)
		return true;
	if (size <= B.buf_size)
		return false;

	// Left uninitialised: a block touches only the pages it fills.
	B.buf.reset();
	B.buf_size = 0;
	B.buf.reset(new (std::nothrow) uint8_t[size]);
	if (!B.buf)
		return true;
	B.buf_size = size;
	return false;
}

lzma_ret blocks_start(lzma_stream *strm, const lzma_filter *filters, lzma_check check,
		      uint64_t block_size)
{
	if (blocks_reserve(block_size))
		return LZMA_MEM_ERROR;

	B.index.reset(lzma_index_init(nullptr));
	if (!B.index)
		return LZMA_MEM_ERROR;

	B.flags = lzma_stream_flags{};
	B.flags.version = 0;
	B.flags.check = check;
	lzma_ret ret = lzma_stream_header_encode(&B.flags, B.flags_buf);
	if (ret != LZMA_OK)
		return ret;

	// The threaded encoder leaves room for the sizes of a full block that did not
	// compress, and pads a smaller header to fill it.
	B.block = lzma_block{};
	B.block.version = 1;
	B.block.check = check;
	B.block.filters = const_cast<lzma_filter *>(filters);
	B.block.compressed_size = lzma_block_buffer_bound(block_size);
	B.block.uncompressed_size = block_size;
	ret = lzma_block_header_size(&B.block);
	if (ret != LZMA_OK)
		return ret;
	B.header_room = B.block.header_size;

	B.block_size = block_size;
	B.in_block = false;
	B.pending = B.flags_buf;
	B.pending_left = LZMA_STREAM_HEADER_SIZE;
	B.seq = SEQ_HEADER;
	strm->total_in = 0;
	strm->total_out = 0;
	return LZMA_OK;
}

lzma_ret blocks_code(lzma_stream *strm, lzma_action action)
{
	for (;;) {
		lzma_ret ret = LZMA_OK;
		switch (B.seq) {
		case SEQ_HEADER:
		case SEQ_BLOCK_OUT:
			if (!flush_pending(strm))
				return LZMA_OK;
			B.seq = SEQ_BLOCK;
			break;

		case SEQ_BLOCK:
			// A barrier ends once its input is in a finished block; it makes no empty
			// one.
			if (action == LZMA_FULL_BARRIER && !B.in_block && strm->avail_in == 0)
				return LZMA_STREAM_END;
			ret = code_block(strm, action);
			if (ret != LZMA_OK)
				return ret;
			// All input taken; the block is neither full nor at the end.
			if (B.seq == SEQ_BLOCK && strm->avail_in == 0)
				return LZMA_OK;
			if (B.seq == SEQ_INDEX) {
				ret = lzma_index_encoder(&B.inner, B.index.get());
				if (ret != LZMA_OK)
					return ret;
			}
			break;

		case SEQ_INDEX:
			if (strm->avail_out == 0)
				return LZMA_OK;
			ret = code_index(strm);
			if (ret != LZMA_OK)
				return ret;
			break;

		case SEQ_FOOTER:
			if (!flush_pending(strm))
				return LZMA_OK;
			B.seq = SEQ_END;
			return LZMA_STREAM_END;

		case SEQ_END:
			return LZMA_STREAM_END;
		}
	}
}
