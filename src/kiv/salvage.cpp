#include "salvage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "args.h"
#include "container_read.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "signals.h"
#include "util.h"

namespace
{

// The source window: half of it is what a search can go back over in a file that cannot
// be seeked (a pipe). A regular file is seeked back instead, and needs only room enough
// for a header.
constexpr size_t WINDOW_UNITS = 128;
constexpr size_t WINDOW_UNITS_SEEKABLE = 8;

// The most that LZMA2 data expands: its best is a run of one byte, coded at a ratio of
// about 7500 to 1 with the most likely probabilities its models can reach. Zeros beyond
// this many times the size of the file are no block's: the size that asked for them is
// damage.
constexpr uint64_t MAX_RATIO = UINT64_C(1) << 14;

// The most a header needs to be looked at: a block header is the longest.
constexpr size_t LOOKAHEAD = LZMA_BLOCK_HEADER_SIZE_MAX;

// The source, read forward through a window that keeps what was read last, so that
// headers can be looked at whole and a search can go back over a damaged block.
struct reader {
	file_pair *pair = nullptr;
	io_buf *win = nullptr;      // units, one after the other
	size_t capacity = 0;        // of the window, in bytes
	uint64_t base = 0;          // source offset of the window's first byte
	size_t pos = 0;             // what has been used of the window
	size_t end = 0;             // what the window holds; a multiple of a unit unless eof
	uint64_t src_pos = 0;       // source offset of the next io_read
	uint64_t size = UINT64_MAX; // of a regular file
	bool eof = false;
	bool seekable = false;

	uint8_t *bytes() { return reinterpret_cast<uint8_t *>(win); }
	const uint8_t *data() { return bytes() + pos; }
	size_t avail() const { return end - pos; }
	uint64_t offset() const { return base + pos; }
	void skip(size_t n) { pos += n; }

	// Reads until want (at most a quarter of the window) bytes are at hand or the source
	// ends.
	// Returns false on a read failure (reported) or a termination signal.
	bool fill(size_t want)
	{
		while (end - pos < want && !eof) {
			if (end == capacity) {
				// Half the window stays behind pos for a search that goes back,
				// unless the file can be seeked back.
				const size_t keep = seekable ? 0 : capacity / 2;
				size_t from = pos > keep ? pos - keep : 0;
				from -= from % IO_BUFFER_SIZE;
				memmove(bytes(), bytes() + from, end - from);
				base += from;
				pos -= from;
				end -= from;
			}
			if (src_pos != base + end) {
				if (io_seek_src(pair, base + end))
					return false;
				src_pos = base + end;
			}
			const size_t n = io_read(pair, &win[end / IO_BUFFER_SIZE], IO_BUFFER_SIZE);
			if (n == SIZE_MAX)
				return false;
			end += n;
			src_pos += n;
			eof = n < IO_BUFFER_SIZE;
		}
		return true;
	}

	// Moves to the source offset to, forward or back; back beyond the window only in a
	// regular file (elsewhere as far back as the window goes). Returns false on a read
	// failure (reported) or a termination signal.
	bool seek(uint64_t to)
	{
		if (to >= base && to <= base + end) {
			pos = static_cast<size_t>(to - base);
			return true;
		}
		if (seekable) {
			base = std::min(to, size);
			pos = end = 0;
			eof = false;
			return true;
		}
		if (to < base) {
			pos = 0;
			return true;
		}
		while (base + end < to && !eof) {
			pos = end;
			if (!fill(1))
				return false;
		}
		pos = static_cast<size_t>(std::min<uint64_t>(to - base, end));
		return true;
	}
};

// Where a block's bytes go until its check has been verified.
enum sink_mode {
	SINK_TEST,   // nowhere
	SINK_DIRECT, // straight to the destination, taken back if the block fails
	SINK_HELD,   // into memory, written once the block is intact
};

enum region_kind {
	REGION_LOST,    // data of known length, zeros in its place
	REGION_UNKNOWN, // data of unknown length, nothing in its place
	REGION_DAMAGED, // damaged structure, no data lost
};

struct salvage_totals {
	uint64_t intact_blocks = 0;
	uint64_t lost_blocks = 0;
	uint64_t intact_bytes = 0;
	uint64_t lost_bytes = 0;
	uint64_t unknown = 0; // regions of unknown length
	uint64_t damaged = 0; // regions of damage without loss
};

// What is known of a block from its stream's index.
struct block_expect {
	lzma_vli unpadded_size;
	lzma_vli total_size;
	lzma_vli uncompressed_size;
};

// How decoding a block went.
struct block_result {
	lzma_ret ret = LZMA_OK; // LZMA_STREAM_END: intact; otherwise why it is lost
	bool header_ok = false;
	uint32_t header_size = 0;
	lzma_vli total_size = LZMA_VLI_UNKNOWN;
	lzma_vli unpadded_size = LZMA_VLI_UNKNOWN;
	lzma_vli uncompressed_size = LZMA_VLI_UNKNOWN;
	uint64_t memusage = 0; // for the memory line after LZMA_MEMLIMIT_ERROR
};

struct salvage_state {
	file_pair *pair = nullptr;
	std::unique_ptr<io_buf[]> window;
	reader in;
	lzma_stream strm = LZMA_STREAM_INIT;     // the block decoder, kept from file to file
	lzma_stream progress = LZMA_STREAM_INIT; // never coded: the totals the indicator shows
	lzma_index_hash *hash = nullptr;         // the current stream's blocks
	salvage_totals totals;

