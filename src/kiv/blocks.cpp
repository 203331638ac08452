#include "blocks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace
{

// The buffer blocks_reserve took before the first file, for the first coder that needs
// one; coders in threads of their own take it under the lock.
struct blocks_spare {
	std::mutex lock;
	std::unique_ptr<uint8_t[]> buf;
	size_t size = 0;
};
blocks_spare spare;

// A block's room in buf: the largest header and what liblzma allows a block of
// block_size to grow to.
uint64_t buffer_size(uint64_t block_size)
{
	const size_t bound = lzma_block_buffer_bound(block_size);
	if (bound == 0 || bound > SIZE_MAX - LZMA_BLOCK_HEADER_SIZE_MAX)
		return UINT64_MAX;
	return bound + LZMA_BLOCK_HEADER_SIZE_MAX;
}

// blocks_reserve with spare's lock held.
bool reserve_locked(uint64_t block_size)
{
	const uint64_t size = buffer_size(block_size);
	if (size == UINT64_MAX)
		return true;
	if (size <= spare.size)
		return false;

	// Left uninitialised: a block touches only the pages it fills.
	spare.buf.reset();
	spare.size = 0;
	spare.buf.reset(new (std::nothrow) uint8_t[size]);
	if (!spare.buf)
		return true;
	spare.size = size;
	return false;
}

// Copies what is pending to strm's output. Returns true once nothing is left.
bool flush_pending(blocks_coder *b, lzma_stream *strm)
{
	const size_t n = std::min(b->pending_left, strm->avail_out);
	memcpy(strm->next_out, b->pending, n);
	b->pending += n;
	b->pending_left -= n;
	strm->next_out += n;
	strm->avail_out -= n;
	strm->total_out += n;
	return b->pending_left == 0;
}

// The block encoder, set for a new block whose header is written once its sizes are
// known, into the room that liblzma's threaded encoder leaves for it.
lzma_ret begin_block(blocks_coder *b)
{
	b->block.compressed_size = LZMA_VLI_UNKNOWN;
	b->block.uncompressed_size = LZMA_VLI_UNKNOWN;
	const lzma_ret ret = lzma_block_encoder(&b->inner.strm, &b->block);
	if (ret != LZMA_OK)
		return ret;
	b->inner.strm.next_out = b->buf.get() + b->header_room;
	b->inner.strm.avail_out = b->buf_size - b->header_room;
	b->in_block = true;
	b->block_in = 0;
	return LZMA_OK;
}

lzma_ret finish_block(blocks_coder *b)
{
	lzma_ret ret;
	do
		ret = lzma_code(&b->inner.strm, LZMA_FINISH);
	while (ret == LZMA_OK && b->inner.strm.avail_out > 0);
	if (ret != LZMA_STREAM_END)
		return ret == LZMA_OK ? LZMA_PROG_ERROR : ret;

	b->block.header_size = b->header_room;
	ret = lzma_block_header_encode(&b->block, b->buf.get());
	if (ret != LZMA_OK)
		return ret;
	ret = lzma_index_append(b->index.get(), nullptr, lzma_block_unpadded_size(&b->block),
				b->block.uncompressed_size);
	if (ret != LZMA_OK)
		return ret;

	b->in_block = false;
	b->pending = b->buf.get();
	b->pending_left = static_cast<size_t>(b->inner.strm.next_out - b->buf.get());
	b->seq = SEQ_BLOCK_OUT;
	return LZMA_OK;
}

// Takes input into the current block, beginning one if needed, and finishes the block
// when it is full or the input has ended.
lzma_ret code_block(blocks_coder *b, lzma_stream *strm, lzma_action action)
{
	if (!b->in_block) {
		if (strm->avail_in == 0) {
			if (action == LZMA_FINISH)
				b->seq = SEQ_INDEX;
			return LZMA_OK;
		}
		const lzma_ret ret = begin_block(b);
		if (ret != LZMA_OK)
			return ret;
	}

	const size_t room = static_cast<size_t>(
		std::min<uint64_t>(strm->avail_in, b->block_size - b->block_in));
	if (room > 0) {
		b->inner.strm.next_in = strm->next_in;
		b->inner.strm.avail_in = room;
		const lzma_ret ret = lzma_code(&b->inner.strm, LZMA_RUN);
		if (ret != LZMA_OK)
			return ret;
		// buf holds the largest block liblzma can make of block_size bytes.
		if (b->inner.strm.avail_out == 0)
			return LZMA_PROG_ERROR;
		const size_t taken = room - b->inner.strm.avail_in;
		strm->next_in += taken;
		strm->avail_in -= taken;
		strm->total_in += taken;
		b->block_in += taken;
	}

	const bool ends_input = action == LZMA_FINISH || action == LZMA_FULL_BARRIER;
	if (b->block_in == b->block_size || (ends_input && strm->avail_in == 0))
		return finish_block(b);
	return LZMA_OK;
}

lzma_ret code_index(blocks_coder *b, lzma_stream *strm)
{
	b->index_out.strm.next_out = strm->next_out;
	b->index_out.strm.avail_out = strm->avail_out;
	const lzma_ret ret = lzma_code(&b->index_out.strm, LZMA_RUN);
	const size_t made = strm->avail_out - b->index_out.strm.avail_out;
	strm->next_out += made;
	strm->avail_out -= made;
	strm->total_out += made;
	if (ret != LZMA_STREAM_END)
		return ret;

	b->flags.backward_size = lzma_index_size(b->index.get());
	const lzma_ret footer = lzma_stream_footer_encode(&b->flags, b->flags_buf);
	if (footer != LZMA_OK)
		return footer;
	b->pending = b->flags_buf;
	b->pending_left = LZMA_STREAM_HEADER_SIZE;
	b->seq = SEQ_FOOTER;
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
	std::lock_guard guard(spare.lock);
	return reserve_locked(block_size);
}

lzma_ret blocks_start(blocks_coder *b, lzma_stream *strm, const lzma_filter *filters,
		      lzma_check check, uint64_t block_size)
{
	const uint64_t size = buffer_size(block_size);
	if (size == UINT64_MAX)
		return LZMA_MEM_ERROR;
	if (size > b->buf_size) {
		b->buf.reset();
		b->buf_size = 0;
		std::lock_guard guard(spare.lock);
		if (size > spare.size && reserve_locked(block_size))
			return LZMA_MEM_ERROR;
		b->buf = std::move(spare.buf);
		b->buf_size = spare.size;
		spare.size = 0;
	}

	b->index.reset(lzma_index_init(nullptr));
	if (!b->index)
		return LZMA_MEM_ERROR;
	b->flags = lzma_stream_flags{};
	b->flags.version = 0;
	b->flags.check = check;
	lzma_ret ret = lzma_stream_header_encode(&b->flags, b->flags_buf);
	if (ret != LZMA_OK)
		return ret;

	// The threaded encoder leaves room for the sizes of a full block that did not
	// compress, and pads a smaller header to fill it.
	b->block = lzma_block{};
	b->block.version = 1;
	b->block.check = check;
	b->block.filters = const_cast<lzma_filter *>(filters);
	b->block.compressed_size = lzma_block_buffer_bound(block_size);
	b->block.uncompressed_size = block_size;
	ret = lzma_block_header_size(&b->block);
	if (ret != LZMA_OK)
		return ret;
	b->header_room = b->block.header_size;

	b->block_size = block_size;
	b->in_block = false;
	b->pending = b->flags_buf;
	b->pending_left = LZMA_STREAM_HEADER_SIZE;
	b->seq = SEQ_HEADER;
	strm->total_in = 0;
	strm->total_out = 0;
	return LZMA_OK;
}

lzma_ret blocks_code(blocks_coder *b, lzma_stream *strm, lzma_action action)
{
	for (;;) {
		lzma_ret ret = LZMA_OK;
		switch (b->seq) {
		case SEQ_HEADER:
		case SEQ_BLOCK_OUT:
			if (!flush_pending(b, strm))
				return LZMA_OK;
			b->seq = SEQ_BLOCK;
			break;

		case SEQ_BLOCK:
			// A barrier ends once its input is in a finished block; it makes no empty
			// one.
			if (action == LZMA_FULL_BARRIER && !b->in_block && strm->avail_in == 0)
				return LZMA_STREAM_END;
			ret = code_block(b, strm, action);
			if (ret != LZMA_OK)
				return ret;
			// All input taken; the block is neither full nor at the end.
			if (b->seq == SEQ_BLOCK && strm->avail_in == 0)
				return LZMA_OK;
			// In a stream of its own: the block encoder's memory serves the next
			// stream's blocks, and is not given back and taken again between them.
			if (b->seq == SEQ_INDEX) {
				ret = lzma_index_encoder(&b->index_out.strm, b->index.get());
				if (ret != LZMA_OK)
					return ret;
			}
			break;

		case SEQ_INDEX:
			if (strm->avail_out == 0)
				return LZMA_OK;
			ret = code_index(b, strm);
			if (ret != LZMA_OK)
				return ret;
			break;

		case SEQ_FOOTER:
			if (!flush_pending(b, strm))
				return LZMA_OK;
			b->seq = SEQ_END;
			return LZMA_STREAM_END;

		case SEQ_END:
			return LZMA_STREAM_END;
		}
	}
}
