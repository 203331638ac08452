#include "coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "args.h"
#include "blocks.h"
#include "common/ravlib.h"
#include "container.h"
#include "file_io.h"
#include "follow.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "options.h"
#include "salvage.h"
#include "signals.h"
#include "util.h"

namespace
{

enum coder_init_ret {
	CODER_INIT_NORMAL = 0,
	CODER_INIT_PASSTHRU = 1,
	CODER_INIT_ERROR = 2,
	CODER_INIT_SALVAGE = 3, // a .kiv file for the salvage decoder
};

constexpr size_t FILTERS_MAX = 4;

// Blocks that decode in less than the hand-off of a block to a thread and back costs (a
// few ten microseconds) are decoded faster in one thread: below this uncompressed size on
// average, threads do not pay off.
constexpr uint64_t MT_BLOCK_MIN = 4096;

// How .kiv output is coded.
enum encoder_kind {
	ENCODER_PLAIN,  // liblzma's single-threaded encoder: one block without sizes
	ENCODER_BLOCKS, // blocks of the block size, in this thread (blocks.h)
	ENCODER_MT,     // the same blocks, by liblzma's threaded encoder
};

// How long lzma_code may wait for the threads before it returns with nothing done, in
// milliseconds: short enough that the loop soon sees a progress request or a termination
// signal (liblzma's threads block every signal, so they all come to this one), long
// enough not to wake up for nothing.
constexpr uint32_t MT_TIMEOUT = 300;

// A block of input that was not surveyed, whose chain the threads do not decode exactly
// after damage: its bytes are kept until the threads' output has passed its end.
struct kept_block {
	follow_block facts;
	uint64_t data_pos;         // where in the input its data begins
	std::vector<uint8_t> data; // its data, padding and check, as far as read
};

struct coder_state {
	lzma_stream strm = LZMA_STREAM_INIT;
	io_buf in_buf;
	io_buf out_buf;
	std::array<lzma_filter, FILTERS_MAX + 1> filters{};
	size_t filters_count = 0;
	uint32_t preset_number = LZMA_PRESET_DEFAULT;
	bool preset_extreme = false;
	lzma_check check = LZMA_CHECK_NONE;
	bool check_default = true;
	lzma_options_lzma opt_lzma{};  // the options of a preset chain
	uint64_t block_size = 0;       // --block-size; 0: the default
	encoder_kind encoder{};        // of .kiv output, settled with the chain
	lzma_mt mt_options{};          // the threaded encoder's options, settled with it
	bool threads_noted = false;    // -vv: the thread count has been told
	bool one_thread_noted = false; // -vv: that a format has no threads has been told
	lzma_ret stop_ret = LZMA_OK;   // what stopped coder_normal, for --salvage

	// The current file.
	encoder_kind file_encoder{}; // ENCODER_MT may fall back to fewer threads
	uint32_t file_threads = 0;   // threads of its threaded coder; 0 without one
	bool mt_decoder = false;     // it goes through the threaded decoder
	bool written = false;        // output has gone to the file layer
	uint64_t in_read = 0;        // bytes read from the source so far
	size_t in_first = 0;         // of which the first read's, still in in_buf at first
	uint64_t replay_pos = 0;     // after starting over: what is read again, by position
	uint64_t replay_end = 0;
	// Checks that cannot be verified: the warnings given for this file, and how many of
	// its streams' the decoder has reported since it last started.
	unsigned checks_told = 0;
	unsigned checks_seen = 0;
	// The end of the input buffer before, where a block header may have begun.
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> in_tail{};
	size_t in_tail_size = 0;

