/*
 * Reads the structure of a .kiv file with positioned reads, without decompressing its blocks.
 * parse_indexes walks the streams from the end of the file to its front, because a stream's footer
 * tells where its index begins, and joins their indexes into one. With an iterator over an index,
 * parse_details fetches a block's header and stored check; the check's text goes into the shared
 * S, where check_value finds it until the next block overwrites it. container_has_several_blocks
 * tries the indexes first and falls back to the block headers at the front.
 */
#include "container_read.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "args.h"
#include "file_read.h"
#include "hardware.h"
#include "i18n.h"
#include "util.h"

namespace
{

struct container_state {
	// Two hex digits for each byte of the largest check, and the terminator.
	char check_value[2 * LZMA_CHECK_SIZE_MAX + 1] = "";
};
container_state S;

constexpr size_t stream_header_size = LZMA_STREAM_HEADER_SIZE;
constexpr off_t smallest_file = 2 * LZMA_STREAM_HEADER_SIZE;

lzma_check iter_check(const lzma_index_iter &iter)
{
	return iter.stream.flags->check;
}

// The result is true in every case, so that a caller can report and return failure in one
// statement.
bool report(const file_pair *pair, lzma_ret ret)
{
	message_error("%s: %s", pair->src_name, message_strm(ret));
	return true;
}

bool data_error(const file_pair *pair)
{
	return report(pair, LZMA_DATA_ERROR);
}

// Reads and decodes the header of the block iter points at into bhi. Returns true on
// failure (reported).
bool parse_block_header(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
			kiv_file_info *xfi)
{
	const uint32_t check_size = lzma_check_size(iter_check(iter));

	// The index alone does not tie a block's size to its stream's check: a block too
	// small to hold the check would have us read outside it.
	if (iter.block.total_size <= check_size)
		return data_error(pair);

	container_block b;
	lzma_ret ret;
	// True with ret still LZMA_OK means that the read itself failed, so no liblzma message is
	// added.
	if (container_read_block(pair, iter, iter.block.total_size - check_size, &b, &ret))
		return ret == LZMA_OK || report(pair, ret);
	lzma_block &block = b.block;

	// Before lzma_block_compressed_size fills in a size the header did not store.
	bhi->flags[0] = block.compressed_size != LZMA_VLI_UNKNOWN ? 'c' : '-';
	bhi->flags[1] = block.uncompressed_size != LZMA_VLI_UNKNOWN ? 'u' : '-';
	bhi->flags[2] = '\0';
	if (block.compressed_size == LZMA_VLI_UNKNOWN ||
	    block.uncompressed_size == LZMA_VLI_UNKNOWN)
		xfi->all_have_sizes = false;

	// Checks the header against the index and fills in the compressed size: an unpadded size of
	// 100 less a header of 12 and a check of 8 leaves 80.
	switch (lzma_block_compressed_size(&block, iter.block.unpadded_size)) {
	case LZMA_OK:
		break;
	case LZMA_DATA_ERROR:
		return data_error(pair);
	default:
		message_bug();
	}

	bhi->header_size = block.header_size;
	bhi->compressed_size = block.compressed_size;
	bhi->memusage = b.memusage;
	if (xfi->memusage_max < bhi->memusage)
		xfi->memusage_max = bhi->memusage;

	message_filters_to_str(bhi->filter_chain, b.filters.data(), false);
	return false;
}

// The first byte is the lowest: 78 56 34 12 gives 0x12345678.
uint64_t read_le(const uint8_t *p, size_t size)
{
	uint64_t v = 0;
	for (size_t i = size; i-- > 0;)
		v = (v << 8) | p[i];
	return v;
}

// Reads the stored check of the block iter points at into S.check_value. Returns true
// on failure (reported).
bool parse_check_value(file_pair *pair, const lzma_index_iter &iter)
{
	const lzma_check check = iter_check(iter);
	if (check == LZMA_CHECK_NONE) {
		snprintf(S.check_value, sizeof S.check_value, "---");
		return false;
	}

	const uint32_t size = lzma_check_size(check);
	// The check is the last field of a block: for one at 12 with a total size of 104 and a check
	// of 8 bytes, it begins at 108.
	const lzma_vli offset = iter.block.compressed_file_offset + iter.block.total_size - size;
	io_buf buf;
	if (io_pread(pair, &buf, size, static_cast<off_t>(offset)))
		return true;

	// Checks of 4 and 8 bytes are shown as numbers, highest digit first; longer ones byte by byte
	// as stored.
	if (size == 4) {
		snprintf(S.check_value, sizeof S.check_value, "%08x",
			 static_cast<unsigned>(read_le(buf.u8, 4)));
	} else if (size == 8) {
		snprintf(S.check_value, sizeof S.check_value, "%016lx",
			 static_cast<unsigned long>(read_le(buf.u8, 8)));
	} else {
		char *p = S.check_value;
		size_t left = sizeof S.check_value;
		for (uint32_t i = 0; i < size; ++i)
			my_snprintf(&p, &left, "%02x", buf.u8[i]);
	}
	return false;
}

} // namespace

