#include "holdback.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "container.h"
#include "file_write.h"
#include "i18n.h"
#include "message.h"

namespace
{

// Keeps what in_buf holds from at on of the last kept block's bytes.
void keep_data(holdback *h, const holdback_io &io, const uint8_t *at)
{
	const uint8_t *end = io.strm->next_in + io.strm->avail_in;
	const auto n = static_cast<size_t>(std::min<uint64_t>(h->kept_left, end - at));
	if (n == 0)
		return;
	std::vector<uint8_t> &data = h->kept.back().data;
	data.insert(data.end(), at, at + n);
	h->kept_left -= n;
}

// After kept.front() has ended well: the held windows before the next kept block go.
void release_held(holdback *h)
{
	size_t done = h->held.size();
	if (!h->kept.empty()) {
		const uint64_t next = h->kept.front().facts.uncompressed_offset;
		done = next > h->held_pos
			       ? std::min<uint64_t>(done, (next - h->held_pos) / IO_BUFFER_SIZE)
			       : 0;
	}
	h->held_done = done;
}

// The threads stopped at damage in kept.front() (or at its end): what goes out of it is
// what the single-threaded decoder gives. This thread decodes the kept bytes, cut where
// that decoder's reads and output buffer cut them, into out_buf and done windows.
void decode_kept(holdback *h, const holdback_io &io)
{
	lzma_stream &strm = *io.strm;
	holdback_block &b = h->kept.front();
	const uint64_t start = b.facts.uncompressed_offset;
	const uint64_t window = start - start % IO_BUFFER_SIZE;
	const uint64_t out_pos = strm.total_out - (IO_BUFFER_SIZE - strm.avail_out);

	// The threads' bytes before start are right: they stay in out_buf, or come back
	// there from the window held for start.
	if (h->held.size() > h->held_done) {
		memcpy(io.out_buf->u8, h->held[h->held_done].u8, start - window);
		h->held.resize(h->held_done);
	} else if (out_pos < window) {
		h->held.push_back(*io.out_buf);
		h->held_done = h->held.size();
	}
	strm.next_out = io.out_buf->u8 + (start - window);
	strm.avail_out = IO_BUFFER_SIZE - static_cast<size_t>(start - window);
	strm.total_out = start;

	container_block header;
	lzma_ret ret = container_probe_block(b.facts.header.data(), b.facts.header_size,
					     b.facts.check, &header);
	if (ret != LZMA_OK)
		return;
	message(V_DEBUG,
		_("%s: A held block is damaged; decoding it in this thread, as one thread does."),
		io.pair->src_name);
	// The threads stopped for good: what they hold goes before this thread's decoder
	// takes its memory.
	lzma_end(&strm);
	ret = lzma_block_decoder(&h->own.strm, &header.block);
	lzma_stream &own = h->own.strm;
	const bool last_kept = &b == &h->kept.back();
	size_t used = 0;
	bool at_end = false; // the call without input at the end of the input is made
	while ((ret == LZMA_OK || ret == LZMA_UNSUPPORTED_CHECK) && !at_end) {
		const uint64_t pos = b.data_pos + used;
		size_t avail = b.data.size() - used;
		if (avail != 0) {
			// Up to the end of the read that the byte came in.
			avail = static_cast<size_t>(
				std::min<uint64_t>(avail, IO_BUFFER_SIZE - pos % IO_BUFFER_SIZE));
		} else if (!last_kept || h->kept_left == 0) {
			break;
		} else if (!io.pair->src_eof) {
			// More of the block than the threads had needed to stop.
			strm.next_in = io.in_buf->u8;
			strm.avail_in = io.refill(io.ctx);
			if (strm.avail_in == SIZE_MAX) {
				h->read_failed = true;
				break;
			}
			keep_data(h, io, strm.next_in);
			continue;
		}
		at_end = avail == 0;
		own.next_in = b.data.data() + used;
		own.avail_in = avail;
		own.next_out = strm.next_out;
		own.avail_out = strm.avail_out;
		// From the last read on, the coder asks for LZMA_FINISH.
		ret = lzma_code(&own, pos >= *io.final_chunk ? LZMA_FINISH : LZMA_RUN);
		used = static_cast<size_t>(own.next_in - b.data.data());
		strm.total_out += strm.avail_out - own.avail_out;
		strm.next_out = own.next_out;
		strm.avail_out = own.avail_out;
		if (strm.avail_out == 0) {
			h->held.push_back(*io.out_buf);
			h->held_done = h->held.size();
			strm.next_out = io.out_buf->u8;
			strm.avail_out = IO_BUFFER_SIZE;
		}
	}
	h->kept.clear();
	h->kept_left = 0;
	h->own = owned_stream(); // used once a file
}

} // namespace

