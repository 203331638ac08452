#include "coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "args.h"
#include "common/ravlib.h"
#include "file_io.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "signals.h"
#include "util.h"

namespace
{

enum coder_init_ret {
	CODER_INIT_NORMAL = 0,
	CODER_INIT_PASSTHRU = 1,
	CODER_INIT_ERROR = 2,
};

constexpr size_t FILTERS_MAX = 4;

// How long lzma_code may wait for the threads before it returns with nothing done, in
// milliseconds: short enough that the loop soon sees a progress request or a termination
// signal (liblzma's threads block every signal, so they all come to this one), long
// enough not to wake up for nothing.
constexpr uint32_t MT_TIMEOUT = 300;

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
	bool mt_encoder = false;       // .kiv output goes through the multi-threaded encoder
	lzma_mt mt_options{};          // its options, settled with the chain
	bool mt_decoder = false;       // the current file goes through the threaded decoder
	bool threads_noted = false;    // -vv: the thread count has been told
	bool one_thread_noted = false; // -vv: that a format has no threads has been told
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

uint64_t encoder_memusage()
{
	return S.mt_encoder ? lzma_stream_encoder_mt_memusage(&S.mt_options)
			    : lzma_raw_encoder_memusage(S.filters.data());
}

// Settles the multi-threaded encoder for the chain: as many of the threads asked for as
// fit the memory for threads. Returns the memory they need.
uint64_t mt_encoder_setup()
{
	S.mt_encoder = true;
	S.mt_options.flags = 0;
	S.mt_options.threads = threads_wanted();
	S.mt_options.block_size = S.block_size;
	S.mt_options.timeout = MT_TIMEOUT;
	S.mt_options.filters = S.filters.data();
	S.mt_options.check = S.check;

	// The block size alone decides the bytes written, so fewer threads change nothing
	// but the time.
	const uint64_t budget = hardware_memlimit_threading_get(MODE_COMPRESS);
	uint64_t memory_usage = encoder_memusage();
	while (memory_usage > budget && S.mt_options.threads > 1) {
		--S.mt_options.threads;
		memory_usage = encoder_memusage();
	}

	if (hardware_threads_requested())
		note_threads(S.mt_options.threads);
	return memory_usage;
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
		// The threaded estimate cannot count the buffers of a giant block size; that
		// only means it does not fit.
		if (memory_usage == UINT64_MAX && !S.mt_encoder)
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
	lzma_vli total_size; // LZMA_VLI_UNKNOWN when the header stores no compressed size
	uint64_t memusage;   // what its decoder needs
};

// The block header of size bytes at header, if it is one: its CRC32 tells a header from
// data that happens to begin with its size.
std::optional<block_facts> read_block_header(const uint8_t *header, uint32_t size, lzma_check check)
{
	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters;
	lzma_block block{};
	block.header_size = size;
	block.check = check;
	block.filters = filters.data();
	if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
		return std::nullopt;

	const uint64_t memusage = lzma_raw_decoder_memusage(filters.data());
	lzma_filters_free(filters.data(), nullptr);
	const lzma_vli total_size = block.compressed_size != LZMA_VLI_UNKNOWN
					    ? lzma_block_total_size(&block)
					    : LZMA_VLI_UNKNOWN;
	return block_facts{total_size, memusage};
}

// What the single-threaded decoder reports after LZMA_MEMLIMIT_ERROR: the memory that
// the block whose header came last needs. The threaded decoder reports only what it
// holds, but it stops right behind that header, which is then in in_buf before next_in.
// 0 if no block header ends there.
uint64_t mt_block_memusage()
{
	const auto before = static_cast<size_t>(S.strm.next_in - S.in_buf.u8);
	for (uint32_t size = 8; size <= LZMA_BLOCK_HEADER_SIZE_MAX && size <= before; size += 4) {
		const uint8_t *header = S.strm.next_in - size;
		if (lzma_block_header_size_decode(header[0]) != size)
			continue;
		const auto facts = read_block_header(header, size, LZMA_CHECK_NONE);
		if (facts && facts->memusage != UINT64_MAX)
			return facts->memusage;
	}
	return 0;
}

// Whether the .kiv file whose start is in in_buf is one block, as its first block header
// and the file's size tell. The threaded decoder would give such a block to one thread
// that decodes it into a buffer as large as the block, slower than this thread does.
bool kiv_one_block(const file_pair *pair)
{
	if (!S_ISREG(pair->src_st.st_mode) || S.strm.avail_in <= LZMA_STREAM_HEADER_SIZE)
		return false;

	lzma_stream_flags flags;
	if (lzma_stream_header_decode(&flags, S.in_buf.u8) != LZMA_OK)
		return false;

	// A first byte of 0 begins the index: a stream without blocks.
	const uint8_t *header = S.in_buf.u8 + LZMA_STREAM_HEADER_SIZE;
	const uint32_t size = lzma_block_header_size_decode(header[0]);
	if (header[0] == 0 || LZMA_STREAM_HEADER_SIZE + size > S.strm.avail_in)
		return false;
	const auto facts = read_block_header(header, size, flags.check);
	if (!facts || facts->total_size == LZMA_VLI_UNKNOWN || facts->total_size == 0)
		return false;

	// Behind one block come the index of one record (at most 24 bytes) and the stream
	// footer; a second block or stream would need more.
	const auto file_size = static_cast<uint64_t>(pair->src_st.st_size);
	const uint64_t first_end = LZMA_STREAM_HEADER_SIZE + facts->total_size;
	return first_end <= file_size && file_size - first_end <= 24 + LZMA_STREAM_HEADER_SIZE;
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

coder_init_ret coder_init(file_pair *pair)
{
	lzma_ret ret = LZMA_PROG_ERROR;
	uint64_t memusage = 0; // the memory line's figure when liblzma cannot tell it
	S.mt_decoder = false;

	if (opt_mode == MODE_COMPRESS) {
		switch (opt_format) {
		case FORMAT_KIV:
			ret = S.mt_encoder
				      ? lzma_stream_encoder_mt(&S.strm, &S.mt_options)
				      : lzma_stream_encoder(&S.strm, S.filters.data(), S.check);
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
		const uint32_t flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;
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
			if (hardware_threads_requested())
				note_threads(threads_wanted());
			if (hardware_threads_requested() && !kiv_one_block(pair)) {
				// Beyond the threading limit the decoder takes fewer threads, down
				// to decoding in this one; only the stop limit makes it fail.
				lzma_mt mt{};
				mt.flags = flags;
				mt.threads = threads_wanted();
				mt.timeout = MT_TIMEOUT;
				mt.memlimit_threading =
					hardware_memlimit_threading_get(MODE_DECOMPRESS);
				mt.memlimit_stop = hardware_memlimit_get(MODE_DECOMPRESS);
				ret = lzma_stream_decoder_mt(&S.strm, &mt);
				S.mt_decoder = true;
			} else {
				ret = lzma_stream_decoder(
					&S.strm, hardware_memlimit_get(MODE_DECOMPRESS), flags);
			}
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
			S.strm.next_out = nullptr;
			S.strm.avail_out = 0;
			ret = lzma_code(&S.strm, LZMA_RUN);
			if (ret == LZMA_UNSUPPORTED_CHECK) {
				message_warning("%s: %s", pair->src_name, message_strm(ret));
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

	S.strm.next_out = S.out_buf.u8;
	S.strm.avail_out = IO_BUFFER_SIZE;

	while (!user_abort) {
		if (S.strm.avail_in == 0 && !pair->src_eof) {
			S.strm.next_in = S.in_buf.u8;
			S.strm.avail_in = io_read(pair, &S.in_buf, IO_BUFFER_SIZE);
			if (S.strm.avail_in == SIZE_MAX)
				break;
			if (pair->src_eof)
				action = LZMA_FINISH;
		}

		lzma_ret ret = lzma_code(&S.strm, action);

		if (S.strm.avail_out == 0) {
			if (opt_mode != MODE_TEST && io_write(pair, &S.out_buf, IO_BUFFER_SIZE))
				break;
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

			if (ret == LZMA_STREAM_END) {
				if (S.strm.avail_in == 0 && !pair->src_eof) {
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
				message_warning("%s: %s", pair->src_name, message_strm(ret));

			if (ret == LZMA_MEMLIMIT_ERROR)
				message_mem_needed(V_ERROR, memusage_needed());

			if (stop)
				break;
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

	return true;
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

	// liblzma's encoder with one thread cuts blocks as it does with more.
	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_KIV &&
	    (hardware_threads_requested() || S.block_size != 0))
		memory_usage = mt_encoder_setup();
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

	if (S.strm.avail_in != SIZE_MAX) {
		const coder_init_ret init_ret = coder_init(pair);

		if (init_ret != CODER_INIT_ERROR && !user_abort) {
			// Test mode never opens a destination.
			if (opt_mode == MODE_TEST || !io_open_dest(pair)) {
				const uint64_t in_size =
					pair->src_st.st_size > 0
						? static_cast<uint64_t>(pair->src_st.st_size)
						: 0;
				message_progress_start(&S.strm, in_size,
						       init_ret == CODER_INIT_NORMAL);
				success = init_ret == CODER_INIT_NORMAL ? coder_normal(pair)
									: coder_passthru(pair);
				message_progress_end(success);
			}
		}
	}

	io_close(pair, success);
}