// Returns true on failure, and xfi gets the index only on success, though damaged_headers may have
// grown by then. PARSE_QUIET drops the messages given here; *read_failed, when wanted, tells a
// failed read from bad data.
bool parse_indexes(kiv_file_info *xfi, file_pair *pair, unsigned flags, bool *read_failed)
{
	const bool quiet = (flags & PARSE_QUIET) != 0;
	const auto fail = [pair, quiet](lzma_ret ret) { return quiet || report(pair, ret); };
	const auto read_at = [pair, read_failed](io_buf *buf, size_t size, off_t pos) {
		const bool failed = io_pread(pair, buf, size, pos);
		if (failed && read_failed != nullptr)
			*read_failed = true;
		return failed;
	};

	if (pair->src_st.st_size <= 0) {
		if (!quiet)
			message_error(_("%s: File is empty"), pair->src_name);
		return true;
	}
	if (pair->src_st.st_size < smallest_file) {
		if (!quiet)
			message_error(_("%s: Too small to be a valid .kiv file"), pair->src_name);
		return true;
	}

	io_buf buf;
	lzma_stream_flags header_flags;
	lzma_stream_flags footer_flags;
	owned_stream decoder; // ended on every way out
	owned_index combined;
	uint64_t padding_total = 0;
	off_t pos = pair->src_st.st_size;

	do {
		if (pos < smallest_file)
			return fail(LZMA_DATA_ERROR);
		pos -= stream_header_size;
		uint64_t padding = 0;

		// A footer never ends in a zero word: zero words in front of it are padding.
		for (;;) {
			if (pos < static_cast<off_t>(stream_header_size))
				return fail(LZMA_DATA_ERROR);
			if (read_at(&buf, stream_header_size, pos))
				return true;
			if (buf.u32[2] != 0)
				break;
			// Takes off only the zero words at the end of the buffer, then reads again: with just
			// the last word zero, pos moves back by 4 and the next read ends right behind the word
			// before it.
			for (int word = 2; word >= 0 && buf.u32[word] == 0; --word) {
				padding += 4;
				pos -= 4;
			}
		}

		lzma_ret ret = lzma_stream_footer_decode(&footer_flags, buf.u8);
		if (ret != LZMA_OK)
			return fail(ret);

		const lzma_vli index_size = footer_flags.backward_size;
		// pos is where the footer begins; the index and at least a stream header must fit in front
		// of it.
		if (static_cast<uint64_t>(pos) < index_size + stream_header_size)
			return fail(LZMA_DATA_ERROR);
		pos -= static_cast<off_t>(index_size);

		uint64_t memlimit = hardware_memlimit_get(MODE_LIST);
		uint64_t memused = 0;
		if (combined) {
			memused = lzma_index_memused(combined.get());
			if (memused > memlimit)
				message_bug();
			// The indexes joined so far count against the same limit, so this decoder gets only
			// what they leave.
			memlimit -= memused;
		}

		// Old liblzma versions refuse a zero limit; one byte is as good.
		lzma_index *current_raw = nullptr;
		ret = lzma_index_decoder(&decoder.strm, &current_raw, memlimit > 0 ? memlimit : 1);
		if (ret != LZMA_OK)
			return fail(ret);

		uint64_t left = index_size;
		do {
			const size_t size = left < IO_BUFFER_SIZE ? left : IO_BUFFER_SIZE;
			if (read_at(&buf, size, pos))
				return true;
			pos += static_cast<off_t>(size);
			left -= size;
			decoder.strm.next_in = buf.u8;
			decoder.strm.avail_in = size;
			ret = lzma_code(&decoder.strm, LZMA_RUN);
		} while (ret == LZMA_OK && left > 0);

		owned_index current(current_raw); // set only when the decoder reached the end

		// The index must be exactly as long as the footer says.
		if (ret == LZMA_OK || ret == LZMA_BUF_ERROR ||
		    (ret == LZMA_STREAM_END && (left > 0 || decoder.strm.avail_in > 0)))
			ret = LZMA_DATA_ERROR;

		if (ret != LZMA_STREAM_END) {
			fail(ret);
			if (ret == LZMA_MEMLIMIT_ERROR && !quiet) {
				// The decoder knows only its own need, so the memory of the joined indexes is
				// added back, stopping at UINT64_MAX instead of wrapping.
				const uint64_t needed = lzma_memusage(&decoder.strm);
				message_mem_needed(V_ERROR, UINT64_MAX - needed < memused
								    ? UINT64_MAX
								    : needed + memused);
			}
			return true;
		}

		// Reading the index brought pos back to the footer. With the footer at 140, an index of 28
		// and blocks of 100, this gives 100, and taking off the blocks gives 0, where the stream
		// header begins.
		pos -= static_cast<off_t>(index_size + stream_header_size);
		const lzma_vli blocks_size = lzma_index_total_size(current.get());
		if (static_cast<uint64_t>(pos) < blocks_size)
			return fail(LZMA_DATA_ERROR);
		pos -= static_cast<off_t>(blocks_size);

		if (read_at(&buf, stream_header_size, pos))
			return true;
		ret = lzma_stream_header_decode(&header_flags, buf.u8);
		if ((flags & PARSE_FOOTER_FLAGS) != 0 &&
		    (ret == LZMA_FORMAT_ERROR || ret == LZMA_DATA_ERROR)) {
			// The footer's flags, which its CRC32 vouches for, are the stream's.
			xfi->damaged_headers.push_back(static_cast<uint64_t>(pos));
		} else {
			if (ret != LZMA_OK)
				return fail(ret);
			ret = lzma_stream_flags_compare(&header_flags, &footer_flags);
			if (ret != LZMA_OK)
				return fail(ret);
		}

		// The decoded index knows neither flags nor padding. The flags are what iter_check later
		// reads through the iterator, and the padding keeps the offsets of later streams right.
		if (lzma_index_stream_flags(current.get(), &footer_flags) != LZMA_OK ||
		    lzma_index_stream_padding(current.get(), padding) != LZMA_OK)
			message_bug();

		// The combined index holds the streams that come later in the file.
		if (combined) {
			// On success the later streams' index belongs to current, so combined must let go of
			// it without freeing it; on failure combined still owns it.
			ret = lzma_index_cat(current.get(), combined.get(), nullptr);
			if (ret != LZMA_OK)
				return fail(ret);
			(void)combined.release(); // now part of current
		}
		combined = std::move(current);
		padding_total += padding;
	} while (pos > 0);

	xfi->idx = std::move(combined);
	xfi->stream_padding += padding_total;
	return false;
}