	// Input that was not surveyed, through the threaded decoder (follow.h).
	bool unsurveyed = false;           // the plan came from the first block header
	bool following = false;            // this file's input is followed
	uint64_t chunk_pos = 0;            // where in the input in_buf's first byte is
	uint64_t final_chunk = UINT64_MAX; // where the read that met the end began
	std::deque<kept_block> kept;       // in input order
	uint64_t kept_left = 0;            // of the last kept block, what is still to come
	std::vector<io_buf> held;          // output windows that wait for kept.front()
	uint64_t held_pos = 0;             // where in the output the first of them is
	size_t held_done = 0;              // of which the first ones may go out
	bool follow_failed = false;        // a read for decode_kept failed (reported)
	const char *kept_untold = nullptr; // -vv: the file's name until it has been told
	lzma_stream own_strm = LZMA_STREAM_INIT;
};
coder_state S;

constexpr std::array<uint8_t, 6> kiv_magic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// The threads to ask liblzma for: 1 unless the user asked for threads.
uint32_t threads_wanted()
{
	if (!hardware_threads_requested())
		return 1;
	return std::min(hardware_threadlimit_get(), CODER_THREADS_MAX);
}

// With -vv, once: how many threads may code.
void note_threads(uint32_t threads)
{
	if (S.threads_noted)
		return;
	S.threads_noted = true;
	message(V_DEBUG, ngettext("Using up to %s thread.", "Using up to %s threads.", threads),
		uint64_to_str(threads, 0));
}

// With -vv and -T, once: a format that liblzma codes only in one thread.
void note_one_thread()
{
	if (!hardware_threads_requested() || S.one_thread_noted)
		return;
	S.one_thread_noted = true;
	message(V_DEBUG, _("Only the .kiv format is coded with threads; using one thread."));
}

// The block size of ENCODER_BLOCKS and ENCODER_MT: the default follows the dictionary.
uint64_t blocks_size()
{
	return S.block_size != 0 ? S.block_size : blocks_default_size(S.filters.data());
}

uint64_t encoder_memusage()
{
	switch (S.encoder) {
	case ENCODER_MT:
		return lzma_stream_encoder_mt_memusage(&S.mt_options);
	case ENCODER_BLOCKS:
		return blocks_memusage(S.filters.data(), blocks_size());
	case ENCODER_PLAIN:
		break;
	}
	return lzma_raw_encoder_memusage(S.filters.data());
}

// A block size that was given is taken as it is: when its buffer leaves no room for the
// encoder within the memory limit (the physical memory without one), it is refused, not
// traded for a smaller dictionary. encoder_usage: the chain's own need.
void check_block_size(uint64_t encoder_usage, uint64_t memory_limit)
{
	const uint64_t ceiling = memory_limit != UINT64_MAX ? memory_limit : hardware_physmem_get();
	const uint64_t usage = blocks_memusage(S.filters.data(), S.block_size);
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

	S.mt_options.flags = 0;
	S.mt_options.threads = threads_wanted();
	S.mt_options.block_size = S.block_size;
	S.mt_options.timeout = MT_TIMEOUT;
	S.mt_options.filters = S.filters.data();
	S.mt_options.check = S.check;

	// The block size alone decides the bytes written, so fewer threads change nothing
	// but the time.
	S.encoder = ENCODER_MT;
	const uint64_t budget = hardware_memlimit_threading_get(MODE_COMPRESS);
	uint64_t memory_usage = encoder_memusage();
	while (memory_usage > budget && S.mt_options.threads > 1) {
		--S.mt_options.threads;
		memory_usage = encoder_memusage();
	}

	const bool requested = hardware_threads_requested();
	if (requested)
		note_threads(S.mt_options.threads);
	if (S.mt_options.threads > 1)
		return memory_usage;

	S.encoder = ENCODER_BLOCKS;
	memory_usage = encoder_memusage();
	if (memory_usage <= memory_limit || S.block_size != 0) {
		if (requested)
			message(V_DEBUG, _("Compressing the blocks in this thread, to the same "
					   "bytes as more threads write."));
		return memory_usage;
	}

	// The blocks' buffer would cost dictionary: one block keeps more of it.
	S.encoder = ENCODER_PLAIN;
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
	while (S.filters[i].id != LZMA_FILTER_LZMA2 && S.filters[i].id != LZMA_FILTER_LZMA1) {
		if (S.filters[i].id == LZMA_VLI_UNKNOWN)
			memlimit_too_small(memory_usage);
		++i;
	}

	auto *opt = static_cast<lzma_options_lzma *>(S.filters[i].options);
	const uint32_t orig_dict_size = opt->dict_size;
	opt->dict_size &= ~((UINT32_C(1) << 20) - 1);

	for (;;) {
		if (opt->dict_size < (UINT32_C(1) << 20))
			memlimit_too_small(memory_usage);

		memory_usage = encoder_memusage();
		// The estimate for blocks cannot count the buffer of a giant block size;
		// that only means it does not fit.
		if (memory_usage == UINT64_MAX && S.encoder == ENCODER_PLAIN)
			message_bug();
		if (memory_usage <= memory_limit)
			break;

		opt->dict_size -= UINT32_C(1) << 20;
	}

	message(V_WARNING,
		_("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not exceed the "
		  "memory usage limit of %s MiB"),
		S.filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
		uint64_to_str(orig_dict_size >> 20, 0), uint64_to_str(opt->dict_size >> 20, 1),
		uint64_to_str(round_up_to_mib(memory_limit), 2));
}

bool is_format_kiv(const uint8_t *buf, size_t size)
{
	return size >= kiv_magic.size() && memcmp(buf, kiv_magic.data(), kiv_magic.size()) == 0;
}

// The legacy format has no magic number: a plausibility test on its 13-byte header.
bool is_format_lzma(const uint8_t *buf, size_t size)
{
	if (size < 13)
		return false;

	lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
	if (lzma_properties_decode(&filter, nullptr, buf, 5) != LZMA_OK)
		return false;
	const uint32_t dict_size = static_cast<lzma_options_lzma *>(filter.options)->dict_size;
	free(filter.options);

	// 2^n or 2^n + 2^(n-1), or UINT32_MAX.
	if (dict_size != UINT32_MAX) {
		uint32_t d = dict_size - 1;
		d |= d >> 2;
		d |= d >> 3;
		d |= d >> 4;
		d |= d >> 8;
		d |= d >> 16;
		++d;
		if (d != dict_size || dict_size == 0)
			return false;
	}

	uint64_t uncompressed_size = 0;
	for (size_t i = 0; i < 8; ++i)
		uncompressed_size |= static_cast<uint64_t>(buf[5 + i]) << (i * 8);

	if (uncompressed_size != UINT64_MAX && uncompressed_size > (UINT64_C(1) << 38))
		return false;

	return true;
}

// The same tests on the first buffer of the current input.
bool is_format_kiv()
{
	return is_format_kiv(S.in_buf.u8, S.strm.avail_in);
}

bool is_format_lzma()
{
	return is_format_lzma(S.in_buf.u8, S.strm.avail_in);
}

// Memory the .lzma decoder needs for the header in in_buf, which is_format_lzma has
// accepted.
uint64_t lzma_alone_memusage()
{
	lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
	if (lzma_properties_decode(&filters[0], nullptr, S.in_buf.u8, 5) != LZMA_OK)
		return UINT64_MAX;
	const uint64_t usage = lzma_raw_decoder_memusage(filters);
	free(filters[0].options);
	return usage;
}

// A block header as far as the threaded decoder's use of it matters.
struct block_facts {
	lzma_vli compressed_size;   // LZMA_VLI_UNKNOWN when the header does not store it
	lzma_vli uncompressed_size; // likewise
	uint64_t memusage;          // what its decoder needs
	bool exact_in_threads;      // threads decode its chain as this thread does
};

// The block header of size bytes at header, if it is one: its CRC32 tells a header from
// data that happens to begin with its size.
std::optional<block_facts> read_block_header(const uint8_t *header, uint32_t size, lzma_check check)
{
	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters;
	lzma_block block;
	if (decode_block_header(header, size, check, &block, filters.data()) != LZMA_OK)
		return std::nullopt;

	const block_facts facts = {block.compressed_size, block.uncompressed_size,
				   lzma_raw_decoder_memusage(filters.data()),
				   follow_threads_exact(filters.data())};
	free_filter_options(filters.data());
	return facts;
}

// Keeps the end of in_buf, which the next read overwrites: a block header that the
// threaded decoder stops behind may have begun there.
void keep_tail()
{
	const auto used = static_cast<size_t>(S.strm.next_in - S.in_buf.u8);
	S.in_tail_size = std::min(used, S.in_tail.size());
	memcpy(S.in_tail.data(), S.strm.next_in - S.in_tail_size, S.in_tail_size);
}

// What the single-threaded decoder reports after LZMA_MEMLIMIT_ERROR: the memory that
// the block whose header came last needs. The threaded decoder reports only what it
// holds, but it stops right behind that header, which ends before next_in, in in_buf or
// partly still in the tail of the buffer before. 0 if no block header ends there.
uint64_t mt_block_memusage()
{
	std::array<uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> last;
	const auto before = static_cast<size_t>(S.strm.next_in - S.in_buf.u8);
	const size_t from_buf = std::min(before, last.size());
	const size_t from_tail = std::min(S.in_tail_size, last.size() - from_buf);
	memcpy(last.data(), S.in_tail.data() + S.in_tail_size - from_tail, from_tail);
	memcpy(last.data() + from_tail, S.strm.next_in - from_buf, from_buf);
	const size_t avail = from_tail + from_buf;

	for (uint32_t size = 8; size <= avail; size += 4) {
		const uint8_t *header = last.data() + avail - size;
		if (lzma_block_header_size_decode(header[0]) != size)
			continue;
		const auto facts = read_block_header(header, size, LZMA_CHECK_NONE);
		if (facts && facts->memusage != UINT64_MAX)
			return facts->memusage;
	}
	return 0;
}

// The memory figure for the line that follows "Memory usage limit reached".
uint64_t memusage_needed()
{
	if (S.mt_decoder) {
		const uint64_t usage = mt_block_memusage();
		if (usage != 0)
			return usage;
	}
	return lzma_memusage(&S.strm);
}

// Of wanted threads for the file, as many as can be started now: 0 if that is fewer than
// two, since one thread codes best in this one. -vv tells a shortfall.
uint32_t startable_threads(const file_pair *pair, uint32_t wanted)
{
	if (wanted < 2)
		return 0;
	const uint32_t threads = hardware_threads_startable(wanted);
	if (threads >= 2 && threads < wanted)
		message(V_DEBUG, _("%s: Only %s of %s threads could be started; using them."),
			pair->src_name, uint64_to_str(threads, 2), uint64_to_str(wanted, 3));
	else if (threads < 2)
		message(V_DEBUG, _("%s: Only %s of %s threads could be started; using one thread."),
			pair->src_name, uint64_to_str(threads, 2), uint64_to_str(wanted, 3));
	return threads >= 2 ? threads : 0;
}

// Whether a .kiv file is decoded with threads, when they were asked for, and if not why.
enum decode_way {
	DECODE_THREADS,
	DECODE_ONE_BLOCK,      // not more than one block
	DECODE_SMALL_BLOCKS,   // below MT_BLOCK_MIN
	DECODE_INEXACT_FILTER, // a chain that threads do not decode exactly after damage
	DECODE_NO_SIZES,       // a block header without the sizes threads need
	DECODE_NO_SURVEY,      // the blocks cannot be told before decoding
};

// -vv: why one thread decodes name.
void note_decode_way(const char *name, decode_way way)
{
	switch (way) {
	case DECODE_THREADS:
		break;
	case DECODE_ONE_BLOCK:
		message(V_DEBUG, _("%s: Not more than one block; decoding in one thread."), name);
		break;
	case DECODE_SMALL_BLOCKS:
		message(V_DEBUG,
			_("%s: The blocks are too small for threads to pay off; decoding in one "
			  "thread."),
			name);
		break;
	case DECODE_INEXACT_FILTER:
		message(V_DEBUG,
			_("%s: A block has a BCJ filter, which threads do not decode exactly "
			  "after damage; decoding in one thread."),
			name);
		break;
	case DECODE_NO_SIZES:
		message(V_DEBUG,
			_("%s: Not every block header stores the sizes that threads need; "
			  "decoding in one thread."),
			name);
		break;
	case DECODE_NO_SURVEY:
		message(V_DEBUG, _("%s: The blocks cannot be surveyed; decoding in one thread."),
			name);
		break;
	}
}

// What one block header says of threads for the whole file.
decode_way block_decode_way(const std::optional<block_facts> &facts)
{
	if (!facts)
		return DECODE_NO_SURVEY;
	if (!facts->exact_in_threads)
		return DECODE_INEXACT_FILTER;
	if (facts->compressed_size == LZMA_VLI_UNKNOWN ||
	    facts->uncompressed_size == LZMA_VLI_UNKNOWN)
		return DECODE_NO_SIZES;
	return DECODE_THREADS;
}

// How a .kiv file is decoded, when threads were asked for.
struct decode_plan {
	uint64_t blocks = UINT64_MAX; // how many the threads could share, if known
	decode_way way = DECODE_THREADS;
};

// From the start of the file in in_buf, the one thing known of a pipe: its first block
// header stands for the rest.
decode_plan plan_from_start()
{
	decode_plan plan;
	lzma_stream_flags flags;
	const uint8_t *header = S.in_buf.u8 + LZMA_STREAM_HEADER_SIZE;
	if (S.strm.avail_in <= LZMA_STREAM_HEADER_SIZE ||
	    lzma_stream_header_decode(&flags, S.in_buf.u8) != LZMA_OK) {
		plan.way = DECODE_NO_SURVEY;
		return plan;
	}

	// A first byte of 0 begins the index: a stream without blocks.
	const uint32_t size = lzma_block_header_size_decode(header[0]);
	if (header[0] == 0) {
		plan.way = DECODE_ONE_BLOCK;
	} else if (LZMA_STREAM_HEADER_SIZE + size > S.strm.avail_in) {
		plan.way = DECODE_NO_SURVEY;
	} else {
		const auto facts = read_block_header(header, size, flags.check);
		plan.way = block_decode_way(facts);
		if (plan.way == DECODE_THREADS && facts->uncompressed_size < MT_BLOCK_MIN)
			plan.way = DECODE_SMALL_BLOCKS;
	}
	return plan;
}

// A named regular file is read ahead: its indexes tell the blocks, and every block header
// is read, since a chain or a header without sizes anywhere would need one thread.
// Returns true on a read failure (reported).
bool plan_from_indexes(file_pair *pair, decode_plan *plan)
{
	// Damage is the one thread's to tell.
	kiv_file_info xfi;
	bool read_failed = false;
	if (parse_indexes(&xfi, pair, true, &read_failed)) {
		plan->way = DECODE_NO_SURVEY;
		return read_failed;
	}
	const lzma_index *idx = xfi.idx.get();

	plan->blocks = lzma_index_block_count(idx);
	if (plan->blocks < 2) {
		plan->way = DECODE_ONE_BLOCK;
		return false;
	}
	if (lzma_index_uncompressed_size(idx) / plan->blocks < MT_BLOCK_MIN) {
		plan->way = DECODE_SMALL_BLOCKS;
		return false;
	}

	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	io_buf buf;
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
		const lzma_check check = iter.stream.flags->check;
		const auto size = static_cast<size_t>(
			std::min<lzma_vli>(iter.block.total_size, LZMA_BLOCK_HEADER_SIZE_MAX));
		if (io_pread(pair, &buf, size,
			     static_cast<off_t>(iter.block.compressed_file_offset)))
			return true;

		const uint32_t header_size = lzma_block_header_size_decode(buf.u8[0]);
		std::optional<block_facts> facts;
		if (buf.u8[0] != 0 && header_size <= size)
			facts = read_block_header(buf.u8, header_size, check);
		plan->way = block_decode_way(facts);
		// The sizes must be the index's, or the decoder would find the next block
		// elsewhere than here.
		if (plan->way == DECODE_THREADS &&
		    (facts->uncompressed_size != iter.block.uncompressed_size ||
		     facts->compressed_size + header_size + lzma_check_size(check) !=
			     iter.block.unpadded_size))
			plan->way = DECODE_NO_SURVEY;
		if (plan->way != DECODE_THREADS)
			return false;
	}
	return false;
}

