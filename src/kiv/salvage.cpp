#include "salvage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "args.h"
#include "container_read.h"
#include "hardware.h"
#include "i18n.h"
#include "message.h"
#include "progress.h"
#include "salvage_io.h"
#include "salvage_report.h"
#include "signals.h"

namespace
{

// The source window: half of it is what a search can go back over in a file that cannot
// be seeked (a pipe). A regular file is seeked back instead, and needs only room enough
// for a header.
constexpr size_t WINDOW_UNITS = 128;
constexpr size_t WINDOW_UNITS_SEEKABLE = 8;

// The most that LZMA2 data expands: its best is a run of one byte, coded at a ratio of
// about 7500 to 1 with the most likely probabilities its models can reach (liblzma's
// encoder reaches about 6850 to 1). A block that declares more than this many times the
// bytes it takes in the file is no block: the size is damage.
constexpr uint64_t MAX_RATIO = UINT64_C(1) << 14;

// The most a header needs to be looked at: a block header is the longest.
constexpr size_t LOOKAHEAD = LZMA_BLOCK_HEADER_SIZE_MAX;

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

// One file being salvaged: begun afresh for each file, owned by whoever salvages it.
struct salvage_file {
	salvage_worker *worker = nullptr;        // the window, the block decoder and the index hash
	file_pair *pair = nullptr;               // its source and destination
	salvage_reader in;                       // its source, through the worker's window
	salvage_sink out;                        // its output
	salvage_totals totals;                   // what its report has counted
	lzma_stream progress = LZMA_STREAM_INIT; // never coded: the totals the indicator shows
};

struct salvage_state {
	bool threads_noted = false; // -vv: that --salvage has no threads has been told
};
salvage_state S;

// The indicator's figures: what was read, and what was decoded of intact blocks, lost ones'
// zeros and the block being decoded.
void progress_totals(salvage_file &f)
{
	f.progress.total_in = f.in.offset();
	f.progress.total_out = f.out.out_pos + f.out.block_bytes;
}

void progress_update(salvage_file &f)
{
	progress_totals(f);
	message_progress_update();
}

// Whether n bytes are an uncompressed size that a block of clen bytes in the file can
// have: clen is what the index or its header gives, or less where the file ends first.
bool size_plausible(const salvage_file &f, uint64_t clen, uint64_t n)
{
	const uint64_t most = clen > INT64_MAX / MAX_RATIO ? INT64_MAX : clen * MAX_RATIO;
	return n <= most && f.out.out_pos <= INT64_MAX - n;
}

void report(salvage_file &f, region_kind kind, uint64_t coff, uint64_t clen, uint64_t uoff,
	    uint64_t ulen, lzma_ret why, bool follows, uint64_t memusage = 0)
{
	// The figures before the message: what a lost block decoded is not among them.
	progress_totals(f);
	salvage_report(&f.totals, f.pair->src_name, kind, coff, clen, uoff, ulen, why, follows,
		       memusage);
}

// --- Blocks ---------------------------------------------------------------------------

// Decodes the block at the reader's position in a stream of check, its bytes going to
// the sink; expect holds what the index says of it, or is null. The reader ends behind
// the block if it is intact, anywhere in it otherwise. Returns true if the work stops
// (a read or write failure, reported, or a termination signal).
bool decode_block(salvage_file &f, lzma_check check, const block_expect *expect, block_result *r)
{
	*r = block_result{};
	if (expect != nullptr) {
		r->total_size = expect->total_size;
		r->unpadded_size = expect->unpadded_size;
		r->uncompressed_size = expect->uncompressed_size;
	}
	const uint64_t start = f.in.offset();

	if (salvage_fill(&f.in, LOOKAHEAD))
		return true;
	size_t room = f.in.avail();
	if (expect != nullptr)
		room = static_cast<size_t>(std::min<uint64_t>(
			room, expect->total_size - std::min<uint64_t>(expect->total_size,
								      lzma_check_size(check))));
	if (room == 0) {
		r->ret = f.in.avail() == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR;
		return false;
	}

	container_block header;
	lzma_block &block = header.block;
	r->ret = container_probe_block(f.in.data(), room, check, &header);
	if (r->ret != LZMA_OK) {
		// A header cut short by the end of the file.
		if (r->ret == LZMA_DATA_ERROR && f.in.eof && block.header_size > f.in.avail())
			r->ret = LZMA_BUF_ERROR;
		return false;
	}

	r->header_ok = true;
	r->header_size = block.header_size;
	if (expect != nullptr) {
		if (lzma_block_compressed_size(&block, expect->unpadded_size) != LZMA_OK ||
		    (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
		     block.uncompressed_size != expect->uncompressed_size)) {
			r->ret = LZMA_DATA_ERROR;
			return false;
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
		return false;
	}
	if (r->memusage > hardware_memlimit_get(MODE_DECOMPRESS)) {
		r->ret = LZMA_MEMLIMIT_ERROR;
		return false;
	}
	// A block held in memory must fit it whole.
	const uint64_t budget = salvage_held_budget();
	if (f.out.mode == SINK_HELD && block.uncompressed_size != LZMA_VLI_UNKNOWN &&
	    block.uncompressed_size > budget - std::min(budget, r->memusage)) {
		r->memusage += block.uncompressed_size;
		r->ret = LZMA_MEMLIMIT_ERROR;
		return false;
	}

	if (!lzma_check_is_supported(check)) {
		block.version = 1;
		block.ignore_check = true;
	}
	lzma_stream &strm = f.worker->decoder.strm;
	r->ret = lzma_block_decoder(&strm, &block);
	if (r->ret != LZMA_OK)
		return false;
	f.in.skip(block.header_size);

	const uint64_t block_end =
		r->total_size != LZMA_VLI_UNKNOWN ? start + r->total_size : UINT64_MAX;
	for (;;) {
		if (user_abort || salvage_fill(&f.in, 1))
			return true;
		const size_t avail = static_cast<size_t>(std::min<uint64_t>(
			f.in.avail(), block_end - std::min(block_end, f.in.offset())));
		if (avail == 0) {
			r->ret = f.in.avail() == 0 ? LZMA_BUF_ERROR : LZMA_DATA_ERROR;
			return false;
		}
		size_t room_out;
		strm.next_out = salvage_sink_room(&f.out, &room_out);
		strm.avail_out = room_out;
		strm.next_in = f.in.data();
		strm.avail_in = avail;
		const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
		f.in.skip(avail - strm.avail_in);
		if (salvage_sink_produced(&f.out, room_out - strm.avail_out))
			return true;
		progress_update(f);

		if (ret == LZMA_STREAM_END)
			break;
		if (ret != LZMA_OK) {
			r->ret = ret;
			return false;
		}
	}

	r->ret = LZMA_STREAM_END;
	r->uncompressed_size = block.uncompressed_size;
	r->unpadded_size = lzma_block_unpadded_size(&block);
	r->total_size = lzma_block_total_size(&block);
	if (f.out.held_overflow) {
		// Sound, but too large to be held until it was known to be.
		r->memusage += f.out.block_bytes;
		r->ret = LZMA_MEMLIMIT_ERROR;
	}
	return false;
}

// An intact block: its bytes go out and it is counted. Returns true on a write failure.
bool keep_block(salvage_file &f, uint64_t start, const block_result &r, lzma_check check)
{
	const uint64_t uoff = f.out.out_pos;
	if (salvage_sink_commit(&f.out))
		return true;
	salvage_report_intact(&f.totals, start, r.total_size, uoff, r.uncompressed_size, check);
	return false;
}

// A lost region from start, clen bytes of the file; a block if is_block. Zeros take
// its place when its size usize is known and plausible for clen bytes (REGION_LOST),
// nothing otherwise (REGION_UNKNOWN); *zeroed tells which. Returns true on a write
// failure.
bool lose(salvage_file &f, uint64_t start, uint64_t clen, lzma_vli usize, lzma_ret why,
	  uint64_t memusage, bool is_block, bool follows, bool *zeroed)
{
	const uint64_t uoff = f.out.out_pos;
	*zeroed = usize != LZMA_VLI_UNKNOWN && size_plausible(f, clen, usize);
	if (*zeroed) {
		if (salvage_sink_zeros(&f.out, usize))
			return true;
		report(f, REGION_LOST, start, clen, uoff, usize, why, follows, memusage);
		return false;
	}
	if (is_block)
		++f.totals.lost_blocks;
	report(f, REGION_UNKNOWN, start, clen, uoff, 0, why, follows, memusage);
	return false;
}

// --- Reading with the indexes ---------------------------------------------------------

// Every block where the file's indexes (read whole and sound, with the stream headers
// that are damaged in xfi) say it is. Returns true if the work stopped.
bool walk_indexed(salvage_file &f, const kiv_file_info &xfi)
{
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, xfi.idx.get());
	lzma_vli stream = 0;
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_ANY)) {
		const lzma_check check = iter.stream.flags->check;
		if (iter.stream.number != stream) {
			stream = iter.stream.number;
			// A damaged header: its footer says what it said.
			const uint64_t header = iter.stream.compressed_offset;
			if (std::find(xfi.damaged_headers.begin(), xfi.damaged_headers.end(),
				      header) != xfi.damaged_headers.end())
				report(f, REGION_DAMAGED, header, LZMA_STREAM_HEADER_SIZE,
				       f.out.out_pos, 0, LZMA_DATA_ERROR, true);
			salvage_report_stream(f.pair->src_name, check);
		}
		if (iter.stream.block_count == 0)
			continue;

		const uint64_t start = iter.block.compressed_file_offset;
		if (salvage_seek(&f.in, start))
			return true;
		const block_expect expect = {iter.block.unpadded_size, iter.block.total_size,
					     iter.block.uncompressed_size};
		block_result r;
		if (decode_block(f, check, &expect, &r))
			return true;
		if (r.ret == LZMA_STREAM_END) {
			if (keep_block(f, start, r, check))
				return true;
			continue;
		}
		bool zeroed;
		if (salvage_sink_discard(&f.out) ||
		    lose(f, start, expect.total_size, expect.uncompressed_size, r.ret, r.memusage,
			 true, true, &zeroed))
			return true;
	}
	return false;
}