bool parse_details(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
		   kiv_file_info *xfi)
{
	// The header goes first: it refuses a block too small for its check, which parse_check_value
	// relies on when it computes the offset.
	return parse_block_header(pair, iter, bhi, xfi) || parse_check_value(pair, iter);
}

const char *check_value()
{
	return S.check_value;
}

bool container_read_block(file_pair *pair, const lzma_index_iter &iter, uint64_t room,
			  container_block *b, lzma_ret *ret)
{
	*ret = LZMA_OK;
	// room must be at least 1, since the probe reads the first byte unconditionally. A header may
	// be shorter than what is read here; its first byte tells.
	const auto size = static_cast<size_t>(std::min<uint64_t>(room, LZMA_BLOCK_HEADER_SIZE_MAX));
	io_buf buf;
	if (io_pread(pair, &buf, size, static_cast<off_t>(iter.block.compressed_file_offset)))
		return true;
	*ret = container_probe_block(buf.u8, size, iter.stream.flags->check, b);
	return *ret != LZMA_OK;
}

// Counts the blocks of all streams together when the indexes can be read. A failed read gives
// false at once; only bad data leads to the second attempt from the front.
bool container_has_several_blocks(file_pair *pair)
{
	kiv_file_info xfi;
	bool read_failed = false;
	if (!parse_indexes(&xfi, pair, PARSE_QUIET | PARSE_FOOTER_FLAGS, &read_failed))
		return lzma_index_block_count(xfi.idx.get()) > 1;
	if (read_failed)
		return false;

	// From the front: the first block's header tells where the second one begins.
	const uint64_t size = static_cast<uint64_t>(pair->src_st.st_size);
	io_buf buf;
	lzma_stream_flags flags;
	if (size <= stream_header_size || io_pread(pair, &buf, stream_header_size, 0) ||
	    lzma_stream_header_decode(&flags, buf.u8) != LZMA_OK)
		return false;
	// pos must lie below size, or the subtraction would wrap or leave no byte to probe.
	const auto probe = [pair, size, &flags](uint64_t pos, container_block *b) {
		io_buf header;
		const auto n = static_cast<size_t>(
			std::min<uint64_t>(size - pos, LZMA_BLOCK_HEADER_SIZE_MAX));
		return !io_pread(pair, &header, n, static_cast<off_t>(pos)) &&
		       container_probe_block(header.u8, n, flags.check, b) == LZMA_OK;
	};
	container_block first;
	// Without a stored compressed size the second block cannot be found. The last test keeps its
	// position inside the file: of 1000 bytes, a first block of 500 puts it at 512, while one of
	// 988 leaves nothing behind it.
	if (!probe(stream_header_size, &first) || first.total_size == LZMA_VLI_UNKNOWN ||
	    first.total_size >= size - stream_header_size)
		return false;
	container_block second;
	// After a lone block comes the index, whose first byte of 0 the probe refuses, so the answer
	// is false.
	return probe(stream_header_size + first.total_size, &second);
}