// How many threads decode the .kiv file whose start is in in_buf into
// S.file_threads: 0 for the single-threaded decoder. Returns true on a read failure
// (reported).
bool decoder_threads(file_pair *pair)
{
	S.file_threads = 0;
	S.unsurveyed = false;
	S.kept_untold = pair->src_name;
	if (!hardware_threads_requested())
		return false;
	note_threads(threads_wanted());

	decode_plan plan;
	if (pair->src_name != stdin_filename && S_ISREG(pair->src_st.st_mode)) {
		const bool failed = plan_from_indexes(pair, &plan);
		// The reads above moved the file position; the decoder goes on behind
		// in_buf.
		if (failed || io_pread(pair, &S.in_buf, S.in_first, 0))
			return true;
	} else {
		plan = plan_from_start();
		S.unsurveyed = true;
	}
	if (plan.way != DECODE_THREADS) {
		note_decode_way(pair->src_name, plan.way);
		return false;
	}

	const auto wanted =
		static_cast<uint32_t>(std::min<uint64_t>(threads_wanted(), plan.blocks));
	S.file_threads = startable_threads(pair, wanted);
	return false;
}

lzma_ret decoder_start()
{
	const uint32_t flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;
	S.mt_decoder = S.file_threads >= 2;
	S.in_tail_size = 0;
	S.following = S.mt_decoder && S.unsurveyed;
	S.kept.clear();
	S.kept_left = 0;
	S.held.clear();
	S.held_pos = 0;
	S.held_done = 0;
	S.follow_failed = false;
	if (S.following)
		follow_start();
	if (!S.mt_decoder)
		return lzma_stream_decoder(&S.strm, hardware_memlimit_get(MODE_DECOMPRESS), flags);

	// Beyond the threading limit the decoder takes fewer threads, down to decoding in
	// this one; only the stop limit makes it fail.
	lzma_mt mt{};
	mt.flags = flags;
	mt.threads = S.file_threads;
	mt.timeout = MT_TIMEOUT;
	mt.memlimit_threading = hardware_memlimit_threading_get(MODE_DECOMPRESS);
	mt.memlimit_stop = hardware_memlimit_get(MODE_DECOMPRESS);
	return lzma_stream_decoder_mt(&S.strm, &mt);
}