// --- Reading forward ------------------------------------------------------------------

enum found_type { FOUND_STREAM, FOUND_BLOCK, FOUND_END };

// Moves the reader to the next stream header or block header (of a stream of check) at
// or after its position, or to the end of the file. Each byte is looked at once. Returns
// true if the work stops.
bool search(salvage_file &f, lzma_check check, found_type *found)
{
	for (;;) {
		if (user_abort || salvage_fill(&f.in, LOOKAHEAD + 1))
			return true;
		const size_t n = f.in.avail();
		if (n == 0) {
			*found = FOUND_END;
			return false;
		}
		const uint8_t *p = f.in.data();
		const size_t scan = f.in.eof ? n : n - LOOKAHEAD;
		for (size_t i = 0; i < scan; ++i) {
			lzma_stream_flags flags;
			if (p[i] == container_magic[0] &&
			    container_is_stream_header(p + i, n - i, &flags))
				*found = FOUND_STREAM;
			else if (container_is_block_header(p + i, n - i, check))
				*found = FOUND_BLOCK;
			else
				continue;
			f.in.skip(i);
			return false;
		}
		f.in.skip(scan);
		progress_update(f);
	}
}

struct forward_walk {
	bool done = false;
	bool in_stream = false;
	bool seen_stream = false;
	bool flags_known = false; // header_flags, from a sound header, are the current stream's
	bool clean = true;        // every block of the stream so far has known sizes
	lzma_stream_flags header_flags{};
	lzma_check check = LZMA_CHECK_CRC64; // a guess unless flags_known
};

