// A file's encoder or decoder started in its worker's stream, and the memory it takes.
#include "coder_start.h"

#include <cstdlib>

#include "args.h"
#include "blocks.h"
#include "coder_settings.h"
#include "container.h"
#include "hardware.h"
#include "holdback.h"
#include "plan.h"
#include "rsyncable.h"

uint64_t coder_start_lzma_alone_memusage(const uint8_t *buf)
{
	lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
	if (lzma_properties_decode(&filters[0], nullptr, buf, 5) != LZMA_OK)
		return UINT64_MAX;
	const uint64_t usage = lzma_raw_decoder_memusage(filters);
	free(filters[0].options);
	return usage;
}

uint64_t coder_start_kiv_memusage(const uint8_t *first, size_t size)
{
	constexpr uint64_t unknown = 1 << 20;
	lzma_stream_flags flags;
	if (size <= LZMA_STREAM_HEADER_SIZE ||
	    lzma_stream_header_decode(&flags, first) != LZMA_OK ||
	    first[LZMA_STREAM_HEADER_SIZE] == 0)
		return unknown;
	container_block b;
	if (container_probe_block(first + LZMA_STREAM_HEADER_SIZE, size - LZMA_STREAM_HEADER_SIZE,
				  flags.check, &b) != LZMA_OK ||
	    b.memusage == UINT64_MAX)
		return unknown;
	return b.memusage;
}

uint64_t coder_start_encoder_memusage(const coder_file &f)
{
	const coder_settings &set = coder_settings_get();
	switch (f.encoder) {
	case ENCODER_MT: {
		lzma_mt mt = set.mt_options;
		mt.threads = f.threads;
		return lzma_stream_encoder_mt_memusage(&mt);
	}
	case ENCODER_BLOCKS:
		return blocks_memusage(set.filters.data(), set.block_size);
	case ENCODER_PLAIN:
		break;
	}
	return lzma_raw_encoder_memusage(set.filters.data());
}

uint64_t coder_start_memusage_needed(const coder_file &f)
{
	const lzma_stream &strm = f.worker->strm;
	if (f.mt_decoder) {
		const uint64_t usage = plan_block_memusage(
			f.tail, f.worker->in_buf.u8,
			static_cast<size_t>(strm.next_in - f.worker->in_buf.u8));
		if (usage != 0)
			return usage;
	}
	return lzma_memusage(&strm);
}

lzma_ret coder_start_encoder(coder_file &f)
{
	const coder_settings &set = coder_settings_get();
	lzma_stream *strm = &f.worker->strm;
	if (set.rsyncable)
		f.cutter = rsyncable_start(set.rsyncable_cuts);
	switch (f.encoder) {
	case ENCODER_MT: {
		lzma_mt mt = set.mt_options;
		mt.threads = f.threads;
		return lzma_stream_encoder_mt(strm, &mt);
	}
	case ENCODER_BLOCKS:
		// What a threaded encoder of an earlier file holds is not needed now.
		lzma_end(strm);
		return blocks_start(&f.worker->blocks, strm, set.filters.data(), set.check,
				    set.block_size);
	case ENCODER_PLAIN:
		break;
	}
	return lzma_stream_encoder(strm, set.filters.data(), set.check);
}

lzma_ret coder_start_decoder(coder_file &f)
{
	const uint32_t flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;
	f.mt_decoder = f.threads >= 2;
	f.tail = {};
	f.following = f.mt_decoder && !f.plan.surveyed;
	f.hold = {};
	if (!f.mt_decoder)
		return lzma_stream_decoder(&f.worker->strm, hardware_memlimit_get(MODE_DECOMPRESS),
					   flags);

	// Beyond the threading limit the decoder takes fewer threads, down to decoding in
	// this one; only the stop limit makes it fail. Of followed input the hold-back may
	// keep as much as the threads hold of the blocks it keeps: under a memory limit,
	// which is a promise, they get half.
	const uint64_t stop = hardware_memlimit_get(MODE_DECOMPRESS);
	uint64_t threading = f.threads_memory != 0
				     ? f.threads_memory
				     : hardware_memlimit_threading_get(MODE_DECOMPRESS);
	if (f.following) {
		if (stop != UINT64_MAX)
			threading /= 2;
		holdback_start(&f.hold, threading);
	}
	lzma_mt mt{};
	mt.flags = flags;
	mt.threads = f.threads;
	mt.timeout = CODER_MT_TIMEOUT;
	mt.memlimit_threading = threading;
	mt.memlimit_stop = stop;
	return lzma_stream_decoder_mt(&f.worker->strm, &mt);
}