size_t refill(file_pair *pair);

// Keeps what in_buf holds from at on of the last kept block's bytes.
void keep_data(const uint8_t *at)
{
	const uint8_t *end = S.strm.next_in + S.strm.avail_in;
	const auto n = static_cast<size_t>(std::min<uint64_t>(S.kept_left, end - at));
	if (n == 0)
		return;
	std::vector<uint8_t> &data = S.kept.back().data;
	data.insert(data.end(), at, at + n);
	S.kept_left -= n;
}

// The follower reads the new input in in_buf, which goes to the threads as it is, and
// keeps the blocks that they would not decode exactly.
void follow_input()
{
	const uint8_t *at = S.strm.next_in;
	const uint8_t *end = at + S.strm.avail_in;
	keep_data(at);
	while (at < end) {
		const follow_block *stop = nullptr;
		at += follow_scan(at, static_cast<size_t>(end - at), &stop);
		if (stop == nullptr)
			break;
		// A block too large for the memory for threads is one that liblzma decodes
		// in this thread, exactly.
		if (stop->rest_size + stop->uncompressed_size >
		    hardware_memlimit_threading_get(MODE_DECOMPRESS))
			continue;
		S.kept.push_back(
			{*stop, S.chunk_pos + static_cast<uint64_t>(at - S.in_buf.u8), {}});
		S.kept_left = stop->rest_size;
		keep_data(at);
		if (S.kept_untold != nullptr) {
			message(V_DEBUG,
				_("%s: A block has a BCJ filter, which threads do not decode "
				  "exactly "
				  "after damage; holding back its output until it has ended well."),
				S.kept_untold);
			S.kept_untold = nullptr;
		}
	}
}

