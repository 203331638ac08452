#include "plan.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "coder_settings.h"
#include "container_read.h"
#include "hardware.h"
#include "i18n.h"
#include "message.h"

namespace
{

// Blocks that decode in less than the hand-off of a block to a thread and back costs (a
// few ten microseconds) are decoded faster in one thread: below this uncompressed size on
// average, threads do not pay off.
constexpr uint64_t MT_BLOCK_MIN = 4096;

// -vv: why one thread decodes name.
void note_way(const char *name, plan_way way)
{
	switch (way) {
	case PLAN_THREADS:
		break;
	case PLAN_ONE_BLOCK:
		message(V_DEBUG, _("%s: Not more than one block; decoding in one thread."), name);
		break;
	case PLAN_SMALL_BLOCKS:
		message(V_DEBUG,
			_("%s: The blocks are too small for threads to pay off; decoding in one "
			  "thread."),
			name);
		break;
	case PLAN_INEXACT_FILTER:
		message(V_DEBUG,
			_("%s: A block has a BCJ filter, which threads do not decode exactly "
			  "after damage; decoding in one thread."),
			name);
		break;
	case PLAN_NO_SIZES:
		message(V_DEBUG,
			_("%s: Not every block header stores the sizes that threads need; "
			  "decoding in one thread."),
			name);
		break;
	case PLAN_NO_SURVEY:
		message(V_DEBUG, _("%s: The blocks cannot be surveyed; decoding in one thread."),
			name);
		break;
	}
}

// What one block header says of threads for the whole file: b, if ret is LZMA_OK (its
// CRC32 tells a header from data that happens to begin with its size).
plan_way block_way(lzma_ret ret, const container_block &b)
{
	if (ret != LZMA_OK)
		return PLAN_NO_SURVEY;
	if (!b.threads_exact)
		return PLAN_INEXACT_FILTER;
	if (b.block.compressed_size == LZMA_VLI_UNKNOWN ||
	    b.block.uncompressed_size == LZMA_VLI_UNKNOWN)
		return PLAN_NO_SIZES;
	return PLAN_THREADS;
}

// From the start of the input in first, the one thing known of a pipe: its first block
// header stands for the rest.
plan_way way_from_start(const io_buf *first, size_t size)
{
	lzma_stream_flags flags;
	const uint8_t *header = first->u8 + LZMA_STREAM_HEADER_SIZE;
	if (size <= LZMA_STREAM_HEADER_SIZE ||
	    lzma_stream_header_decode(&flags, first->u8) != LZMA_OK)
		return PLAN_NO_SURVEY;

	// A first byte of 0 begins the index: a stream without blocks.
	if (header[0] == 0)
		return PLAN_ONE_BLOCK;
	container_block b;
	const lzma_ret ret =
		container_probe_block(header, size - LZMA_STREAM_HEADER_SIZE, flags.check, &b);
	const plan_way way = block_way(ret, b);
	if (way == PLAN_THREADS && b.block.uncompressed_size < MT_BLOCK_MIN)
		return PLAN_SMALL_BLOCKS;
	return way;
}

// A named regular file is read ahead: its indexes tell the blocks, and every block header
// is read, since a chain or a header without sizes anywhere would need one thread. Sets
// *blocks to how many the threads could share. Returns true on a read failure (reported).
bool way_from_indexes(file_pair *pair, plan_way *way, uint64_t *blocks)
{
	// Damage is the one thread's to tell.
	kiv_file_info xfi;
	bool read_failed = false;
	if (parse_indexes(&xfi, pair, PARSE_QUIET, &read_failed)) {
		*way = PLAN_NO_SURVEY;
		return read_failed;
	}
	const lzma_index *idx = xfi.idx.get();

	*blocks = lzma_index_block_count(idx);
	if (*blocks < 2) {
		*way = PLAN_ONE_BLOCK;
		return false;
	}
	if (lzma_index_uncompressed_size(idx) / *blocks < MT_BLOCK_MIN) {
		*way = PLAN_SMALL_BLOCKS;
		return false;
	}

	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
		container_block b;
		lzma_ret ret;
		if (container_read_block(pair, iter, iter.block.total_size, &b, &ret) &&
		    ret == LZMA_OK)
			return true;
		*way = block_way(ret, b);
		// The sizes must be the index's, or the decoder would find the next block
		// elsewhere than here.
		if (*way == PLAN_THREADS &&
		    (b.block.uncompressed_size != iter.block.uncompressed_size ||
		     b.unpadded_size != iter.block.unpadded_size))
			*way = PLAN_NO_SURVEY;
		if (*way != PLAN_THREADS)
			return false;
	}
	return false;
}

} // namespace

bool plan_decoder(file_pair *pair, const io_buf *first, size_t size, decode_plan *plan,
		  const plan_allowance *allowance)
{
	*plan = decode_plan{};
	if (!hardware_threads_requested())
		return false;
	coder_note_threads(coder_threads_wanted());

	uint64_t blocks = UINT64_MAX;
	if (pair->src_name != stdin_filename && S_ISREG(pair->src_st.st_mode)) {
		plan->surveyed = true;
		if (way_from_indexes(pair, &plan->way, &blocks))
			return true;
	} else {
		plan->way = way_from_start(first, size);
	}
	if (plan->way != PLAN_THREADS) {
		note_way(pair->src_name, plan->way);
		return false;
	}

	auto wanted = static_cast<uint32_t>(std::min<uint64_t>(coder_threads_wanted(), blocks));
	if (allowance != nullptr && wanted >= 2)
		wanted = allowance->allow(allowance->arg, wanted);
	plan->threads = coder_threads_startable(pair->src_name, wanted);
	return false;
}

void plan_keep_tail(plan_tail *tail, const uint8_t *buf, size_t used)
{
	tail->size = std::min(used, tail->bytes.size());
	memcpy(tail->bytes.data(), buf + used - tail->size, tail->size);
}

uint64_t plan_block_memusage(const plan_tail &tail, const uint8_t *buf, size_t used)
{
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> last;
	const size_t from_buf = std::min(used, last.size());
	const size_t from_tail = std::min(tail.size, last.size() - from_buf);
	memcpy(last.data(), tail.bytes.data() + tail.size - from_tail, from_tail);
	memcpy(last.data() + from_tail, buf + used - from_buf, from_buf);
	const size_t avail = from_tail + from_buf;

	container_block b;
	for (uint32_t size = 8; size <= avail; size += 4) {
		const uint8_t *header = last.data() + avail - size;
		if (lzma_block_header_size_decode(header[0]) != size)
			continue;
		if (container_probe_block(header, size, LZMA_CHECK_NONE, &b) == LZMA_OK &&
		    b.memusage != UINT64_MAX)
			return b.memusage;
	}
	return 0;
}