	sink_mode mode = SINK_TEST;
	io_buf out;             // SINK_DIRECT and SINK_TEST: the decoder's output
	size_t out_fill = 0;    // SINK_DIRECT: bytes in out not yet written
	io_buf *held = nullptr; // SINK_HELD: the block's bytes
	size_t held_units = 0;
	size_t held_size = 0;
	bool held_overflow = false; // the block did not fit the memory for it
	uint64_t block_bytes = 0;   // what the current block has put out
	uint64_t out_pos = 0;       // uncompressed offset: intact bytes and zeros

	bool threads_noted = false;
};
salvage_state S;

// --- Output ---------------------------------------------------------------------------

uint64_t held_budget()
{
	return hardware_memlimit_threading_get(MODE_DECOMPRESS);
}

// Room for the decoder's next output; n is set to its size.
uint8_t *sink_room(size_t *n)
{
	if (S.mode == SINK_HELD && !S.held_overflow) {
		if (S.held_size == S.held_units * IO_BUFFER_SIZE) {
			const size_t units = static_cast<size_t>(
				std::min<uint64_t>(std::max<size_t>(S.held_units * 2, 8),
						   held_budget() / IO_BUFFER_SIZE));
			void *grown = units > S.held_units ? realloc(S.held, units * sizeof(io_buf))
							   : nullptr;
			if (grown == nullptr) {
				S.held_overflow = true;
			} else {
				S.held = static_cast<io_buf *>(grown);
				S.held_units = units;
			}
		}
		if (!S.held_overflow) {
			*n = S.held_units * IO_BUFFER_SIZE - S.held_size;
			return reinterpret_cast<uint8_t *>(S.held) + S.held_size;
		}
	}
	if (S.mode == SINK_DIRECT) {
		*n = IO_BUFFER_SIZE - S.out_fill;
		return S.out.u8 + S.out_fill;
	}
	*n = IO_BUFFER_SIZE;
	return S.out.u8;
}

// The decoder has put n bytes into the room. Returns false on a write failure.
bool sink_produced(size_t n)
{
	S.block_bytes += n;
	if (S.mode == SINK_HELD && !S.held_overflow) {
		S.held_size += n;
	} else if (S.mode == SINK_DIRECT) {
		S.out_fill += n;
		if (S.out_fill == IO_BUFFER_SIZE) {
			S.out_fill = 0;
			return !io_write(S.pair, &S.out, IO_BUFFER_SIZE);
		}
	}
	return true;
}

// The block is intact: its bytes are the output's. Returns false on a write failure.
bool sink_commit()
{
	S.out_pos += S.block_bytes;
	S.block_bytes = 0;
	if (S.mode != SINK_HELD)
		return true;
	const size_t whole = S.held_size / IO_BUFFER_SIZE;
	for (size_t i = 0; i < whole; ++i)
		if (io_write(S.pair, &S.held[i], IO_BUFFER_SIZE))
			return false;
	const size_t rest = S.held_size % IO_BUFFER_SIZE;
	S.held_size = 0;
	return rest == 0 || !io_write(S.pair, &S.held[whole], rest);
}

// The block failed: what it put out is taken back. Returns false on a failure.
bool sink_discard()
{
	const uint64_t taken = S.block_bytes;
	S.block_bytes = 0;
	S.held_size = 0;
	S.held_overflow = false;
	if (S.mode != SINK_DIRECT)
		return true;
	if (taken <= S.out_fill) {
		S.out_fill -= static_cast<size_t>(taken);
		return true;
	}
	const uint64_t written = taken - S.out_fill;
	S.out_fill = 0;
	return !io_take_back(S.pair, written);
}

// Whether n zero bytes more are a size that a block of this file can have.
bool zeros_plausible(uint64_t n)
{
	const uint64_t seen = S.in.seekable ? S.in.size : S.in.base + S.in.end;
	const uint64_t most = std::min<uint64_t>(
		seen > INT64_MAX / MAX_RATIO ? INT64_MAX : seen * MAX_RATIO, INT64_MAX);
	return S.out_pos <= most && n <= most - S.out_pos;
}

// n zero bytes in place of a lost block. Returns false on a write failure.
bool sink_zeros(uint64_t n)
{
	S.out_pos += n;
	if (S.mode == SINK_TEST)
		return true;
	if (S.mode == SINK_DIRECT && S.out_fill > 0) {
		// The output buffer first, so that what follows starts a whole buffer.
		const size_t k =
			static_cast<size_t>(std::min<uint64_t>(n, IO_BUFFER_SIZE - S.out_fill));
		memset(S.out.u8 + S.out_fill, 0, k);
		n -= k;
		S.out_fill += k;
		if (S.out_fill < IO_BUFFER_SIZE)
			return true;
		S.out_fill = 0;
		if (io_write(S.pair, &S.out, IO_BUFFER_SIZE))
			return false;
	}
	const uint64_t rest = S.mode == SINK_DIRECT ? n % IO_BUFFER_SIZE : 0;
	if (io_write_zeros(S.pair, n - rest))
		return false;
	memset(S.out.u8, 0, rest);
	S.out_fill = static_cast<size_t>(rest);
	return true;
}

// The end of the output. Returns false on a write failure.
bool sink_finish()
{
	const size_t rest = S.out_fill;
	S.out_fill = 0;
	return S.mode != SINK_DIRECT || !io_write(S.pair, &S.out, rest);
}

void progress_update()
{
	S.progress.total_in = S.in.offset();
	S.progress.total_out = S.out_pos + S.block_bytes;
	message_progress_update();
}

// --- The report -----------------------------------------------------------------------

struct reason_word {
	lzma_ret ret;
	std::string_view word;
};

// The reasons in --robot records, in the order of their texts in message_strm.
constexpr std::array<reason_word, 6> reason_words = {{
	{LZMA_MEM_ERROR, "nomem"},
	{LZMA_MEMLIMIT_ERROR, "memlimit"},
	{LZMA_FORMAT_ERROR, "format"},
	{LZMA_OPTIONS_ERROR, "unsupported"},
	{LZMA_DATA_ERROR, "corrupt"},
	{LZMA_BUF_ERROR, "truncated"},
}};

// The literals end in a terminator.
const char *reason_word_of(lzma_ret ret)
{
	for (const reason_word &r : reason_words)
		if (r.ret == ret)
			return r.word.data();
	return "error";
}

unsigned long ul(uint64_t v)
{
	return static_cast<unsigned long>(v);
}

// One lost or damaged region: coff and clen in the file, uoff (and for REGION_LOST ulen)
// in the output; follows says whether anything comes after it.
void report(region_kind kind, uint64_t coff, uint64_t clen, uint64_t uoff, uint64_t ulen,
	    lzma_ret why, bool follows, uint64_t memusage = 0)
{
	const char *name = S.pair->src_name;
	switch (kind) {
	case REGION_LOST:
		++S.totals.lost_blocks;
		S.totals.lost_bytes += ulen;
		break;
	case REGION_UNKNOWN:
		++S.totals.unknown;
		break;
	case REGION_DAMAGED:
		++S.totals.damaged;
		break;
	}

	if (opt_robot) {
		if (kind == REGION_LOST)
			message_record("lost\t%lu\t%lu\t%lu\t%lu\t%s\n", ul(coff), ul(clen),
				       ul(uoff), ul(ulen), reason_word_of(why));
		else if (kind == REGION_UNKNOWN)
			message_record("lost\t%lu\t%lu\t%lu\tunknown\t%s\n", ul(coff), ul(clen),
				       ul(uoff), reason_word_of(why));
		else
			message_record("damaged\t%lu\t%lu\t%lu\t0\t%s\n", ul(coff), ul(clen),
				       ul(uoff), reason_word_of(why));
		set_exit_status(kind == REGION_DAMAGED ? E_WARNING : E_ERROR);
		return;
	}

	switch (kind) {
	case REGION_LOST:
		message_error(
			_("%s: Lost %s bytes at uncompressed offset %s (compressed offset %s, "
			  "%s bytes): %s"),
			name, uint64_to_str(ulen, 0), uint64_to_str(uoff, 1),
			uint64_to_str(coff, 2), uint64_to_str(clen, 3), message_strm(why));
		break;
	case REGION_UNKNOWN:
		if (follows)
			message_error(
				_("%s: Lost data of unknown length at uncompressed offset %s "
				  "(compressed offset %s, %s bytes): %s; the offsets after it "
				  "are shifted"),
				name, uint64_to_str(uoff, 0), uint64_to_str(coff, 1),
				uint64_to_str(clen, 2), message_strm(why));
		else
			message_error(_("%s: Lost data of unknown length at uncompressed offset %s "
					"(compressed offset %s, %s bytes): %s"),
				      name, uint64_to_str(uoff, 0), uint64_to_str(coff, 1),
				      uint64_to_str(clen, 2), message_strm(why));
		break;
	case REGION_DAMAGED:
		message_warning(
			_("%s: Damaged data at compressed offset %s (%s bytes), but nothing "
			  "is lost: %s"),
			name, uint64_to_str(coff, 0), uint64_to_str(clen, 1), message_strm(why));
		break;
	}
	// Without a limit, a block lost for memory is one too large to hold back.
	if (why == LZMA_MEMLIMIT_ERROR && memusage != 0 &&
	    hardware_memlimit_get(MODE_DECOMPRESS) != UINT64_MAX)
		message_mem_needed(V_ERROR, memusage);
}

void report_intact(uint64_t coff, uint64_t clen, uint64_t uoff, uint64_t ulen, lzma_check check)
{
	++S.totals.intact_blocks;
	S.totals.intact_bytes += ulen;
	if (opt_robot && message_verbosity_get() >= V_VERBOSE)
		message_record("intact\t%lu\t%lu\t%lu\t%lu\t%s\n", ul(coff), ul(clen), ul(uoff),
			       ul(ulen), container_check_name(check, false));
}

void report_summary()
{
	const salvage_totals &t = S.totals;
	if (opt_robot) {
		message_record("summary\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\n", ul(t.intact_blocks),
			       ul(t.lost_blocks), ul(t.intact_bytes), ul(t.lost_bytes),
			       ul(t.unknown), ul(t.damaged));
		return;
	}
	if (t.lost_blocks == 0 && t.unknown == 0 && t.damaged == 0)
		return;

	// With only damage that lost nothing, the summary is as quiet as its warnings.
	const message_verbosity v = t.lost_blocks + t.unknown > 0 ? V_ERROR : V_WARNING;
	message(v,
		t.unknown > 0 ? _("%s: Intact blocks: %s, lost blocks: %s; intact bytes: %s, lost "
				  "bytes: %s and data of unknown length")
			      : _("%s: Intact blocks: %s, lost blocks: %s; intact bytes: %s, lost "
				  "bytes: %s"),
		S.pair->src_name, uint64_to_str(t.intact_blocks, 0),
		uint64_to_str(t.lost_blocks, 1), uint64_to_str(t.intact_bytes, 2),
		uint64_to_str(t.lost_bytes, 3));
}

// A stream begins: its check must be one this liblzma verifies, or it is said once.
void enter_stream(lzma_check check)
{
	if (!lzma_check_is_supported(check))
		message_warning("%s: %s", S.pair->src_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

// --- Blocks ---------------------------------------------------------------------------

// Decodes the block at the reader's position in a stream of check, its bytes going to
// the sink; expect holds what the index says of it, or is null. The reader ends behind
// the block if it is intact, anywhere in it otherwise. Returns false if the work stops
// (a read or write failure, reported, or a termination signal).
bool decode_block(lzma_check check, const block_expect *expect, block_result *r)
{
	*r = block_result{};
	if (expect != nullptr) {
		r->total_size = expect->total_size;
		r->unpadded_size = expect->unpadded_size;
		r->uncompressed_size = expect->uncompressed_size;
	}
	const uint64_t start = S.in.offset();

	if (!S.in.fill(LOOKAHEAD))
		return false;
	size_t room = S.in.avail();
	if (expect != nullptr)
		room = static_cast<size_t>(std::min<uint64_t>(
			room, expect->total_size - std::min<uint64_t>(expect->total_size,
								      lzma_check_size(check))));
	if (room == 0) {
		r->ret = S.in.avail() == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR;
		return true;
	}

	container_block header;
	lzma_block &block = header.block;
	r->ret = container_probe_block(S.in.data(), room, check, &header);
	if (r->ret != LZMA_OK) {
		// A header cut short by the end of the file.
		if (r->ret == LZMA_DATA_ERROR && S.in.eof && block.header_size > S.in.avail())
			r->ret = LZMA_BUF_ERROR;
		return true;
	}

	r->header_ok = true;
	r->header_size = block.header_size;
	if (expect != nullptr) {
		if (lzma_block_compressed_size(&block, expect->unpadded_size) != LZMA_OK ||
		    (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
		     block.uncompressed_size != expect->uncompressed_size)) {
			r->ret = LZMA_DATA_ERROR;
			return true;
		}
		block.uncompressed_size = expect->uncompressed_size;
	} else {
		// Unknown also for a size too large to be one: the walk must not go by it.
		r->uncompressed_size = block.uncompressed_size;
		r->total_size = header.total_size;
		r->unpadded_size = header.unpadded_size;
	}

	r->memusage = header.memusage;
	if (r->memusage == UINT64_MAX) {
		r->ret = LZMA_OPTIONS_ERROR;
		return true;
	}
	if (r->memusage > hardware_memlimit_get(MODE_DECOMPRESS)) {
		r->ret = LZMA_MEMLIMIT_ERROR;
		return true;
	}
	// A block held in memory must fit it whole.
	if (S.mode == SINK_HELD && block.uncompressed_size != LZMA_VLI_UNKNOWN &&
	    block.uncompressed_size > held_budget() - std::min(held_budget(), r->memusage)) {
		r->memusage += block.uncompressed_size;
		r->ret = LZMA_MEMLIMIT_ERROR;
		return true;
	}

	if (!lzma_check_is_supported(check)) {
		block.version = 1;
		block.ignore_check = true;
	}
	r->ret = lzma_block_decoder(&S.strm, &block);
	if (r->ret != LZMA_OK)
		return true;
	S.in.skip(block.header_size);

	const uint64_t block_end =
		r->total_size != LZMA_VLI_UNKNOWN ? start + r->total_size : UINT64_MAX;
	for (;;) {
		if (user_abort || !S.in.fill(1))
			return false;
		const size_t avail = static_cast<size_t>(std::min<uint64_t>(
			S.in.avail(), block_end - std::min(block_end, S.in.offset())));
		if (avail == 0) {
			r->ret = S.in.avail() == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR;
			return true;
		}
		size_t room_out;
		S.strm.next_out = sink_room(&room_out);
		S.strm.avail_out = room_out;
		S.strm.next_in = S.in.data();
		S.strm.avail_in = avail;
		const lzma_ret ret = lzma_code(&S.strm, LZMA_RUN);
		S.in.skip(avail - S.strm.avail_in);
		if (!sink_produced(room_out - S.strm.avail_out))
			return false;
		progress_update();

		if (ret == LZMA_STREAM_END)
			break;
		if (ret != LZMA_OK) {
			r->ret = ret;
			return true;
		}
	}

	r->ret = LZMA_STREAM_END;
	r->uncompressed_size = block.uncompressed_size;
	r->unpadded_size = lzma_block_unpadded_size(&block);
	r->total_size = lzma_block_total_size(&block);
	if (S.held_overflow) {
		// Sound, but too large to be held until it was known to be.
		r->memusage += S.block_bytes;
		r->ret = LZMA_MEMLIMIT_ERROR;
	}
	return true;
}

// An intact block: its bytes go out and it is counted. Returns false on a write failure.
bool keep_block(uint64_t start, const block_result &r, lzma_check check)
{
	const uint64_t uoff = S.out_pos;
	if (!sink_commit())
		return false;
	report_intact(start, r.total_size, uoff, r.uncompressed_size, check);
	return true;
}

// A lost region from start, clen bytes of the file; a block if is_block. Zeros take
// its place when its size usize is known and plausible (REGION_LOST), nothing otherwise
// (REGION_UNKNOWN); *zeroed tells which. Returns false on a write failure.
bool lose(uint64_t start, uint64_t clen, lzma_vli usize, lzma_ret why, uint64_t memusage,
	  bool is_block, bool follows, bool *zeroed)
{
	const uint64_t uoff = S.out_pos;
	*zeroed = usize != LZMA_VLI_UNKNOWN && zeros_plausible(usize);
	if (*zeroed) {
		if (!sink_zeros(usize))
			return false;
		report(REGION_LOST, start, clen, uoff, usize, why, follows, memusage);
		return true;
	}
	if (is_block)
		++S.totals.lost_blocks;
	report(REGION_UNKNOWN, start, clen, uoff, 0, why, follows, memusage);
	return true;
}

// --- Reading with the indexes ---------------------------------------------------------

// Every block where the file's indexes (read whole and sound) say it is. Returns false if
// the work stopped.
bool walk_indexed(const lzma_index *idx)
{
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	lzma_vli stream = 0;
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_ANY)) {
		const lzma_check check = iter.stream.flags->check;
		if (iter.stream.number != stream) {
			stream = iter.stream.number;
			enter_stream(check);
		}
		if (iter.stream.block_count == 0)
			continue;

		const uint64_t start = iter.block.compressed_file_offset;
		if (!S.in.seek(start))
			return false;
		const block_expect expect = {iter.block.unpadded_size, iter.block.total_size,
					     iter.block.uncompressed_size};
		block_result r;
		if (!decode_block(check, &expect, &r))
			return false;
		if (r.ret == LZMA_STREAM_END) {
			if (!keep_block(start, r, check))
				return false;
			continue;
		}
		bool zeroed;
		if (!sink_discard() || !lose(start, expect.total_size, expect.uncompressed_size,
					     r.ret, r.memusage, true, true, &zeroed))
			return false;
	}
	return true;
}

// --- Reading forward ------------------------------------------------------------------

enum found_type { FOUND_STREAM, FOUND_BLOCK, FOUND_END };

bool is_stream_header(const uint8_t *p, size_t n, lzma_stream_flags *flags)
{
	return n >= LZMA_STREAM_HEADER_SIZE &&
	       memcmp(p, container_magic.data(), container_magic.size()) == 0 &&
	       lzma_stream_header_decode(flags, p) == LZMA_OK;
}

// Steps over a variable-length integer of p below limit. False if none ends there.
bool skip_vli(const uint8_t *p, size_t limit, size_t *i, lzma_vli *value)
{
	return lzma_vli_decode(value, nullptr, p, i, limit) == LZMA_OK;
}

// Whether a block header of a stream of check starts p, of which n bytes are at hand.
// Most bytes fail the cheap tests of its fields before a CRC32 is computed.
bool is_block_header(const uint8_t *p, size_t n, lzma_check check)
{
	if (p[0] == 0)
		return false;
	const size_t size = lzma_block_header_size_decode(p[0]);
	if (size > n || (p[1] & 0x3C) != 0)
		return false;

	const size_t limit = size - 4;
	size_t i = 2;
	lzma_vli v;
	if ((p[1] & 0x40) && !skip_vli(p, limit, &i, &v))
		return false;
	if ((p[1] & 0x80) && !skip_vli(p, limit, &i, &v))
		return false;
	for (int f = 0; f <= (p[1] & 0x03); ++f) {
		if (!skip_vli(p, limit, &i, &v) || !lzma_filter_decoder_is_supported(v) ||
		    !skip_vli(p, limit, &i, &v) || v > limit - i)
			return false;
		i += v;
	}
	for (; i < limit; ++i)
		if (p[i] != 0)
			return false;
	uint32_t crc = 0;
	for (int k = 3; k >= 0; --k)
		crc = (crc << 8) | p[limit + static_cast<size_t>(k)];
	if (crc != lzma_crc32(p, limit, 0))
		return false;

	container_block b;
	return container_probe_block(p, n, check, &b) == LZMA_OK;
}

// Moves the reader to the next stream header or block header (of a stream of check) at
// or after its position, or to the end of the file. Each byte is looked at once. Returns
// false if the work stops.
bool search(lzma_check check, found_type *found)
{
	for (;;) {
		if (user_abort || !S.in.fill(LOOKAHEAD + 1))
			return false;
		const size_t n = S.in.avail();
		if (n == 0) {
			*found = FOUND_END;
			return true;
		}
		const uint8_t *p = S.in.data();
		const size_t scan = S.in.eof ? n : n - LOOKAHEAD;
		for (size_t i = 0; i < scan; ++i) {
			lzma_stream_flags flags;
			if (p[i] == container_magic[0] && is_stream_header(p + i, n - i, &flags))
				*found = FOUND_STREAM;
			else if (is_block_header(p + i, n - i, check))
				*found = FOUND_BLOCK;
			else
				continue;
			S.in.skip(i);
			return true;
		}
		S.in.skip(scan);
		progress_update();
	}
}

struct forward_walk {
	bool done = false;
	bool in_stream = false;
	bool seen_stream = false;
	bool flags_known = false; // header_flags are the current stream's
	bool clean = true;        // every block of the stream so far has known sizes
	lzma_stream_flags header_flags{};
	lzma_check check = LZMA_CHECK_CRC64; // a guess until a stream header tells
};

// A lost region from start that ends at the next header a search finds from the reader's
// position: for a block (is_block), zeros of its size usize when that is known, otherwise
// nothing. Sets where the walk goes on. Returns false if the work stops.
bool lost_to_next_header(forward_walk &w, uint64_t start, lzma_ret why, bool is_block,
			 lzma_vli usize = LZMA_VLI_UNKNOWN, uint64_t memusage = 0)
{
	found_type found;
	bool zeroed;
	if (!search(w.check, &found) || !lose(start, S.in.offset() - start, usize, why, memusage,
					      is_block, found != FOUND_END, &zeroed))
		return false;
	w.clean = false;
	if (found == FOUND_BLOCK && !w.in_stream) {
		// A stream whose header is lost.
		w.in_stream = true;
		w.flags_known = false;
	} else if (found == FOUND_STREAM) {
		w.in_stream = false;
	}
	if (found == FOUND_END)
		w.done = true;
	return true;
}

// The check a damaged stream header at p most likely gave, if its flags make sense.
void guess_check(forward_walk &w, const uint8_t *p, size_t n)
{
	if (n >= 8 && memcmp(p, container_magic.data(), container_magic.size()) == 0 && p[6] == 0 &&
	    (p[7] & 0xF0) == 0)
		w.check = static_cast<lzma_check>(p[7]);
}

// The stream header, stream padding or damage where a stream may begin.
bool forward_stream(forward_walk &w)
{
	if (!S.in.fill(LZMA_STREAM_HEADER_SIZE))
		return false;
	const size_t n = S.in.avail();
	const uint8_t *p = S.in.data();
	if (n == 0) {
		w.done = true;
		return true;
	}
	if (w.seen_stream && n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
		S.in.skip(4);
		return true;
	}
	lzma_stream_flags flags;
	if (is_stream_header(p, n, &flags)) {
		w.in_stream = w.seen_stream = w.flags_known = w.clean = true;
		w.header_flags = flags;
		w.check = flags.check;
		if (lzma_index_hash_init(S.hash, nullptr) == nullptr)
			message_fatal("%s", message_strm(LZMA_MEM_ERROR));
		enter_stream(w.check);
		S.in.skip(LZMA_STREAM_HEADER_SIZE);
		return true;
	}

	// Damage, or data that is no stream at all.
	const uint64_t start = S.in.offset();
	lzma_ret why = LZMA_DATA_ERROR;
	if (n >= LZMA_STREAM_HEADER_SIZE &&
	    memcmp(p, container_magic.data(), container_magic.size()) == 0) {
		why = lzma_stream_header_decode(&flags, p);
		guess_check(w, p, n);
	} else if (n < 4 && S.in.eof) {
		why = LZMA_BUF_ERROR;
	}
	S.in.skip(1);
	return lost_to_next_header(w, start, why, false);
}

// Decodes an index at the reader's position into nothing: lzma_index_hash_decode when the
// stream's blocks are all known (which it then checks), otherwise liblzma's index decoder.
// Sets *size to its length. Returns false if the work stops; *ret is LZMA_STREAM_END for
// a sound index.
bool read_index(const forward_walk &w, lzma_ret *ret, uint64_t *size)
{
	const uint64_t start = S.in.offset();
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_index *idx = nullptr;
	struct ended {
		lzma_stream *s;
		lzma_index **i;
		~ended()
		{
			lzma_end(s);
			lzma_index_end(*i, nullptr);
		}
	} guard{&strm, &idx};

	if (!w.clean) {
		*ret = lzma_index_decoder(&strm, &idx, hardware_memlimit_get(MODE_DECOMPRESS));
		if (*ret != LZMA_OK)
			return true;
	}
	for (;;) {
		if (user_abort || !S.in.fill(1))
			return false;
		if (S.in.avail() == 0) {
			*ret = LZMA_BUF_ERROR;
			return true;
		}
		size_t used = 0;
		if (w.clean) {
			*ret = lzma_index_hash_decode(S.hash, S.in.data(), &used, S.in.avail());
		} else {
			strm.next_in = S.in.data();
			strm.avail_in = S.in.avail();
			*ret = lzma_code(&strm, LZMA_RUN);
			used = S.in.avail() - strm.avail_in;
		}
		S.in.skip(used);
		if (*ret != LZMA_OK)
			break;
	}
	*size = S.in.offset() - start;
	return true;
}

// Whether a stream footer that closes an index of index_size bytes is at the reader.
bool footer_fits(const forward_walk &w, uint64_t index_size, lzma_ret *ret)
{
	lzma_stream_flags footer;
	*ret = S.in.avail() < LZMA_STREAM_HEADER_SIZE
		       ? LZMA_BUF_ERROR
		       : lzma_stream_footer_decode(&footer, S.in.data());
	if (*ret == LZMA_OK && w.flags_known)
		*ret = lzma_stream_flags_compare(&w.header_flags, &footer);
	if (*ret == LZMA_OK && footer.backward_size != index_size)
		*ret = LZMA_DATA_ERROR;
	return *ret == LZMA_OK;
}

// The index and footer that end a stream, or damage in their place.
bool forward_index(forward_walk &w)
{
	const uint64_t start = S.in.offset();
	lzma_ret ret;
	uint64_t size = 0;
	if (!read_index(w, &ret, &size))
		return false;

	if (ret == LZMA_STREAM_END) {
		if (!S.in.fill(LZMA_STREAM_HEADER_SIZE))
			return false;
		lzma_ret footer_ret;
		if (!footer_fits(w, size, &footer_ret)) {
			const uint64_t footer = S.in.offset();
			if (footer_ret == LZMA_BUF_ERROR) {
				// The file ends in the footer: whatever followed is gone.
				S.in.skip(S.in.avail());
				report(REGION_UNKNOWN, footer, S.in.offset() - footer, S.out_pos, 0,
				       LZMA_BUF_ERROR, false);
				w.done = true;
				return true;
			}
			report(REGION_DAMAGED, footer, LZMA_STREAM_HEADER_SIZE, S.out_pos, 0,
			       footer_ret, true);
		}
		S.in.skip(LZMA_STREAM_HEADER_SIZE);
		w.in_stream = false;
		return true;
	}

	// A damaged index of a stream whose blocks are all known is as long as their
	// records make it: if the footer behind it is sound, nothing is lost.
	if (w.clean) {
		size = lzma_index_hash_size(S.hash);
		if (!S.in.seek(start + size) || !S.in.fill(LZMA_STREAM_HEADER_SIZE))
			return false;
		lzma_ret footer_ret;
		if (S.in.offset() == start + size && footer_fits(w, size, &footer_ret)) {
			report(REGION_DAMAGED, start, size, S.out_pos, 0, ret, true);
			S.in.skip(LZMA_STREAM_HEADER_SIZE);
			w.in_stream = false;
			return true;
		}
	}
	if (!S.in.seek(start + 1))
		return false;
	return lost_to_next_header(w, start, ret, false);
}

// A block where the stream goes on, or damage in its place.
bool forward_block(forward_walk &w)
{
	const uint64_t start = S.in.offset();
	block_result r;
	if (!decode_block(w.check, nullptr, &r))
		return false;
	if (r.ret == LZMA_STREAM_END) {
		if (lzma_index_hash_append(S.hash, r.unpadded_size, r.uncompressed_size) != LZMA_OK)
			w.clean = false;
		return keep_block(start, r, w.check);
	}

	if (!sink_discard())
		return false;

	if (r.header_ok && r.total_size != LZMA_VLI_UNKNOWN) {
		// The header says where the block ends.
		if (!S.in.seek(start + r.total_size))
			return false;
		const bool at_end = S.in.eof && S.in.avail() == 0;
		bool zeroed;
		if (!lose(start, S.in.offset() - start, r.uncompressed_size, r.ret, r.memusage,
			  true, !at_end, &zeroed))
			return false;
		if (!zeroed ||
		    lzma_index_hash_append(S.hash, r.unpadded_size, r.uncompressed_size) != LZMA_OK)
			w.clean = false;
		// Behind a block of unknown length that the file ends in, nothing more is
		// to be said.
		w.done = at_end && !zeroed;
		return true;
	}

	// Where the block ends is lost with it: the next header found is where the walk goes
	// on. A block that decodes past its end can have run over the next header, so the
	// search starts where its data does.
	if (!S.in.seek(r.header_ok ? start + r.header_size : start + 1))
		return false;
	return lost_to_next_header(w, start, r.ret, true,
				   r.header_ok ? r.uncompressed_size : LZMA_VLI_UNKNOWN,
				   r.memusage);
}

// Every stream, block, index and footer from the start of the file on. Returns false if
// the work stopped.
bool walk_forward()
{
	if (S.hash == nullptr) {
		S.hash = lzma_index_hash_init(nullptr, nullptr);
		if (S.hash == nullptr)
			message_fatal("%s", message_strm(LZMA_MEM_ERROR));
	}

	forward_walk w;
	while (!w.done) {
		if (user_abort)
			return false;
		if (!w.in_stream) {
			if (!forward_stream(w))
				return false;
			continue;
		}
		if (!S.in.fill(1))
			return false;
		if (S.in.avail() == 0) {
			// The stream has no end: what followed it is gone.
			report(REGION_UNKNOWN, S.in.offset(), 0, S.out_pos, 0, LZMA_BUF_ERROR,
			       false);
			break;
		}
		if (!(S.in.data()[0] == 0 ? forward_index(w) : forward_block(w)))
			return false;
	}
	return true;
}

} // namespace