// After kept.front() has ended well: the held windows before the next kept block go.
void release_held()
{
	size_t done = S.held.size();
	if (!S.kept.empty()) {
		const uint64_t next = S.kept.front().facts.uncompressed_offset;
		done = next > S.held_pos
			       ? std::min<uint64_t>(done, (next - S.held_pos) / IO_BUFFER_SIZE)
			       : 0;
	}
	S.held_done = done;
}

// The threads stopped at damage in kept.front() (or at its end): what goes out of it is
// what the single-threaded decoder gives. This thread decodes the kept bytes, cut where
// that decoder's reads and output buffer cut them, into out_buf and done windows.
void decode_kept(file_pair *pair)
{
	kept_block &b = S.kept.front();
	const uint64_t start = b.facts.uncompressed_offset;
	const uint64_t window = start - start % IO_BUFFER_SIZE;
	const uint64_t out_pos = S.strm.total_out - (IO_BUFFER_SIZE - S.strm.avail_out);

	// The threads' bytes before start are right: they stay in out_buf, or come back
	// there from the window held for start.
	if (S.held.size() > S.held_done) {
		memcpy(S.out_buf.u8, S.held[S.held_done].u8, start - window);
		S.held.resize(S.held_done);
	} else if (out_pos < window) {
		S.held.push_back(S.out_buf);
		S.held_done = S.held.size();
	}
	S.strm.next_out = S.out_buf.u8 + (start - window);
	S.strm.avail_out = IO_BUFFER_SIZE - static_cast<size_t>(start - window);
	S.strm.total_out = start;

	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters;
	lzma_block block;
	lzma_ret ret = decode_block_header(b.facts.header.data(), b.facts.header_size,
					   b.facts.check, &block, filters.data());
	if (ret != LZMA_OK)
		return;
	ret = lzma_block_decoder(&S.own_strm, &block);
	lzma_stream &own = S.own_strm;
	const bool last_kept = &b == &S.kept.back();
	size_t used = 0;
	bool at_end = false; // the call without input at the end of the input is made
	while ((ret == LZMA_OK || ret == LZMA_UNSUPPORTED_CHECK) && !at_end) {
		const uint64_t pos = b.data_pos + used;
		size_t avail = b.data.size() - used;
		if (avail != 0) {
			// Up to the end of the read that the byte came in.
			avail = static_cast<size_t>(
				std::min<uint64_t>(avail, IO_BUFFER_SIZE - pos % IO_BUFFER_SIZE));
		} else if (!last_kept || S.kept_left == 0) {
			break;
		} else if (!pair->src_eof) {
			// More of the block than the threads had needed to stop.
			S.strm.next_in = S.in_buf.u8;
			S.strm.avail_in = refill(pair);
			if (S.strm.avail_in == SIZE_MAX) {
				S.follow_failed = true;
				break;
			}
			keep_data(S.strm.next_in);
			continue;
		}
		at_end = avail == 0;
		own.next_in = b.data.data() + used;
		own.avail_in = avail;
		own.next_out = S.strm.next_out;
		own.avail_out = S.strm.avail_out;
		// From the last read on, coder_normal asks for LZMA_FINISH.
		ret = lzma_code(&own, pos >= S.final_chunk ? LZMA_FINISH : LZMA_RUN);
		used = static_cast<size_t>(own.next_in - b.data.data());
		S.strm.total_out += S.strm.avail_out - own.avail_out;
		S.strm.next_out = own.next_out;
		S.strm.avail_out = own.avail_out;
		if (S.strm.avail_out == 0) {
			S.held.push_back(S.out_buf);
			S.held_done = S.held.size();
			S.strm.next_out = S.out_buf.u8;
			S.strm.avail_out = IO_BUFFER_SIZE;
		}
	}
	free_filter_options(filters.data());
	S.kept.clear();
	S.kept_left = 0;
}

// lzma_code for followed input: full output windows that hold bytes of a kept block wait
// until the threads' output has passed the block's end, since the threads give the next
// block's output only after one has ended well; if they stop before, decode_kept gives
// the block's output.
lzma_ret followed_code(file_pair *pair, lzma_action action)
{
	const lzma_ret ret = lzma_code(&S.strm, action);
	while (!S.kept.empty() &&
	       (ret == LZMA_STREAM_END ||
		S.strm.total_out > S.kept.front().facts.uncompressed_offset +
					   S.kept.front().facts.uncompressed_size)) {
		S.kept.pop_front();
		release_held();
	}
	if (S.kept.empty())
		return ret;

	// The threads give as many bytes before damage as one thread does, only not the same
	// ones: stopped at the block's start, they failed before it (in what comes between
	// blocks, or at its header for the memory limit) or at its first byte, where one
	// thread writes nothing of it either.
	const uint64_t start = S.kept.front().facts.uncompressed_offset;
	const bool stop = ret != LZMA_OK && ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;
	if (stop && S.strm.total_out > start) {
		decode_kept(pair);
	} else if (S.strm.avail_out == 0 && S.strm.total_out > start) {
		if (S.held.empty())
			S.held_pos = S.strm.total_out - IO_BUFFER_SIZE;
		S.held.push_back(S.out_buf);
		S.strm.next_out = S.out_buf.u8;
		S.strm.avail_out = IO_BUFFER_SIZE;
	}
	return ret;
}

// Writes the held windows that may go. Returns true on failure (reported), also of a
// read for decode_kept.
bool followed_write(file_pair *pair)
{
	if (S.held_done > 0) {
		for (size_t i = 0; i < S.held_done && opt_mode != MODE_TEST; ++i) {
			if (io_write(pair, &S.held[i], IO_BUFFER_SIZE))
				return true;
			S.written = true;
		}
		S.held.erase(S.held.begin(), S.held.begin() + static_cast<ptrdiff_t>(S.held_done));
		S.held_pos += S.held_done * IO_BUFFER_SIZE;
		S.held_done = 0;
	}
	return S.follow_failed;
}

