#include "coder_settings.h"

#include <algorithm>
#include <cstdlib>

#include "args.h"
#include "blocks.h"
#include "common/ravlib.h"
#include "filter_text.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "options.h"
#include "util.h"

namespace
{

struct settings_state {
	coder_settings out{}; // what every file is coded with
	size_t filters_count = 0;
	uint32_t preset_number = LZMA_PRESET_DEFAULT;
	bool preset_extreme = false;
	bool check_default = true;
	lzma_options_lzma opt_lzma{};   // the options of a preset chain
	uint64_t block_size = 0;        // --block-size; 0: the default
	bool rsyncable = false;         // --rsyncable: blocks end where the content says
	uint64_t address_space_cut = 0; // the limit on address space that cut the threads
};
settings_state S;

// --rsyncable: where blocks end, with --block-size as their average, else a third of the
// threads' default block size, at least 1 MiB: the LZMA2 dictionary, at least 1 MiB.
rsyncable_rule rsyncable_rule_now()
{
	const uint64_t average =
		S.block_size != 0
			? S.block_size
			: std::max<uint64_t>(blocks_default_size(S.out.filters.data()) / 3,
					     UINT64_C(1) << 20);
	return rsyncable_rule_for(average, CODER_BLOCK_SIZE_MAX);
}

// The block size of ENCODER_BLOCKS and ENCODER_MT, the largest with --rsyncable: the
// default follows the dictionary.
uint64_t blocks_size()
{
	if (S.rsyncable)
		return rsyncable_rule_now().max_size;
	return S.block_size != 0 ? S.block_size : blocks_default_size(S.out.filters.data());
}

// The threaded encoder's options for the chain as it is now: with --rsyncable, its blocks
// follow the dictionary that adjust_to_memlimit may shrink.
lzma_mt mt_options()
{
	lzma_mt mt = S.out.mt_options;
	if (S.rsyncable)
		mt.block_size = blocks_size();
	return mt;
}

uint64_t encoder_memusage()
{
	switch (S.out.encoder) {
	case ENCODER_MT: {
		const lzma_mt mt = mt_options();
		return lzma_stream_encoder_mt_memusage(&mt);
	}
	case ENCODER_BLOCKS:
		return blocks_memusage(S.out.filters.data(), blocks_size());
	case ENCODER_PLAIN:
		break;
	}
	return lzma_raw_encoder_memusage(S.out.filters.data());
}

// A block size that was given is taken as it is: when its buffer (for the largest block,
// with --rsyncable) leaves no room for the encoder within the memory limit (the physical
// memory without one), it is refused, not traded for a smaller dictionary.
// encoder_usage: the chain's own need.
void check_block_size(uint64_t encoder_usage, uint64_t memory_limit)
{
	const uint64_t ceiling = memory_limit != UINT64_MAX ? memory_limit : hardware_physmem_get();
	const uint64_t usage = blocks_memusage(S.out.filters.data(), blocks_size());
	if (usage <= ceiling || encoder_usage > ceiling)
		return;

	if (memory_limit != UINT64_MAX)
		message_fatal(_("--block-size=%s needs %s MiB of memory, more than the memory "
				"usage limit of %s MiB"),
			      uint64_to_str(S.block_size, 0),
			      uint64_to_str(round_up_to_mib(usage), 1),
			      uint64_to_str(round_up_to_mib(ceiling), 2));
	message_fatal(_("--block-size=%s needs %s MiB of memory, more than the %s MiB of "
			"physical memory"),
		      uint64_to_str(S.block_size, 0), uint64_to_str(round_up_to_mib(usage), 1),
		      uint64_to_str(round_up_to_mib(ceiling), 2));
}

// Settles the encoder of blocks for the chain: as many of the threads asked for as fit
// the memory for threads, otherwise the blocks in this thread, which write the same
// bytes; with threads asked for and liblzma's block size, the encoder without blocks when
// only it fits the limit. Returns the memory the choice needs.
uint64_t encoder_setup(uint64_t plain_usage, uint64_t memory_limit)
{
	if (S.block_size != 0)
		check_block_size(plain_usage, memory_limit);

	S.out.mt_options.flags = 0;
	S.out.mt_options.threads = coder_threads_wanted();
	S.out.mt_options.block_size = S.block_size;
	S.out.mt_options.timeout = CODER_MT_TIMEOUT;
	S.out.mt_options.filters = S.out.filters.data();
	S.out.mt_options.check = S.out.check;

	// The block size alone decides the bytes written, so fewer threads change nothing
	// but the time.
	S.out.encoder = ENCODER_MT;
	const uint64_t budget = hardware_memlimit_threading_get(MODE_COMPRESS);
	const uint32_t wanted = S.out.mt_options.threads;
	uint64_t memory_usage = encoder_memusage();
	while (memory_usage > budget && S.out.mt_options.threads > 1) {
		--S.out.mt_options.threads;
		memory_usage = encoder_memusage();
	}

	const bool requested = hardware_threads_requested();
	if (requested) {
		coder_note_threads(S.out.mt_options.threads);
		if (S.out.mt_options.threads < wanted)
			S.address_space_cut = hardware_address_space_bound(MODE_COMPRESS);
		if (S.address_space_cut != 0)
			message(V_DEBUG,
				_("Fewer threads than asked for: the limit on address space "
				  "(ulimit -v) is %s MiB."),
				uint64_to_str(S.address_space_cut >> 20, 0));
	}
	if (S.out.mt_options.threads > 1)
		return memory_usage;

	S.out.encoder = ENCODER_BLOCKS;
	memory_usage = encoder_memusage();
	if (memory_usage <= memory_limit || S.block_size != 0 || S.rsyncable) {
		if (requested)
			message(V_DEBUG, _("Compressing the blocks in this thread, to the same "
					   "bytes as more threads write."));
		return memory_usage;
	}

	// The blocks' buffer would cost dictionary: one block keeps more of it.
	S.out.encoder = ENCODER_PLAIN;
	message(V_DEBUG, _("Blocks do not fit the memory usage limit; compressing into a "
			   "single block, as without -T."));
	return plain_usage;
}

[[noreturn]] void memlimit_too_small(uint64_t memory_usage)
{
	message(V_ERROR, _("Memory usage limit is too low for the given filter setup."));
	message_mem_needed(V_ERROR, memory_usage);
	ravlib_exit(E_ERROR, E_ERROR, false);
}

// Shrinks the first LZMA filter's dictionary in whole MiB until the encoder fits.
void adjust_to_memlimit(uint64_t memory_usage, uint64_t memory_limit)
{
	if (!opt_auto_adjust || opt_format == FORMAT_RAW)
		memlimit_too_small(memory_usage);

	size_t i = 0;
	while (S.out.filters[i].id != LZMA_FILTER_LZMA2 &&
	       S.out.filters[i].id != LZMA_FILTER_LZMA1) {
		if (S.out.filters[i].id == LZMA_VLI_UNKNOWN)
			memlimit_too_small(memory_usage);
		++i;
	}

	auto *opt = static_cast<lzma_options_lzma *>(S.out.filters[i].options);
	const uint32_t orig_dict_size = opt->dict_size;
	opt->dict_size &= ~((UINT32_C(1) << 20) - 1);

	for (;;) {
		if (opt->dict_size < (UINT32_C(1) << 20))
			memlimit_too_small(memory_usage);

		memory_usage = encoder_memusage();
		// The estimate for blocks cannot count the buffer of a giant block size;
		// that only means it does not fit.
		if (memory_usage == UINT64_MAX && S.out.encoder == ENCODER_PLAIN)
			message_bug();
		if (memory_usage <= memory_limit)
			break;

		opt->dict_size -= UINT32_C(1) << 20;
	}

	message(V_WARNING,
		_("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not exceed the "
		  "memory usage limit of %s MiB"),
		S.out.filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
		uint64_to_str(orig_dict_size >> 20, 0), uint64_to_str(opt->dict_size >> 20, 1),
		uint64_to_str(round_up_to_mib(memory_limit), 2));
}

} // namespace