bool salvage_run(file_pair *pair, const io_buf *first, size_t size)
{
	S.pair = pair;
	S.totals = salvage_totals{};
	S.out_fill = 0;
	S.held_size = 0;
	S.held_overflow = false;
	S.block_bytes = 0;
	S.out_pos = 0;
	if (opt_mode == MODE_TEST)
		S.mode = SINK_TEST;
	else if (io_can_take_back(pair))
		S.mode = SINK_DIRECT;
	else
		S.mode = SINK_HELD;

	if (hardware_threads_requested() && !S.threads_noted) {
		S.threads_noted = true;
		message(V_DEBUG, _("--salvage decodes in one thread."));
	}

	// Left uninitialised: a regular file uses only the start of it.
	if (!S.window)
		S.window.reset(new io_buf[WINDOW_UNITS]);
	S.in = reader{};
	S.in.pair = pair;
	S.in.win = S.window.get();
	S.in.seekable = S_ISREG(pair->src_st.st_mode);
	S.in.capacity = (S.in.seekable ? WINDOW_UNITS_SEEKABLE : WINDOW_UNITS) * IO_BUFFER_SIZE;
	if (S.in.seekable)
		S.in.size = static_cast<uint64_t>(pair->src_st.st_size);
	memcpy(S.in.bytes(), first->u8, size);
	S.in.end = size;
	S.in.src_pos = size;
	S.in.eof = size < IO_BUFFER_SIZE;

	S.progress.total_in = 0;
	S.progress.total_out = 0;
	message_progress_start(&S.progress,
			       S.in.seekable ? static_cast<uint64_t>(pair->src_st.st_size) : 0,
			       false);
	if (opt_robot)
		message_record("name\t%s\n", pair->src_name);

	// The indexes, when they are sound, say where every block is; reading them moves
	// the file's offset.
	kiv_file_info xfi;
	bool indexed = false;
	if (S.in.seekable) {
		indexed = !parse_indexes(&xfi, pair, true);
		S.in.src_pos = UINT64_MAX;
	}

	bool success = (indexed ? walk_indexed(xfi.idx.get()) : walk_forward()) && sink_finish();
	if (success) {
		progress_update();
		report_summary();
		const salvage_totals &t = S.totals;
		if (t.lost_blocks + t.unknown + t.damaged > 0)
			pair->keep_src = true;
	}
	message_progress_end(success);
	return success;
}