// The threads to compress the file with: those of the settings, but not more than it
// has blocks (one block needs none), and not more than can be started.
void encoder_threads(file_pair *pair)
{
	S.file_encoder = S.encoder;
	S.file_threads = 0;
	if (S.encoder != ENCODER_MT)
		return;

	// What a regular file reads as: a shorter one needs fewer threads.
	uint64_t wanted = S.mt_options.threads;
	if (S_ISREG(pair->src_st.st_mode) && pair->src_st.st_size >= 0) {
		const auto size = static_cast<uint64_t>(pair->src_st.st_size);
		const uint64_t block_size = blocks_size();
		wanted = std::min(wanted, size / block_size + (size % block_size != 0));
	}

	S.file_threads = startable_threads(pair, static_cast<uint32_t>(wanted));
	if (S.file_threads == 0)
		S.file_encoder = ENCODER_BLOCKS;
}

lzma_ret encoder_start()
{
	switch (S.file_encoder) {
	case ENCODER_MT: {
		lzma_mt mt = S.mt_options;
		mt.threads = S.file_threads;
		return lzma_stream_encoder_mt(&S.strm, &mt);
	}
	case ENCODER_BLOCKS:
		// What a threaded encoder of an earlier file holds is not needed now.
		lzma_end(&S.strm);
		return blocks_start(&S.strm, S.filters.data(), S.check, blocks_size());
	case ENCODER_PLAIN:
		break;
	}
	return lzma_stream_encoder(&S.strm, S.filters.data(), S.check);
}

