#include "coder.h"

#include <array>
#include <cstdlib>
#include <cstring>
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
	lzma_options_lzma opt_lzma{}; // the options of a preset chain
};
coder_state S;

constexpr std::array<uint8_t, 6> kiv_magic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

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

		memory_usage = lzma_raw_encoder_memusage(S.filters.data());
		if (memory_usage == UINT64_MAX)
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

bool is_format_kiv()
{
	return S.strm.avail_in >= kiv_magic.size() &&
	       memcmp(S.in_buf.u8, kiv_magic.data(), kiv_magic.size()) == 0;
}

// The legacy format has no magic number: a plausibility test on its 13-byte header.
bool is_format_lzma()
{
	if (S.strm.avail_in < 13)
		return false;

	lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
	if (lzma_properties_decode(&filter, nullptr, S.in_buf.u8, 5) != LZMA_OK)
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
		uncompressed_size |= static_cast<uint64_t>(S.in_buf.u8[5 + i]) << (i * 8);

	if (uncompressed_size != UINT64_MAX && uncompressed_size > (UINT64_C(1) << 38))
		return false;

	return true;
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

coder_init_ret coder_init(file_pair *pair)
{
	lzma_ret ret = LZMA_PROG_ERROR;
	uint64_t memusage = 0; // the memory line's figure when liblzma cannot tell it

	if (opt_mode == MODE_COMPRESS) {
		switch (opt_format) {
		case FORMAT_KIV:
			ret = lzma_stream_encoder(&S.strm, S.filters.data(), S.check);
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
			ret = lzma_stream_decoder(&S.strm, hardware_memlimit_get(MODE_DECOMPRESS),
						  flags);
			break;
		case FORMAT_LZMA: {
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
			message_mem_needed(V_ERROR,
					   memusage != 0 ? memusage : lzma_memusage(&S.strm));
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
				message_mem_needed(V_ERROR, lzma_memusage(&S.strm));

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

	const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
	uint64_t memory_usage = opt_mode == MODE_COMPRESS
					? lzma_raw_encoder_memusage(S.filters.data())
					: lzma_raw_decoder_memusage(S.filters.data());
	if (memory_usage == UINT64_MAX)
		message_fatal(_("Unsupported filter chain or filter options"));

	message_mem_needed(V_DEBUG, memory_usage);

	if (opt_mode == MODE_COMPRESS) {
		const uint64_t decmem = lzma_raw_decoder_memusage(S.filters.data());
		if (decmem != UINT64_MAX)
			message(V_DEBUG, _("Decompression will need %s MiB of memory."),
				uint64_to_str(round_up_to_mib(decmem), 0));
	}

	if (memory_usage > memory_limit)
		adjust_to_memlimit(memory_usage, memory_limit);

	if (S.check_default) {
		S.check = LZMA_CHECK_CRC64;
		if (!lzma_check_is_supported(S.check))
			S.check = LZMA_CHECK_CRC32;
	}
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