// Whether a block that decoded with check is intact: where the stream's flags may be a
// guess, only a check that liblzma verifies (and that matched) vouches for them.
bool is_verified(const forward_walk &w, lzma_check check)
{
	return w.flags_known || (check != LZMA_CHECK_NONE && lzma_check_is_supported(check));
}

// A lost region from start that ends at the next header a search finds from the reader's
// position: for a block (is_block), zeros of its size usize when that is known, otherwise
// nothing. Sets where the walk goes on. Returns true if the work stops.
bool lost_to_next_header(salvage_file &f, forward_walk &w, uint64_t start, lzma_ret why,
			 bool is_block, lzma_vli usize = LZMA_VLI_UNKNOWN, uint64_t memusage = 0)
{
	found_type found;
	bool zeroed;
	if (search(f, w.check, &found) || lose(f, start, f.in.offset() - start, usize, why,
					       memusage, is_block, found != FOUND_END, &zeroed))
		return true;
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
	return false;
}

// The check a damaged stream header at p most likely gave, if its flags make sense.
void guess_check(forward_walk &w, const uint8_t *p, size_t n)
{
	if (n >= 8 && memcmp(p, container_magic.data(), container_magic.size()) == 0 && p[6] == 0 &&
	    (p[7] & 0xF0) == 0)
		w.check = static_cast<lzma_check>(p[7]);
}