// The warning of a check that cannot be verified, once for each stream: a decoder that
// started over reports again those of the streams it reads again.
void warn_unsupported_check(const file_pair *pair)
{
	if (++S.checks_seen <= S.checks_told)
		return;
	S.checks_told = S.checks_seen;
	message_warning("%s: %s", pair->src_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

// After LZMA_MEM_ERROR from a threaded coder (its threads could not get their memory):
// starts the file again with half the threads, and at last without threads, if nothing
// has gone to the destination yet and the input read so far can be given again: from
// in_buf while it holds all of it, otherwise read again from a named regular file.
// Returns true if it did.
bool start_over(file_pair *pair)
{
	if (S.file_threads < 2 || S.written)
		return false;
	const bool in_buf_holds_all = S.in_read == S.in_first;
	if (!in_buf_holds_all &&
	    (pair->src_name == stdin_filename || !S_ISREG(pair->src_st.st_mode)))
		return false;

	const uint32_t threads = S.file_threads / 2;
	S.file_threads = threads >= 2 ? threads : 0;

	// What the failed start coded is dropped with it.
	S.strm.next_out = S.out_buf.u8;
	S.strm.avail_out = IO_BUFFER_SIZE;
	lzma_ret ret;
	if (opt_mode == MODE_COMPRESS) {
		if (S.file_threads == 0) {
			S.file_encoder = ENCODER_BLOCKS;
			message_progress_coder(false);
		}
		ret = encoder_start();
	} else {
		ret = decoder_start();
	}
	if (ret != LZMA_OK)
		return false;

	// Told once the counts are back to 0: what the failed start made is not summed up.
	if (S.file_threads != 0)
		message(V_DEBUG, _("%s: Out of memory; starting again with %s threads."),
			pair->src_name, uint64_to_str(S.file_threads, 2));
	else
		message(V_DEBUG, _("%s: Out of memory; starting again in one thread."),
			pair->src_name);

	S.strm.next_in = S.in_buf.u8;
	S.chunk_pos = 0;
	S.checks_seen = 0;
	if (in_buf_holds_all) {
		S.strm.avail_in = S.in_first;
	} else {
		S.strm.avail_in = 0;
		S.replay_pos = 0;
		S.replay_end = S.in_read;
	}
	if (S.following)
		follow_input();
	return true;
}

// The next input: what start_over reads again, then the rest of the source.
size_t refill(file_pair *pair)
{
	if (S.replay_pos < S.replay_end) {
		const auto size = static_cast<size_t>(
			std::min<uint64_t>(S.replay_end - S.replay_pos, IO_BUFFER_SIZE));
		if (io_pread(pair, &S.in_buf, size, static_cast<off_t>(S.replay_pos)))
			return SIZE_MAX;
		S.chunk_pos = S.replay_pos;
		S.replay_pos += size;
		return size;
	}

	const size_t size = io_read(pair, &S.in_buf, IO_BUFFER_SIZE);
	if (size != SIZE_MAX) {
		S.chunk_pos = S.in_read;
		if (pair->src_eof)
			S.final_chunk = S.in_read;
		S.in_read += size;
	}
	return size;
}

// lzma_code, or the blocks' coder when the file goes through it.
lzma_ret code(file_pair *pair, lzma_action action)
{
	if (opt_mode == MODE_COMPRESS && S.file_encoder == ENCODER_BLOCKS)
		return blocks_code(&S.strm, action);
	if (S.following)
		return followed_code(pair, action);
	return lzma_code(&S.strm, action);
}

coder_init_ret coder_init(file_pair *pair)
{
	lzma_ret ret = LZMA_PROG_ERROR;
	uint64_t memusage = 0; // the memory line's figure when liblzma cannot tell it
	S.mt_decoder = false;
	S.following = false;
	S.file_encoder = ENCODER_PLAIN;
	S.file_threads = 0;
	S.written = false;
	S.replay_pos = S.replay_end = 0;
	S.checks_told = S.checks_seen = 0;

	if (opt_mode == MODE_COMPRESS) {
		switch (opt_format) {
		case FORMAT_KIV:
			encoder_threads(pair);
			ret = encoder_start();
			break;
		case FORMAT_LZMA:
			ret = lzma_alone_encoder(&S.strm, static_cast<const lzma_options_lzma *>(
								  S.filters[0].options));
			break;
		case FORMAT_RAW:
			ret = lzma_raw_encoder(&S.strm, S.filters.data());
			break;
		case FORMAT_AUTO:
			break;
		}
	} else {
		format_type init_format = FORMAT_AUTO;

		switch (opt_format) {
		case FORMAT_AUTO:
			if (is_format_kiv())
				init_format = FORMAT_KIV;
			else if (is_format_lzma())
				init_format = FORMAT_LZMA;
			break;
		case FORMAT_KIV:
			if (is_format_kiv())
				init_format = FORMAT_KIV;
			break;
		case FORMAT_LZMA:
			if (is_format_lzma())
				init_format = FORMAT_LZMA;
			break;
		case FORMAT_RAW:
			init_format = FORMAT_RAW;
			break;
		}

		switch (init_format) {
		case FORMAT_AUTO:
			// Test mode never passes data through.
			if (opt_mode == MODE_DECOMPRESS && opt_stdout && opt_force)
				return CODER_INIT_PASSTHRU;
			ret = LZMA_FORMAT_ERROR;
			break;
		case FORMAT_KIV:
			// Nothing of the file is decoded yet: a damaged first block is the
			// salvage decoder's to report.
			if (opt_salvage)
				return CODER_INIT_SALVAGE;
			if (decoder_threads(pair))
				return CODER_INIT_ERROR;
			ret = decoder_start();
			if (S.following)
				follow_input();
			break;
		case FORMAT_LZMA: {
			note_one_thread();
			const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
			ret = lzma_alone_decoder(&S.strm, limit);
			// This decoder sets itself up only once it has room for output, so the
			// header probe cannot show a dictionary beyond the limit. Check it
			// here, before any destination exists or --force removes one.
			const uint64_t need = lzma_alone_memusage();
			if (ret == LZMA_OK && need > limit) {
				ret = LZMA_MEMLIMIT_ERROR;
				memusage = need;
			}
			break;
		}
		case FORMAT_RAW:
			ret = lzma_raw_decoder(&S.strm, S.filters.data());
			break;
		}

		// With no room for output, liblzma decodes only the headers of what is in
		// in_buf: a memory limit the first block exceeds, or damaged headers, show
		// now, before any destination exists.
		if (ret == LZMA_OK && init_format != FORMAT_RAW) {
			do {
				S.strm.next_out = nullptr;
				S.strm.avail_out = 0;
				ret = lzma_code(&S.strm, LZMA_RUN);
			} while (ret == LZMA_MEM_ERROR && start_over(pair));
			if (ret == LZMA_UNSUPPORTED_CHECK) {
				warn_unsupported_check(pair);
				ret = LZMA_OK;
			}
		}
	}

	if (ret != LZMA_OK) {
		message_error("%s: %s", pair->src_name, message_strm(ret));
		if (ret == LZMA_MEMLIMIT_ERROR)
			message_mem_needed(V_ERROR, memusage != 0 ? memusage : memusage_needed());
		return CODER_INIT_ERROR;
	}

	return CODER_INIT_NORMAL;
}

bool coder_normal(file_pair *pair)
{
	lzma_action action = pair->src_eof ? LZMA_FINISH : LZMA_RUN;
	bool success = false;
	S.stop_ret = LZMA_OK;

	S.strm.next_out = S.out_buf.u8;
	S.strm.avail_out = IO_BUFFER_SIZE;

	while (!user_abort) {
		const bool replaying = S.replay_pos < S.replay_end;
		if (S.strm.avail_in == 0 && (!pair->src_eof || replaying)) {
			if (S.mt_decoder)
				keep_tail();
			S.strm.next_in = S.in_buf.u8;
			S.strm.avail_in = refill(pair);
			if (S.strm.avail_in == SIZE_MAX)
				break;
			if (S.following)
				follow_input();
			if (pair->src_eof && S.replay_pos == S.replay_end)
				action = LZMA_FINISH;
		}

		lzma_ret ret = code(pair, action);
		if (ret == LZMA_MEM_ERROR && start_over(pair)) {
			action = pair->src_eof && S.replay_pos == S.replay_end ? LZMA_FINISH
									       : LZMA_RUN;
			continue;
		}
		if (S.following && followed_write(pair))
			break;

		if (S.strm.avail_out == 0) {
			if (opt_mode != MODE_TEST) {
				if (io_write(pair, &S.out_buf, IO_BUFFER_SIZE))
					break;
				S.written = true;
			}
			S.strm.next_out = S.out_buf.u8;
			S.strm.avail_out = IO_BUFFER_SIZE;
		}

		if (ret != LZMA_OK) {
			const bool stop = ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;

			if (stop) {
				// What was decoded before the damage is written before the error.
				if (opt_mode != MODE_TEST &&
				    io_write(pair, &S.out_buf, IO_BUFFER_SIZE - S.strm.avail_out))
					break;
			}
			// And all of it is out before a message or the end of the file.
			if (io_flush(pair))
				break;

			if (ret == LZMA_STREAM_END) {
				// What is still to be read again follows the stream too.
				if (S.replay_pos < S.replay_end) {
					S.strm.avail_in = 1;
				} else if (S.strm.avail_in == 0 && !pair->src_eof) {
					S.strm.avail_in = io_read(pair, &S.in_buf, 1);
					if (S.strm.avail_in == SIZE_MAX)
						break;
				}
				if (S.strm.avail_in == 0) {
					success = true;
					break;
				}
				ret = LZMA_DATA_ERROR; // data behind the end of the stream
			}

			if (stop)
				message_error("%s: %s", pair->src_name, message_strm(ret));
			else
				warn_unsupported_check(pair);

			if (ret == LZMA_MEMLIMIT_ERROR)
				message_mem_needed(V_ERROR, memusage_needed());

			if (stop) {
				S.stop_ret = ret;
				break;
			}
		}

		message_progress_update();
	}

	return success;
}

bool coder_passthru(file_pair *pair)
{
	// The stream's counters may still hold the previous file's totals.
	S.strm.total_in = 0;
	S.strm.total_out = 0;

	while (S.strm.avail_in != 0) {
		if (user_abort)
			return false;

		if (io_write(pair, &S.in_buf, S.strm.avail_in))
			return false;

		S.strm.total_in += S.strm.avail_in;
		S.strm.total_out = S.strm.total_in;
		message_progress_update();

		S.strm.avail_in = io_read(pair, &S.in_buf, IO_BUFFER_SIZE);
		if (S.strm.avail_in == SIZE_MAX)
			return false;
	}

	return !io_flush(pair);
}

} // namespace

bool coder_is_format_kiv(const uint8_t *buf, size_t size)
{
	return is_format_kiv(buf, size);
}

bool coder_is_format_lzma(const uint8_t *buf, size_t size)
{
	return is_format_lzma(buf, size);
}

void coder_set_check(lzma_check new_check)
{
	S.check = new_check;
	S.check_default = false;
}

void coder_set_preset(size_t new_preset)
{
	S.preset_number = static_cast<uint32_t>(new_preset);

	while (S.filters_count > 0) {
		--S.filters_count;
		free(S.filters[S.filters_count].options);
		S.filters[S.filters_count].options = nullptr;
	}
}

void coder_set_extreme()
{
	S.preset_extreme = true;
}

void coder_add_filter(lzma_vli id, void *options)
{
	if (S.filters_count == FILTERS_MAX)
		message_fatal(_("Maximum number of filters is four"));

	S.filters[S.filters_count].id = id;
	S.filters[S.filters_count].options = options;
	++S.filters_count;
}

void coder_set_block_size(uint64_t new_block_size)
{
	S.block_size = new_block_size;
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

		S.filters[0].id = opt_format == FORMAT_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
		S.filters[0].options = &S.opt_lzma;
		S.filters_count = 1;
	}

	S.filters[S.filters_count].id = LZMA_VLI_UNKNOWN;

	if (opt_format == FORMAT_LZMA &&
	    (S.filters_count != 1 || S.filters[0].id != LZMA_FILTER_LZMA1))
		message_fatal(_("The .lzma format supports only the LZMA1 filter"));

	if (opt_format == FORMAT_KIV)
		for (size_t i = 0; i < S.filters_count; ++i)
			if (S.filters[i].id == LZMA_FILTER_LZMA1)
				message_fatal(_("LZMA1 cannot be used with the .kiv format"));

	options_check_supported(S.filters.data(), opt_mode == MODE_COMPRESS);
	message_filters_show(V_DEBUG, S.filters.data());

	// Before the memory is counted: the threaded encoder's estimate takes the check.
	if (S.check_default) {
		S.check = LZMA_CHECK_CRC64;
		if (!lzma_check_is_supported(S.check))
			S.check = LZMA_CHECK_CRC32;
	}

	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	uint64_t memory_usage = opt_mode == MODE_COMPRESS
					? lzma_raw_encoder_memusage(S.filters.data())
					: lzma_raw_decoder_memusage(S.filters.data());
	if (memory_usage == UINT64_MAX)
		message_fatal(_("Unsupported filter chain or filter options"));

	S.encoder = ENCODER_PLAIN;
	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_KIV &&
	    (hardware_threads_requested() || S.block_size != 0))
		memory_usage = encoder_setup(memory_usage, memory_limit);
	else
		note_one_thread();

	message_mem_needed(V_DEBUG, memory_usage);

	if (opt_mode == MODE_COMPRESS) {
		const uint64_t decmem = lzma_raw_decoder_memusage(S.filters.data());
		if (decmem != UINT64_MAX)
			message(V_DEBUG, _("Decompression will need %s MiB of memory."),
				uint64_to_str(round_up_to_mib(decmem), 0));
	}

	if (memory_usage > memory_limit)
		adjust_to_memlimit(memory_usage, memory_limit);

	// The blocks' buffer is taken now, so that no file fails for it once output began.
	if (S.encoder == ENCODER_BLOCKS && blocks_reserve(blocks_size()))
		message_fatal("%s", message_strm(LZMA_MEM_ERROR));
}

