// The per-file pipeline: one input read, recognised, coded through liblzma and written.
#include "coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "args.h"
#include "blocks.h"
#include "coder_settings.h"
#include "coder_shared.h"
#include "coder_start.h"
#include "container.h"
#include "container_read.h"
#include "file_io.h"
#include "file_read.h"
#include "file_write.h"
#include "hardware.h"
#include "holdback.h"
#include "i18n.h"
#include "message.h"
#include "plan.h"
#include "rsyncable.h"
#include "salvage.h"
#include "inflight.h"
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

struct coder_state {
	coder_worker worker; // the one coder of this process's files
};
coder_state S;

// Whether the file is to stop: a termination signal, or its scheduler's word.
bool stopped(const coder_file &f)
{
	return user_abort ||
	       (f.lease != nullptr && f.lease->cancel->load(std::memory_order_relaxed));
}

// Before the file's coder takes bytes of memory: waits until they fit beside the other
// files in flight, if there are any.
void reserve(coder_file &f, uint64_t bytes, bool threads)
{
	if (f.lease != nullptr)
		f.threads_memory = f.lease->reserve(f.lease->arg, bytes, threads);
}

bool is_format_kiv(const uint8_t *buf, size_t size)
{
	return size >= container_magic.size() &&
	       memcmp(buf, container_magic.data(), container_magic.size()) == 0;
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

size_t refill(coder_file &f);

// Whether the file's output is coded into the pieces of its pair's stage, which the file
// layer writes as they are: not when testing, which writes nothing, nor when the
// hold-back keeps windows of it, which it writes later.
bool codes_into_stage(const coder_file &f)
{
	return opt_mode != MODE_TEST && !f.following;
}

// Where the next 8192 bytes of output are coded.
uint8_t *out_window(coder_file &f)
{
	return codes_into_stage(f) ? io_out_piece(f.pair)->u8 : f.worker->out_buf.u8;
}

// Writes the first size bytes of out_window's buffer. Returns true on failure (reported).
bool write_window(coder_file &f, size_t size)
{
	return codes_into_stage(f) ? io_write_piece(f.pair, size)
				   : io_write(f.pair, &f.worker->out_buf, size);
}

// What the hold-back works on of the file.
holdback_io hold_io(coder_file &f)
{
	coder_worker &w = *f.worker;
	return {&w.strm,
		&w.in_buf,
		&w.out_buf,
		f.pair,
		&f.chunk_pos,
		&f.final_chunk,
		&f.hold_untold,
		[](void *ctx) { return refill(*static_cast<coder_file *>(ctx)); },
		&f};
}

// The threads to compress the file with: those of the settings, but not more than it
// has blocks (one block needs none), and not more than can be started.
void encoder_threads(coder_file &f)
{
	const coder_settings &set = coder_settings_get();
	f.encoder = set.encoder;
	f.threads = 0;
	if (set.encoder != ENCODER_MT)
		return;

	uint32_t wanted = coder_threads_useful(f.pair);
	if (f.lease != nullptr)
		wanted = std::min(wanted, f.lease->threads);
	f.threads = coder_threads_startable(f.pair->src_name, wanted);
	if (f.threads == 0)
		f.encoder = ENCODER_BLOCKS;
}

// The warning of a check that cannot be verified, once for each stream: a decoder that
// started over reports again those of the streams it reads again.
void warn_unsupported_check(coder_file &f)
{
	if (++f.checks_seen <= f.checks_told)
		return;
	f.checks_told = f.checks_seen;
	message_warning("%s: %s", f.pair->src_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

// After LZMA_MEM_ERROR from a threaded coder (its threads could not get their memory):
// starts the file again with half the threads, and at last without threads, if nothing
// has gone to the destination yet and the input read so far can be given again: from
// in_buf while it holds all of it, otherwise read again from a named regular file.
// Returns true if it did.
bool start_over(coder_file &f)
{
	file_pair *pair = f.pair;
	lzma_stream &strm = f.worker->strm;
	if (f.threads < 2 || f.written)
		return false;
	const bool in_buf_holds_all = f.in_read == f.in_first;
	if (!in_buf_holds_all &&
	    (pair->src_name == stdin_filename || !S_ISREG(pair->src_st.st_mode)))
		return false;

	const uint32_t threads = f.threads / 2;
	f.threads = threads >= 2 ? threads : 0;

	// What the failed start coded is dropped with it.
	strm.next_out = out_window(f);
	strm.avail_out = IO_BUFFER_SIZE;
	lzma_ret ret;
	if (opt_mode == MODE_COMPRESS) {
		if (f.threads == 0) {
			f.encoder = ENCODER_BLOCKS;
			message_progress_coder(false);
		}
		ret = coder_start_encoder(f);
	} else {
		ret = coder_start_decoder(f);
	}
	if (ret != LZMA_OK)
		return false;
	// Without threads the decoder's output is no longer held back.
	strm.next_out = out_window(f);

	// Told once the counts are back to 0: what the failed start made is not summed up.
	if (f.threads != 0)
		message(V_DEBUG, _("%s: Out of memory; starting again with %s threads."),
			pair->src_name, uint64_to_str(f.threads, 2));
	else
		message(V_DEBUG, _("%s: Out of memory; starting again in one thread."),
			pair->src_name);

	strm.next_in = f.worker->in_buf.u8;
	f.chunk_pos = 0;
	f.checks_seen = 0;
	if (in_buf_holds_all) {
		strm.avail_in = f.in_first;
	} else {
		strm.avail_in = 0;
		f.replay_pos = 0;
		f.replay_end = f.in_read;
	}
	if (f.following)
		holdback_input(&f.hold, hold_io(f));
	return true;
}

// The next input: what start_over reads again, then the rest of the source.
size_t refill(coder_file &f)
{
	file_pair *pair = f.pair;
	io_buf *in_buf = &f.worker->in_buf;
	if (f.replay_pos < f.replay_end) {
		const auto size = static_cast<size_t>(
			std::min<uint64_t>(f.replay_end - f.replay_pos, IO_BUFFER_SIZE));
		if (io_pread(pair, in_buf, size, static_cast<off_t>(f.replay_pos)))
			return SIZE_MAX;
		f.chunk_pos = f.replay_pos;
		f.replay_pos += size;
		return size;
	}

	const size_t size = io_read(pair, in_buf, IO_BUFFER_SIZE);
	if (size != SIZE_MAX) {
		f.chunk_pos = f.in_read;
		if (pair->src_eof)
			f.final_chunk = f.in_read;
		f.in_read += size;
	}
	return size;
}

// lzma_code, or the blocks' coder when the file goes through it; with --rsyncable, a
// block ended at each boundary.
lzma_ret code(coder_file &f, lzma_action action)
{
	if (opt_mode == MODE_COMPRESS) {
		const auto encode = [&f](lzma_action a) {
			lzma_stream *strm = &f.worker->strm;
			return f.encoder == ENCODER_BLOCKS ? blocks_code(&f.worker->blocks, strm, a)
							   : lzma_code(strm, a);
		};
		if (coder_settings_get().rsyncable)
			return rsyncable_code(&f.cutter, &f.worker->strm, action, encode);
		return encode(action);
	}
	if (f.following)
		return holdback_code(&f.hold, hold_io(f), action);
	return lzma_code(&f.worker->strm, action);
}

coder_init_ret coder_init(coder_file &f)
{
	file_pair *pair = f.pair;
	lzma_stream &strm = f.worker->strm;
	const uint8_t *first = f.worker->in_buf.u8;
	const coder_settings &set = coder_settings_get();
	lzma_ret ret = LZMA_PROG_ERROR;
	uint64_t memusage = 0; // the memory line's figure when liblzma cannot tell it
	const plan_allowance allowance = {
		[](void *arg, uint32_t wanted) {
			const coder_lease *lease = static_cast<const coder_file *>(arg)->lease;
			return lease->allow(lease->arg, wanted);
		},
		&f};

	if (opt_mode == MODE_COMPRESS) {
		switch (opt_format) {
		case FORMAT_KIV:
			encoder_threads(f);
			reserve(f, coder_start_encoder_memusage(f), false);
			ret = coder_start_encoder(f);
			break;
		case FORMAT_LZMA:
			reserve(f, lzma_raw_encoder_memusage(set.filters.data()), false);
			ret = lzma_alone_encoder(&strm, static_cast<const lzma_options_lzma *>(
								set.filters[0].options));
			break;
		case FORMAT_RAW:
			reserve(f, lzma_raw_encoder_memusage(set.filters.data()), false);
			ret = lzma_raw_encoder(&strm, set.filters.data());
			break;
		case FORMAT_AUTO:
			break;
		}
	} else {
		format_type init_format = FORMAT_AUTO;

		switch (opt_format) {
		case FORMAT_AUTO:
			if (is_format_kiv(first, strm.avail_in))
				init_format = FORMAT_KIV;
			else if (is_format_lzma(first, strm.avail_in))
				init_format = FORMAT_LZMA;
			break;
		case FORMAT_KIV:
			if (is_format_kiv(first, strm.avail_in))
				init_format = FORMAT_KIV;
			break;
		case FORMAT_LZMA:
			if (is_format_lzma(first, strm.avail_in))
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
			f.kiv_input = true;
			// Nothing of the file is decoded yet: a damaged first block is the
			// salvage decoder's to report.
			if (opt_salvage)
				return CODER_INIT_SALVAGE;
			f.hold_untold = pair->src_name;
			if (plan_decoder(pair, &f.worker->in_buf, f.in_first, &f.plan,
					 f.lease != nullptr ? &allowance : nullptr))
				return CODER_INIT_ERROR;
			f.threads = f.plan.threads;
			reserve(f, coder_start_kiv_memusage(first, strm.avail_in), f.threads >= 2);
			ret = coder_start_decoder(f);
			if (f.following)
				holdback_input(&f.hold, hold_io(f));
			break;
		case FORMAT_LZMA: {
			coder_note_one_thread();
			const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
			// This decoder sets itself up only once it has room for output, so the
			// header probe cannot show a dictionary beyond the limit. Check it
			// here, before any destination exists or --force removes one.
			const uint64_t need = coder_start_lzma_alone_memusage(first);
			reserve(f, need != UINT64_MAX ? need : 0, false);
			ret = lzma_alone_decoder(&strm, limit);
			if (ret == LZMA_OK && need > limit) {
				ret = LZMA_MEMLIMIT_ERROR;
				memusage = need;
			}
			break;
		}
		case FORMAT_RAW:
			reserve(f, lzma_raw_decoder_memusage(set.filters.data()), false);
			ret = lzma_raw_decoder(&strm, set.filters.data());
			break;
		}

		// With no room for output, liblzma decodes only the headers of what is in
		// in_buf: a memory limit the first block exceeds, or damaged headers, show
		// now, before any destination exists.
		if (ret == LZMA_OK && init_format != FORMAT_RAW) {
			do {
				strm.next_out = nullptr;
				strm.avail_out = 0;
				ret = lzma_code(&strm, LZMA_RUN);
			} while (ret == LZMA_MEM_ERROR && start_over(f));
			if (ret == LZMA_UNSUPPORTED_CHECK) {
				warn_unsupported_check(f);
				ret = LZMA_OK;
			}
		}
	}

	if (ret != LZMA_OK) {
		message_error("%s: %s", pair->src_name, message_strm(ret));
		if (ret == LZMA_MEMLIMIT_ERROR)
			message_mem_needed(V_ERROR, memusage != 0 ? memusage
								  : coder_start_memusage_needed(f));
		f.stop_ret = ret;
		return CODER_INIT_ERROR;
	}

	return CODER_INIT_NORMAL;
}

bool coder_normal(coder_file &f)
{
	file_pair *pair = f.pair;
	lzma_stream &strm = f.worker->strm;
	io_buf &in_buf = f.worker->in_buf;
	lzma_action action = pair->src_eof ? LZMA_FINISH : LZMA_RUN;
	bool success = false;
	f.stop_ret = LZMA_OK;

	strm.next_out = out_window(f);
	strm.avail_out = IO_BUFFER_SIZE;

	while (!stopped(f)) {
		const bool replaying = f.replay_pos < f.replay_end;
		if (strm.avail_in == 0 && (!pair->src_eof || replaying)) {
			if (f.mt_decoder)
				plan_keep_tail(&f.tail, in_buf.u8,
					       static_cast<size_t>(strm.next_in - in_buf.u8));
			strm.next_in = in_buf.u8;
			strm.avail_in = refill(f);
			if (strm.avail_in == SIZE_MAX)
				break;
			if (f.following)
				holdback_input(&f.hold, hold_io(f));
			if (pair->src_eof && f.replay_pos == f.replay_end)
				action = LZMA_FINISH;
		}

		lzma_ret ret = code(f, action);
		if (ret == LZMA_MEM_ERROR && start_over(f)) {
			action = pair->src_eof && f.replay_pos == f.replay_end ? LZMA_FINISH
									       : LZMA_RUN;
			continue;
		}
		if (f.following && holdback_write(&f.hold, hold_io(f), &f.written))
			break;

		if (strm.avail_out == 0) {
			if (opt_mode != MODE_TEST) {
				if (write_window(f, IO_BUFFER_SIZE))
					break;
				f.written = true;
			}
			strm.next_out = out_window(f);
			strm.avail_out = IO_BUFFER_SIZE;
		}

		if (ret != LZMA_OK) {
			const bool stop = ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;

			if (stop) {
				// What was decoded before the damage is written before the error.
				if (opt_mode != MODE_TEST &&
				    write_window(f, IO_BUFFER_SIZE - strm.avail_out))
					break;
			}
			// And all of it is out before a message or the end of the file.
			if (io_flush(pair))
				break;

			if (ret == LZMA_STREAM_END) {
				// What is still to be read again follows the stream too.
				if (f.replay_pos < f.replay_end) {
					strm.avail_in = 1;
				} else if (strm.avail_in == 0 && !pair->src_eof) {
					strm.avail_in = io_read(pair, &in_buf, 1);
					if (strm.avail_in == SIZE_MAX)
						break;
				}
				if (strm.avail_in == 0) {
					success = true;
					break;
				}
				ret = LZMA_DATA_ERROR; // data behind the end of the stream
			}

			if (stop)
				message_error("%s: %s", pair->src_name, message_strm(ret));
			else
				warn_unsupported_check(f);

			if (ret == LZMA_MEMLIMIT_ERROR)
				message_mem_needed(V_ERROR, coder_start_memusage_needed(f));

			if (stop) {
				f.stop_ret = ret;
				break;
			}
		}

		message_progress_update();
	}

	return success;
}

bool coder_passthru(coder_file &f)
{
	file_pair *pair = f.pair;
	lzma_stream &strm = f.worker->strm;
	io_buf &in_buf = f.worker->in_buf;

	// The stream's counters may still hold the previous file's totals.
	strm.total_in = 0;
	strm.total_out = 0;

	while (strm.avail_in != 0) {
		if (stopped(f))
			return false;

		if (io_write(pair, &in_buf, strm.avail_in))
			return false;

		strm.total_in += strm.avail_in;
		strm.total_out = strm.total_in;
		message_progress_update();

		strm.avail_in = io_read(pair, &in_buf, IO_BUFFER_SIZE);
		if (strm.avail_in == SIZE_MAX)
			return false;
	}

	return !io_flush(pair);
}

// After damage stopped the decoder of a named .kiv file, unless --salvage was given: when
// the file has more blocks than one, that --salvage can write those that are intact.
void hint_salvage(const coder_file &f)
{
	const lzma_ret r = f.stop_ret;
	const bool damage = r == LZMA_DATA_ERROR || r == LZMA_BUF_ERROR || r == LZMA_FORMAT_ERROR ||
			    r == LZMA_OPTIONS_ERROR;
	file_pair *pair = f.pair;
	if (!damage || !f.kiv_input || opt_salvage || opt_robot ||
	    message_verbosity_get() < V_WARNING || pair->src_name == stdin_filename ||
	    !S_ISREG(pair->src_st.st_mode) || !container_has_several_blocks(pair))
		return;
	message(V_WARNING,
		_("%s: The file has more than one block: --salvage can write those that are "
		  "intact"),
		pair->src_name);
}

// Codes the file of f's pair, whose first read is in in_buf, unless it fails to begin.
bool code_file(coder_file &f)
{
	file_pair *pair = f.pair;
	lzma_stream &strm = f.worker->strm;
	const coder_init_ret init_ret = coder_init(f);
	// Test mode never opens a destination.
	if (init_ret == CODER_INIT_ERROR || stopped(f) ||
	    (opt_mode != MODE_TEST && io_open_dest(pair))) {
		hint_salvage(f);
		return false;
	}

	bool success;
	if (init_ret == CODER_INIT_SALVAGE) {
		success = !salvage_run(&f.worker->salvage, pair, &f.worker->in_buf, strm.avail_in);
	} else {
		const uint64_t in_size =
			pair->src_st.st_size > 0 ? static_cast<uint64_t>(pair->src_st.st_size) : 0;
		// The blocks' coder keeps the totals itself.
		message_progress_start(
			&strm, in_size,
			init_ret == CODER_INIT_NORMAL &&
				!(opt_mode == MODE_COMPRESS && f.encoder == ENCODER_BLOCKS));
		success = init_ret == CODER_INIT_NORMAL ? coder_normal(f) : coder_passthru(f);
		message_progress_end(success);
		if (!success)
			hint_salvage(f);
	}
	// What came before the damage is what --salvage can give of the formats without
	// blocks.
	if (opt_salvage && init_ret == CODER_INIT_NORMAL &&
	    salvage_has_kept_unblocked(pair, &strm, success ? LZMA_STREAM_END : f.stop_ret,
				       opt_format == FORMAT_RAW))
		success = true;
	return success;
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

bool coder_code_pair(coder_worker *worker, file_pair *pair, const coder_lease *lease)
{
	coder_file file{};
	file.worker = worker;
	file.pair = pair;
	file.lease = lease;
	pair->stage = &worker->stage;
	message_set_output(pair);

	// The first buffer is read first: format recognition needs it.
	lzma_stream &strm = worker->strm;
	strm.next_in = worker->in_buf.u8;
	strm.avail_in = io_read(pair, &worker->in_buf, IO_BUFFER_SIZE);
	file.in_read = file.in_first = strm.avail_in;
	file.final_chunk = pair->src_eof ? 0 : UINT64_MAX;

	const bool success = strm.avail_in != SIZE_MAX && code_file(file);

	// A stream that failed may keep what liblzma could not finish setting up (a
	// dictionary it could not allocate, which a later file of the same size would be
	// decoded into): the next file gets a fresh one.
	if (!success || file.stop_ret != LZMA_OK)
		lzma_end(&strm);
	return success;
}

uint32_t coder_threads_useful(const file_pair *pair)
{
	const coder_settings &set = coder_settings_get();
	if (opt_mode != MODE_COMPRESS || opt_format != FORMAT_KIV || set.encoder != ENCODER_MT)
		return 1;
	// What a regular file reads as: a shorter one needs fewer threads.
	const struct stat &st = pair->src_st;
	if (!S_ISREG(st.st_mode) || st.st_size < 0)
		return set.mt_options.threads;
	const auto size = static_cast<uint64_t>(st.st_size);
	const uint64_t block_size = set.rsyncable ? set.rsyncable_cuts.average : set.block_size;
	const uint64_t blocks = size / block_size + (size % block_size != 0);
	return static_cast<uint32_t>(std::clamp<uint64_t>(blocks, 1, set.mt_options.threads));
}

void coder_run(const char *filename)
{
	if (inflight_take(filename))
		return;

	message_filename(filename);

	file_pair pair;
	if (io_open_src(&pair, filename, false))
		return;
	const bool success = coder_code_pair(&S.worker, &pair, nullptr);
	io_close(&pair, success);
	message_set_output(nullptr);
}

void coder_run_wait_input(int fd)
{
	inflight_wait_input(fd);
}

void coder_run_end()
{
	inflight_end();
}