// The stream header, stream padding or damage where a stream may begin. Returns true if
// the work stops.
bool forward_stream(salvage_file &f, forward_walk &w)
{
	if (salvage_fill(&f.in, LZMA_STREAM_HEADER_SIZE))
		return true;
	const size_t n = f.in.avail();
	const uint8_t *p = f.in.data();
	if (n == 0) {
		w.done = true;
		return false;
	}
	if (w.seen_stream && n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
		f.in.skip(4);
		return false;
	}
	lzma_stream_flags flags;
	const bool sound = container_is_stream_header(p, n, &flags);
	const bool magic = n >= LZMA_STREAM_HEADER_SIZE &&
			   memcmp(p, container_magic.data(), container_magic.size()) == 0;
	const lzma_ret why_header =
		magic && !sound ? lzma_stream_header_decode(&flags, p) : LZMA_OK;
	if (sound || why_header == LZMA_DATA_ERROR) {
		// A stream begins: at a header whose CRC32 fails, with the check it seems to
		// give (or the default), which only a block that it verifies confirms.
		const uint64_t start = f.in.offset();
		w.in_stream = w.seen_stream = w.clean = true;
		w.flags_known = sound;
		if (sound) {
			w.header_flags = flags;
			w.check = flags.check;
		} else {
			guess_check(w, p, n);
		}
		if (lzma_index_hash_init(f.worker->hash.get(), nullptr) == nullptr)
			message_fatal("%s", message_strm(LZMA_MEM_ERROR));
		f.in.skip(LZMA_STREAM_HEADER_SIZE);
		if (sound) {
			salvage_report_stream(f.pair->src_name, w.check);
		} else if (is_verified(w, w.check)) {
			report(f, REGION_DAMAGED, start, LZMA_STREAM_HEADER_SIZE, f.out.out_pos, 0,
			       LZMA_DATA_ERROR, true);
		} else {
			report(f, REGION_UNVERIFIABLE, start, LZMA_STREAM_HEADER_SIZE,
			       f.out.out_pos, 0, LZMA_DATA_ERROR, true);
			w.clean = false;
		}
		return false;
	}

	// Damage, or data that is no stream at all.
	const uint64_t start = f.in.offset();
	lzma_ret why = LZMA_DATA_ERROR;
	if (magic) {
		why = why_header;
		guess_check(w, p, n);
	} else if (f.in.eof && (n < 4 || memcmp(p, container_magic.data(),
						std::min(n, container_magic.size())) == 0)) {
		// The file ends in what may be, or is, a stream header.
		why = LZMA_BUF_ERROR;
	}
	f.in.skip(1);
	return lost_to_next_header(f, w, start, why, false);
}

// Decodes an index at the reader's position into nothing: lzma_index_hash_decode when the
// stream's blocks are all known (which it then checks), otherwise liblzma's index decoder.
// Sets *size to its length. Returns true if the work stops; *ret is LZMA_STREAM_END for
// a sound index.
bool read_index(salvage_file &f, const forward_walk &w, lzma_ret *ret, uint64_t *size)
{
	const uint64_t start = f.in.offset();
	owned_stream decoder;
	lzma_index *idx = nullptr;
	if (!w.clean) {
		*ret = lzma_index_decoder(&decoder.strm, &idx,
					  hardware_memlimit_get(MODE_DECOMPRESS));
		if (*ret != LZMA_OK)
			return false;
	}
	for (;;) {
		if (user_abort || salvage_fill(&f.in, 1))
			return true;
		if (f.in.avail() == 0) {
			*ret = LZMA_BUF_ERROR;
			return false;
		}
		size_t used = 0;
		if (w.clean) {
			*ret = lzma_index_hash_decode(f.worker->hash.get(), f.in.data(), &used,
						      f.in.avail());
		} else {
			decoder.strm.next_in = f.in.data();
			decoder.strm.avail_in = f.in.avail();
			*ret = lzma_code(&decoder.strm, LZMA_RUN);
			used = f.in.avail() - decoder.strm.avail_in;
		}
		f.in.skip(used);
		if (*ret != LZMA_OK)
			break;
	}
	// Set only when the decoder reached the end.
	const owned_index decoded(idx);
	*size = f.in.offset() - start;
	return false;
}