void holdback_start(holdback *h, uint64_t threading)
{
	follow_start(&h->follower);
	h->threading = threading;
}

void holdback_input(holdback *h, const holdback_io &io)
{
	const uint8_t *at = io.strm->next_in;
	const uint8_t *end = at + io.strm->avail_in;
	keep_data(h, io, at);
	while (at < end) {
		const follow_block *stop = nullptr;
		at += follow_scan(&h->follower, at, static_cast<size_t>(end - at), &stop);
		if (stop == nullptr)
			break;
		// A block too large for the memory for threads is one that liblzma decodes
		// in this thread, exactly.
		if (stop->rest_size + stop->uncompressed_size > h->threading)
			continue;
		h->kept.push_back(
			{*stop, *io.chunk_pos + static_cast<uint64_t>(at - io.in_buf->u8), {}});
		h->kept_left = stop->rest_size;
		keep_data(h, io, at);
		if (*io.untold != nullptr) {
			message(V_DEBUG,
				_("%s: A block has a BCJ filter, which threads do not decode "
				  "exactly "
				  "after damage; holding back its output until it has ended well."),
				*io.untold);
			*io.untold = nullptr;
		}
	}
}

lzma_ret holdback_code(holdback *h, const holdback_io &io, lzma_action action)
{
	lzma_stream &strm = *io.strm;
	const lzma_ret ret = lzma_code(&strm, action);
	// A block whose output is whole has ended well as far as its output goes: after its
	// data, with the filter's last bytes, nothing more of it comes out, whatever follows.
	while (!h->kept.empty() &&
	       (ret == LZMA_STREAM_END ||
		strm.total_out >= h->kept.front().facts.uncompressed_offset +
					  h->kept.front().facts.uncompressed_size)) {
		h->kept.erase(h->kept.begin());
		release_held(h);
	}
	if (h->kept.empty())
		return ret;

	// The threads give as many bytes before damage as one thread does, only not the same
	// ones: stopped at the block's start, they failed before it (in what comes between
	// blocks, or at its header for the memory limit) or at its first byte, where one
	// thread writes nothing of it either.
	const uint64_t start = h->kept.front().facts.uncompressed_offset;
	const bool stop = ret != LZMA_OK && ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;
	if (stop && strm.total_out > start) {
		decode_kept(h, io);
	} else if (strm.avail_out == 0 && strm.total_out > start) {
		if (h->held.empty())
			h->held_pos = strm.total_out - IO_BUFFER_SIZE;
		h->held.push_back(*io.out_buf);
		strm.next_out = io.out_buf->u8;
		strm.avail_out = IO_BUFFER_SIZE;
	}
	return ret;
}

bool holdback_write(holdback *h, const holdback_io &io, bool *written)
{
	if (h->held_done > 0) {
		for (size_t i = 0; i < h->held_done && opt_mode != MODE_TEST; ++i) {
			if (io_write(io.pair, &h->held[i], IO_BUFFER_SIZE))
				return true;
			*written = true;
		}
		h->held.erase(h->held.begin(),
			      h->held.begin() + static_cast<ptrdiff_t>(h->held_done));
		h->held_pos += h->held_done * IO_BUFFER_SIZE;
		h->held_done = 0;
	}
	return h->read_failed;
}