bool salvage_unblocked(file_pair *pair, const lzma_stream *strm, lzma_ret ret, bool raw)
{
	const bool damage = ret == LZMA_DATA_ERROR || ret == LZMA_BUF_ERROR ||
			    ret == LZMA_FORMAT_ERROR || ret == LZMA_OPTIONS_ERROR;
	if (ret != LZMA_STREAM_END && !damage)
		return false;

	if (opt_robot) {
		message_record("name\t%s\n", pair->src_name);
		if (damage) {
			const uint64_t size = static_cast<uint64_t>(
				pair->src_st.st_size > 0 ? pair->src_st.st_size : 0);
			message_record("lost\t%lu\t%lu\t%lu\tunknown\t%s\n", ul(strm->total_in),
				       ul(size > strm->total_in ? size - strm->total_in : 0),
				       ul(strm->total_out), reason_word_of(ret));
		}
		message_record("summary\t0\t0\t%lu\t0\t%u\t0\n", ul(strm->total_out),
			       damage ? 1U : 0U);
	} else if (damage) {
		message(V_ERROR,
			raw ? _("%s: Raw data has no blocks: nothing after the damage can be "
				"recovered")
			    : _("%s: A .lzma file has no blocks: nothing after the damage can be "
				"recovered"),
			pair->src_name);
	}

	if (damage)
		pair->keep_src = true;
	return damage;
}