void coder_set_check(lzma_check new_check)
{
	S.out.check = new_check;
	S.check_default = false;
}

void coder_set_preset(size_t new_preset)
{
	S.preset_number = static_cast<uint32_t>(new_preset);

	while (S.filters_count > 0) {
		--S.filters_count;
		free(S.out.filters[S.filters_count].options);
		S.out.filters[S.filters_count].options = nullptr;
	}
}

void coder_set_extreme()
{
	S.preset_extreme = true;
}

void coder_add_filter(lzma_vli id, void *options)
{
	if (S.filters_count == CODER_FILTERS_MAX)
		message_fatal(_("Maximum number of filters is four"));

	S.out.filters[S.filters_count].id = id;
	S.out.filters[S.filters_count].options = options;
	++S.filters_count;
}

void coder_set_block_size(uint64_t new_block_size)
{
	S.block_size = new_block_size;
}

void coder_set_rsyncable()
{
	S.rsyncable = true;
}

void coder_set_compression_settings()
{
	if (S.filters_count == 0) {
		if (opt_format == FORMAT_RAW) {
			message(V_WARNING, _("Using a preset in raw mode is discouraged."));
			message(V_WARNING, _("The exact options of the presets may vary between "
					     "software versions."));
		}

		if (S.preset_extreme)
			S.preset_number |= LZMA_PRESET_EXTREME;

		if (lzma_lzma_preset(&S.opt_lzma, S.preset_number))
			message_bug();

		S.out.filters[0].id =
			opt_format == FORMAT_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
		S.out.filters[0].options = &S.opt_lzma;
		S.filters_count = 1;
	}

	S.out.filters[S.filters_count].id = LZMA_VLI_UNKNOWN;

	if (opt_format == FORMAT_LZMA &&
	    (S.filters_count != 1 || S.out.filters[0].id != LZMA_FILTER_LZMA1))
		message_fatal(_("The .lzma format supports only the LZMA1 filter"));

	if (opt_format == FORMAT_KIV)
		for (size_t i = 0; i < S.filters_count; ++i)
			if (S.out.filters[i].id == LZMA_FILTER_LZMA1)
				message_fatal(_("LZMA1 cannot be used with the .kiv format"));

	// Blocks are what --rsyncable cuts.
	if (S.rsyncable && opt_mode == MODE_COMPRESS && opt_format != FORMAT_KIV)
		message_fatal(_("--rsyncable works only with the .kiv format: the .lzma and raw "
				"formats have no blocks"));

	options_check_supported(S.out.filters.data(), opt_mode == MODE_COMPRESS);
	message_filters_show(V_DEBUG, S.out.filters.data());

	// Before the memory is counted: the threaded encoder's estimate takes the check.
	if (S.check_default) {
		S.out.check = LZMA_CHECK_CRC64;
		if (!lzma_check_is_supported(S.out.check))
			S.out.check = LZMA_CHECK_CRC32;
	}

	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	uint64_t memory_usage = opt_mode == MODE_COMPRESS
					? lzma_raw_encoder_memusage(S.out.filters.data())
					: lzma_raw_decoder_memusage(S.out.filters.data());
	if (memory_usage == UINT64_MAX)
		message_fatal(_("Unsupported filter chain or filter options"));

	S.out.encoder = ENCODER_PLAIN;
	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_KIV &&
	    (hardware_threads_requested() || S.block_size != 0 || S.rsyncable))
		memory_usage = encoder_setup(memory_usage, memory_limit);
	else
		coder_note_one_thread();

	// Without a memory usage limit, it was the address space that cut the threads.
	if (S.address_space_cut != 0 && memory_limit == UINT64_MAX)
		message(V_DEBUG,
			_("%s MiB of memory is required. The limit on address space is %s MiB."),
			uint64_to_str(round_up_to_mib(memory_usage), 0),
			uint64_to_str(S.address_space_cut >> 20, 1));
	else
		message_mem_needed(V_DEBUG, memory_usage);

	if (opt_mode == MODE_COMPRESS) {
		const uint64_t decmem = lzma_raw_decoder_memusage(S.out.filters.data());
		if (decmem != UINT64_MAX)
			message(V_DEBUG, _("Decompression will need %s MiB of memory."),
				uint64_to_str(round_up_to_mib(decmem), 0));
	}

	if (memory_usage > memory_limit)
		adjust_to_memlimit(memory_usage, memory_limit);

	S.out.rsyncable = S.rsyncable && opt_mode == MODE_COMPRESS;
	if (S.out.rsyncable) {
		S.out.rsyncable_cuts = rsyncable_rule_now();
		S.out.mt_options = mt_options();
		const rsyncable_rule &rule = S.out.rsyncable_cuts;
		message(V_DEBUG,
			_("Blocks end where the data says (--rsyncable): %s on average, from %s "
			  "to %s."),
			uint64_to_nicestr(rule.average, NICESTR_B, NICESTR_TIB, false, 0),
			uint64_to_nicestr(rule.min_size, NICESTR_B, NICESTR_TIB, false, 1),
			uint64_to_nicestr(rule.max_size, NICESTR_B, NICESTR_TIB, false, 2));
	}

	// The blocks' buffer is taken now, so that no file fails for it once output began.
	S.out.block_size = blocks_size();
	if (S.out.encoder == ENCODER_BLOCKS && blocks_reserve(S.out.block_size))
		message_fatal("%s", message_strm(LZMA_MEM_ERROR));
}