// Whether a stream footer that closes an index of index_size bytes is at the reader.
bool footer_fits(salvage_file &f, const forward_walk &w, uint64_t index_size, lzma_ret *ret)
{
	lzma_stream_flags footer;
	*ret = f.in.avail() < LZMA_STREAM_HEADER_SIZE
		       ? LZMA_BUF_ERROR
		       : lzma_stream_footer_decode(&footer, f.in.data());
	if (*ret == LZMA_OK && w.flags_known)
		*ret = lzma_stream_flags_compare(&w.header_flags, &footer);
	if (*ret == LZMA_OK && footer.backward_size != index_size)
		*ret = LZMA_DATA_ERROR;
	return *ret == LZMA_OK;
}

// The index and footer that end a stream, or damage in their place. Returns true if the
// work stops.
bool forward_index(salvage_file &f, forward_walk &w)
{
	const uint64_t start = f.in.offset();
	lzma_ret ret;
	uint64_t size = 0;
	if (read_index(f, w, &ret, &size))
		return true;

	if (ret == LZMA_STREAM_END) {
		if (salvage_fill(&f.in, LZMA_STREAM_HEADER_SIZE))
			return true;
		lzma_ret footer_ret;
		if (!footer_fits(f, w, size, &footer_ret)) {
			const uint64_t footer = f.in.offset();
			if (footer_ret == LZMA_BUF_ERROR) {
				// The file ends in the footer: whatever followed is gone.
				f.in.skip(f.in.avail());
				report(f, REGION_UNKNOWN, footer, f.in.offset() - footer,
				       f.out.out_pos, 0, LZMA_BUF_ERROR, false);
				w.done = true;
				return false;
			}
			report(f, REGION_DAMAGED, footer, LZMA_STREAM_HEADER_SIZE, f.out.out_pos, 0,
			       footer_ret, true);
		}
		f.in.skip(LZMA_STREAM_HEADER_SIZE);
		w.in_stream = false;
		return false;
	}

	// A damaged index of a stream whose blocks are all known is as long as their
	// records make it: if the footer behind it is sound, nothing is lost.
	if (w.clean) {
		size = lzma_index_hash_size(f.worker->hash.get());
		if (salvage_seek(&f.in, start + size) ||
		    salvage_fill(&f.in, LZMA_STREAM_HEADER_SIZE))
			return true;
		lzma_ret footer_ret;
		if (f.in.offset() == start + size && footer_fits(f, w, size, &footer_ret)) {
			report(f, REGION_DAMAGED, start, size, f.out.out_pos, 0, ret, true);
			f.in.skip(LZMA_STREAM_HEADER_SIZE);
			w.in_stream = false;
			return false;
		}
	}
	if (salvage_seek(&f.in, start + 1))
		return true;
	return lost_to_next_header(f, w, start, ret, false);
}