void coder_run(const char *filename)
{
	message_filename(filename);

	file_pair *pair = io_open_src(filename);
	if (pair == nullptr)
		return;

	bool success = false;

	// The first buffer is read first: format recognition needs it.
	S.strm.next_in = S.in_buf.u8;
	S.strm.avail_in = io_read(pair, &S.in_buf, IO_BUFFER_SIZE);
	S.in_read = S.in_first = S.strm.avail_in;
	S.chunk_pos = 0;
	S.final_chunk = pair->src_eof ? 0 : UINT64_MAX;

	if (S.strm.avail_in != SIZE_MAX) {
		const coder_init_ret init_ret = coder_init(pair);

		if (init_ret != CODER_INIT_ERROR && !user_abort) {
			// Test mode never opens a destination.
			if (opt_mode == MODE_TEST || !io_open_dest(pair)) {
				if (init_ret == CODER_INIT_SALVAGE) {
					success = salvage_run(pair, &S.in_buf, S.strm.avail_in);
				} else {
					const uint64_t in_size =
						pair->src_st.st_size > 0
							? static_cast<uint64_t>(
								  pair->src_st.st_size)
							: 0;
					// The blocks' coder keeps the totals itself.
					message_progress_start(
						&S.strm, in_size,
						init_ret == CODER_INIT_NORMAL &&
							!(opt_mode == MODE_COMPRESS &&
							  S.file_encoder == ENCODER_BLOCKS));
					success = init_ret == CODER_INIT_NORMAL
							  ? coder_normal(pair)
							  : coder_passthru(pair);
					message_progress_end(success);
				}
				// What came before the damage is what --salvage can give of
				// the formats without blocks.
				if (opt_salvage && init_ret == CODER_INIT_NORMAL &&
				    salvage_unblocked(pair, &S.strm,
						      success ? LZMA_STREAM_END : S.stop_ret,
						      opt_format == FORMAT_RAW))
					success = true;
			}
		}
	}

	io_close(pair, success);

	// A stream that failed may keep what liblzma could not finish setting up (a
	// dictionary it could not allocate, which a later file of the same size would be
	// decoded into): the next file gets a fresh one.
	if (!success || S.stop_ret != LZMA_OK)
		lzma_end(&S.strm);
}