const coder_settings &coder_settings_get()
{
	return S.out;
}

uint32_t coder_threads_wanted()
{
	if (!hardware_threads_requested())
		return 1;
	return std::min(hardware_threadlimit_get(), CODER_THREADS_MAX);
}

void coder_note_threads(uint32_t threads)
{
	message_once(MESSAGE_ONCE_THREADS, V_DEBUG,
		     ngettext("Using up to %s thread.", "Using up to %s threads.", threads),
		     uint64_to_str(threads, 0));
}

void coder_note_one_thread()
{
	if (!hardware_threads_requested())
		return;
	message_once(MESSAGE_ONCE_ONE_THREAD, V_DEBUG,
		     _("Only the .kiv format is coded with threads; using one thread."));
}

uint32_t coder_threads_startable(const char *name, uint32_t wanted)
{
	if (wanted < 2)
		return 0;
	const uint32_t threads = hardware_threads_startable(wanted);
	if (threads >= 2 && threads < wanted)
		message(V_DEBUG, _("%s: Only %s of %s threads could be started; using them."), name,
			uint64_to_str(threads, 2), uint64_to_str(wanted, 3));
	else if (threads < 2)
		message(V_DEBUG, _("%s: Only %s of %s threads could be started; using one thread."),
			name, uint64_to_str(threads, 2), uint64_to_str(wanted, 3));
	return threads >= 2 ? threads : 0;
}