// A block where the stream goes on, or damage in its place. Returns true if the work
// stops.
bool forward_block(salvage_file &f, forward_walk &w)
{
	lzma_index_hash *hash = f.worker->hash.get();
	const uint64_t start = f.in.offset();
	block_result r;
	if (decode_block(f, w.check, nullptr, &r))
		return true;
	if (r.ret == LZMA_STREAM_END && !is_verified(w, w.check)) {
		// Decoded, but verified by no check that the file is known to have.
		r.ret = LZMA_DATA_ERROR;
	} else if (r.ret == LZMA_STREAM_END) {
		if (lzma_index_hash_append(hash, r.unpadded_size, r.uncompressed_size) != LZMA_OK)
			w.clean = false;
		return keep_block(f, start, r, w.check);
	}

	if (salvage_sink_discard(&f.out))
		return true;

	if (r.header_ok && r.total_size != LZMA_VLI_UNKNOWN) {
		// The header says where the block ends.
		if (salvage_seek(&f.in, start + r.total_size))
			return true;
		const bool at_end = f.in.eof && f.in.avail() == 0;
		bool zeroed;
		if (lose(f, start, f.in.offset() - start, r.uncompressed_size, r.ret, r.memusage,
			 true, !at_end, &zeroed))
			return true;
		if (!zeroed ||
		    lzma_index_hash_append(hash, r.unpadded_size, r.uncompressed_size) != LZMA_OK)
			w.clean = false;
		// Behind a block of unknown length that the file ends in, nothing more is
		// to be said.
		w.done = at_end && !zeroed;
		return false;
	}

	// Where the block ends is lost with it: the next header found is where the walk goes
	// on. A block that decodes past its end can have run over the next header, so the
	// search starts where its data does.
	if (salvage_seek(&f.in, r.header_ok ? start + r.header_size : start + 1))
		return true;
	return lost_to_next_header(f, w, start, r.ret, true,
				   r.header_ok ? r.uncompressed_size : LZMA_VLI_UNKNOWN,
				   r.memusage);
}

// Every stream, block, index and footer from the start of the file on. Returns true if
// the work stopped.
bool walk_forward(salvage_file &f)
{
	if (!f.worker->hash) {
		f.worker->hash.reset(lzma_index_hash_init(nullptr, nullptr));
		if (!f.worker->hash)
			message_fatal("%s", message_strm(LZMA_MEM_ERROR));
	}

	forward_walk w;
	while (!w.done) {
		if (user_abort)
			return true;
		if (!w.in_stream) {
			if (forward_stream(f, w))
				return true;
			continue;
		}
		if (salvage_fill(&f.in, 1))
			return true;
		if (f.in.avail() == 0) {
			// The stream has no end: what followed it is gone.
			report(f, REGION_UNKNOWN, f.in.offset(), 0, f.out.out_pos, 0,
			       LZMA_BUF_ERROR, false);
			break;
		}
		if (f.in.data()[0] == 0 ? forward_index(f, w) : forward_block(f, w))
			return true;
	}
	return false;
}

} // namespace

bool salvage_run(salvage_worker *worker, file_pair *pair, const io_buf *first, size_t size)
{
	if (hardware_threads_requested() && !S.threads_noted) {
		S.threads_noted = true;
		message(V_DEBUG, _("--salvage decodes in one thread."));
	}

	// Left uninitialised: a regular file uses only the start of it.
	if (!worker->window)
		worker->window.reset(new io_buf[WINDOW_UNITS]);

	salvage_file f{};
	f.worker = worker;
	f.pair = pair;
	salvage_sink_start(&f.out, pair, &worker->out);
	const bool seekable = S_ISREG(pair->src_st.st_mode);
	salvage_reader_start(&f.in, pair, worker->window.get(),
			     seekable ? WINDOW_UNITS_SEEKABLE : WINDOW_UNITS, first, size);

	// No progress lines among the records: their figures are for people.
	if (opt_robot)
		message_record("name\t%s\n", pair->src_name);
	else
		message_progress_start(&f.progress,
				       seekable ? static_cast<uint64_t>(pair->src_st.st_size) : 0,
				       false);

	// The indexes, when they are sound, say where every block is. A read of them that
	// fails is the end of the file, as any other read that fails.
	kiv_file_info xfi;
	bool read_failed = false;
	const bool indexed =
		seekable &&
		!parse_indexes(&xfi, pair, PARSE_QUIET | PARSE_FOOTER_FLAGS, &read_failed);

	bool failed = read_failed;
	if (!failed && indexed) {
		// The indexes, footers and padding behind the last block have been read.
		failed = walk_indexed(f, xfi) || salvage_seek(&f.in, f.in.size);
	} else if (!failed) {
		failed = walk_forward(f);
	}
	failed = failed || salvage_sink_finish(&f.out);
	if (!failed)
		progress_update(f);
	// The summary comes after the file's final figures, which it is not part of.
	message_progress_end(!failed);
	if (!failed) {
		salvage_report_summary(f.totals, pair->src_name);
		const salvage_totals &t = f.totals;
		if (t.lost_blocks + t.unknown + t.damaged > 0)
			pair->keep_src = true;
	}
	return failed;
}
