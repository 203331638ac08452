/*
 * Builds compressed test inputs in memory with liblzma, and locates their blocks or decodes them
 * again. Most builders set up an encoder and let code_all drive it to the end, while others join
 * blocks, index, stream header and footer themselves, so that the declared values can differ from
 * the content. The functions that patch a finished stream or block header also recompute its
 * CRC32, so that a reader gets as far as the changed field. No state is shared between calls, and
 * liblzma failures are thrown as std::runtime_error.
 */
#include "fixture.h"

#include <random>
#include <stdexcept>

namespace fixture
{
namespace
{

// Runs an initialised encoder or decoder over data and returns everything it wrote.
std::string code_all(lzma_stream &strm, std::string_view data)
{
	std::string out;
	uint8_t buf[65536];
	strm.next_in = reinterpret_cast<const uint8_t *>(data.data());
	strm.avail_in = data.size();
	for (;;) {
		strm.next_out = buf;
		strm.avail_out = sizeof buf;
		// All the input is present from the start, so LZMA_FINISH is right from the first call and
		// the loop mainly drains output. Input that ends too early leads to LZMA_BUF_ERROR, and so
		// to the exception.
		const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
		// The output is taken before ret is examined, because the call that returns
		// LZMA_STREAM_END may also have written bytes.
		out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
		if (ret == LZMA_STREAM_END)
			break;
		if (ret != LZMA_OK) {
			lzma_end(&strm);
			throw std::runtime_error("fixture: coding failed");
		}
	}
	lzma_end(&strm);
	return out;
}

// A failed initialisation leaves nothing allocated in the stream, so no lzma_end is needed before
// the throw.
void check_init(lzma_ret ret)
{
	if (ret != LZMA_OK)
		throw std::runtime_error("fixture: encoder initialisation failed");
}

// Overwrites four existing bytes, lowest first: 0x01020304 becomes 04 03 02 01. The caller ensures
// that pos + 3 lies within s.
void put_le32(std::string &s, size_t pos, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		s[pos + i] = static_cast<char>(v >> (8 * i));
}

} // namespace

std::string kiv(std::string_view data, lzma_check check, uint32_t preset)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_easy_encoder(&strm, preset, check));
	return code_all(strm, data);
}

std::string kiv_blocks(const std::vector<std::string> &parts, lzma_check check, uint32_t preset)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_easy_encoder(&strm, preset, check));
	std::string out;
	uint8_t buf[65536];
	auto run = [&](std::string_view in, lzma_action action) {
		strm.next_in = reinterpret_cast<const uint8_t *>(in.data());
		strm.avail_in = in.size();
		for (;;) {
			strm.next_out = buf;
			strm.avail_out = sizeof buf;
			const lzma_ret ret = lzma_code(&strm, action);
			out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
			if (ret == LZMA_STREAM_END)
				return;
			if (ret != LZMA_OK) {
				lzma_end(&strm);
				throw std::runtime_error("fixture: coding failed");
			}
			// LZMA_RUN does not return LZMA_STREAM_END, so used-up input ends it; flushing and
			// finishing go on until the encoder says they are complete.
			if (action == LZMA_RUN && strm.avail_in == 0)
				return;
		}
	};
	for (const auto &part : parts) {
		run(part, LZMA_RUN);
		// A full flush closes the current block, so the next part starts a new one. An empty part
		// adds no block: "ab", "", "c" gives two.
		run("", LZMA_FULL_FLUSH);
	}
	run("", LZMA_FINISH);
	lzma_end(&strm);
	return out;
}

std::string kiv_buffer(std::string_view data, lzma_check check, uint32_t preset)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, preset))
		throw std::runtime_error("fixture: preset");
	lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	// The buffer has the worst-case size, and is cut to the bytes written afterwards. This
	// one-call encoder knows both sizes of the block before writing its header and stores them
	// there, which the streaming encoder of kiv() does not.
	std::string out(lzma_stream_buffer_bound(data.size()), '\0');
	size_t pos = 0;
	if (lzma_stream_buffer_encode(filters, check, nullptr,
				      reinterpret_cast<const uint8_t *>(data.data()), data.size(),
				      reinterpret_cast<uint8_t *>(out.data()), &pos,
				      out.size()) != LZMA_OK)
		throw std::runtime_error("fixture: encoding failed");
	out.resize(pos);
	return out;
}

// The filters array must end with an entry whose id is LZMA_VLI_UNKNOWN.
std::string kiv_filters(std::string_view data, const lzma_filter *filters, lzma_check check)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_stream_encoder(&strm, filters, check));
	return code_all(strm, data);
}

std::string kiv_mt(std::string_view data, uint64_t block_size, uint32_t threads, lzma_check check,
		   uint32_t preset, const lzma_filter *filters)
{
	lzma_mt mt{};
	mt.threads = threads;
	// Input is split at this size: 10 bytes with a block size of 4 make blocks of 4, 4 and 2. With
	// 0, liblzma chooses the size.
	mt.block_size = block_size;
	mt.preset = preset;
	// A chain given here takes precedence over the preset; null leaves the preset in force.
	mt.filters = filters;
	mt.check = check;
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_stream_encoder_mt(&strm, &mt));
	return code_all(strm, data);
}

std::string kiv_assembled(std::string_view blocks, const std::vector<index_record> &records,
			  lzma_check check)
{
	lzma_index *idx = lzma_index_init(nullptr);
	if (idx == nullptr)
		throw std::runtime_error("fixture: index");
	// The records are not compared with blocks, so the index can describe something other than
	// what the stream holds.
	for (const auto &r : records)
		if (lzma_index_append(idx, nullptr, r.unpadded_size, r.uncompressed_size) !=
		    LZMA_OK) {
			lzma_index_end(idx, nullptr);
			throw std::runtime_error("fixture: index record");
		}

	std::string index(lzma_index_size(idx), '\0');
	size_t pos = 0;
	const lzma_ret ret = lzma_index_buffer_encode(
		idx, reinterpret_cast<uint8_t *>(index.data()), &pos, index.size());
	// The index is released before ret is tested, so the error path frees it too.
	lzma_index_end(idx, nullptr);
	if (ret != LZMA_OK)
		throw std::runtime_error("fixture: index encoding");

	lzma_stream_flags flags{};
	flags.version = 0;
	flags.check = check;
	// The footer stores the size of the index, which is how a reader going backwards finds where
	// it starts.
	flags.backward_size = index.size();
	uint8_t header[LZMA_STREAM_HEADER_SIZE];
	uint8_t footer[LZMA_STREAM_HEADER_SIZE];
	if (lzma_stream_header_encode(&flags, header) != LZMA_OK ||
	    lzma_stream_footer_encode(&flags, footer) != LZMA_OK)
		throw std::runtime_error("fixture: stream flags");

	std::string out(reinterpret_cast<char *>(header), sizeof header);
	out += blocks;
	out += index;
	out.append(reinterpret_cast<char *>(footer), sizeof footer);
	return out;
}

std::string block_declaring(std::string_view data, lzma_vli uncompressed_size, lzma_check check,
			    lzma_vli *unpadded_size)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 1))
		throw std::runtime_error("fixture: preset");
	lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	lzma_block block{};
	block.version = 0;
	block.check = check;
	block.filters = filters;
	// data is already compressed and its true length is declared, whereas the uncompressed size is
	// whatever the caller claims.
	block.compressed_size = data.size();
	block.uncompressed_size = uncompressed_size;
	uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
	// The size call comes first because it fills in block.header_size, which the encoding and the
	// unpadded size below depend on.
	if (lzma_block_header_size(&block) != LZMA_OK ||
	    lzma_block_header_encode(&block, header) != LZMA_OK)
		throw std::runtime_error("fixture: block header");
	*unpadded_size = lzma_block_unpadded_size(&block);

	std::string out(reinterpret_cast<char *>(header), block.header_size);
	out += data;
	// Zeros pad the data to a multiple of four and fill the check field, which is not computed.
	// Five bytes with CRC32 get 3 + 4 = 7 zeros.
	out.append((4 - data.size() % 4) % 4 + lzma_check_size(check), '\0');
	return out;
}

std::string kiv_chains(const std::vector<chain_part> &parts, lzma_check check)
{
	std::string blocks;
	std::vector<index_record> records;
	for (const chain_part &part : parts) {
		lzma_block block{};
		block.version = 0;
		block.check = check;
		block.filters = const_cast<lzma_filter *>(part.filters);
		std::string out(lzma_block_buffer_bound(part.data.size()), '\0');
		size_t pos = 0;
		if (lzma_block_buffer_encode(
			    &block, nullptr, reinterpret_cast<const uint8_t *>(part.data.data()),
			    part.data.size(), reinterpret_cast<uint8_t *>(out.data()), &pos,
			    out.size()) != LZMA_OK)
			throw std::runtime_error("fixture: block encoding");
		blocks.append(out, 0, pos);
		// The encoder has stored the header size and both data sizes in block, so the record can
		// be derived only after encoding.
		records.push_back({lzma_block_unpadded_size(&block), block.uncompressed_size});
	}
	return kiv_assembled(blocks, records, check);
}

std::string kiv_streams(const std::vector<std::string> &parts, size_t padding_after,
			lzma_check check)
{
	std::string out;
	for (const auto &part : parts) {
		out += kiv(part, check);
		// The last stream is padded too. The format allows padding only in multiples of four
		// bytes; other values make an invalid file.
		out.append(padding_after, '\0');
	}
	return out;
}

std::string with_check_id(std::string s, unsigned id)
{
	// Stream header: magic (6), flags (2), CRC32 of the flags (4).
	// Stream footer: CRC32 (4), backward size (4), flags (2), magic "YZ" (2).
	if (s.size() < 24)
		throw std::runtime_error("fixture: not a stream");
	// The flags are covered by their own CRC32, so it is redone here and in the footer; otherwise
	// a decoder would report corruption instead of looking at the id. The blocks keep their check
	// bytes.
	s[7] = static_cast<char>(id);
	put_le32(s, 8, lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + 6, 2, 0));
	// The footer is taken to be the last 12 bytes, so s must be a single stream without padding.
	const size_t foot = s.size() - 12;
	s[foot + 9] = static_cast<char>(id);
	put_le32(s, foot, lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + foot + 4, 6, 0));
	return s;
}

std::string with_lzma2_dict_byte(std::string s, size_t h, uint8_t dict_byte)
{
	// Reads go through at(), so a header that runs past the end of s throws std::out_of_range.
	const auto byte = [&](size_t i) { return static_cast<uint8_t>(s.at(i)); };
	// h is the offset of the block header, whose first byte encodes its length: 2 means (2 + 1) *
	// 4 = 12 bytes, CRC32 included.
	const size_t header_size = (byte(h) + 1u) * 4;
	const uint8_t flags = byte(h + 1);
	// The low two bits hold the number of filters minus one.
	if ((flags & 0x03) != 0)
		throw std::runtime_error("fixture: not a one-filter block header");
	size_t pos = h + 2;
	// Each size present is a variable-length integer in which a set high bit means that another
	// byte follows, so 0x80 0x01 is skipped as two bytes.
	for (const uint8_t size_flag : {0x40, 0x80}) // compressed, uncompressed size
		if ((flags & size_flag) != 0)
			while ((byte(pos++) & 0x80) != 0) {
			}
	if (byte(pos) != 0x21 || byte(pos + 1) != 1)
		throw std::runtime_error("fixture: not an LZMA2 block header");
	s[pos + 2] = static_cast<char>(dict_byte);
	// The CRC32 fills the last four bytes and covers all before them, 8 bytes of a 12-byte header.
	put_le32(s, h + header_size - 4,
		 lzma_crc32(reinterpret_cast<const uint8_t *>(s.data()) + h, header_size - 4, 0));
	return s;
}

std::string lzma_alone(std::string_view data, uint32_t dict_size, bool size_known)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 6))
		throw std::runtime_error("fixture: preset");
	opt.dict_size = dict_size;
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_alone_encoder(&strm, &opt));
	std::string out = code_all(strm, data);
	// The encoder writes the size as unknown and ends the data with an end marker. Patching the
	// field leaves that marker in place, so the result has both.
	if (size_known) {
		const uint64_t size = data.size();
		for (int i = 0; i < 8; ++i)
			out[5 + i] = static_cast<char>(size >> (8 * i));
	}
	return out;
}

std::string lzma_header(uint8_t props, uint32_t dict_size, uint64_t uncompressed_size)
{
	// No value is checked, so headers that a decoder must refuse can be made as well.
	std::string h(13, '\0');
	h[0] = static_cast<char>(props);
	put_le32(h, 1, dict_size);
	for (int i = 0; i < 8; ++i)
		h[5 + i] = static_cast<char>(uncompressed_size >> (8 * i));
	return h;
}

std::string raw_lzma2(std::string_view data, uint32_t preset, uint32_t dict_size)
{
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, preset))
		throw std::runtime_error("fixture: preset");
	// Zero keeps the dictionary size of the preset. Raw output does not record the size, so a
	// decoder has to be told it.
	if (dict_size != 0)
		opt.dict_size = dict_size;
	lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	lzma_stream strm = LZMA_STREAM_INIT;
	check_init(lzma_raw_encoder(&strm, filters));
	return code_all(strm, data);
}

std::vector<block_span> blocks_of(std::string_view kiv)
{
	const auto *bytes = reinterpret_cast<const uint8_t *>(kiv.data());
	std::vector<std::vector<block_span>> streams; // last stream first
	size_t end = kiv.size();
	// Streams are found from the end backwards, since the footer leads to the index and the index
	// gives the total size of the blocks.
	while (end > 0) {
		// A footer ends in its magic bytes, not zeros, so four zeros here can only be padding.
		if (end >= 4 && kiv.substr(end - 4, 4) == std::string_view("\0\0\0\0", 4)) {
			end -= 4; // stream padding
			continue;
		}
		lzma_stream_flags footer;
		if (end < 24 || lzma_stream_footer_decode(&footer, bytes + end - 12) != LZMA_OK)
			throw std::runtime_error("fixture: no stream footer");
		const size_t index_at = end - 12 - footer.backward_size;
		lzma_index *idx = nullptr;
		uint64_t memlimit = UINT64_MAX;
		size_t pos = index_at;
		if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, bytes, &pos, end - 12) !=
		    LZMA_OK)
			throw std::runtime_error("fixture: index");
		// Steps back over the blocks and the 12-byte stream header. For a 72-byte stream with 40
		// bytes of blocks and an 8-byte index, index_at is 52 and stream_at is 0.
		const size_t stream_at = index_at - lzma_index_total_size(idx) - 12;
		std::vector<block_span> blocks;
		lzma_index_iter iter;
		lzma_index_iter_init(&iter, idx);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
			// The offset counts from the start of the stream with its header, so the first block
			// of a file lies at 12.
			const size_t at = stream_at + iter.block.compressed_stream_offset;
			blocks.push_back({at, static_cast<size_t>(iter.block.total_size),
					  lzma_block_header_size_decode(bytes[at]),
					  iter.block.uncompressed_stream_offset,
					  iter.block.uncompressed_size});
		}
		lzma_index_end(idx, nullptr);
		streams.push_back(blocks);
		end = stream_at;
	}

	std::vector<block_span> all;
	uint64_t uncompressed = 0;
	// Reverse iteration restores file order. Offsets within a stream start at 0, so the sizes of
	// earlier streams are added: after a stream of 100 bytes, the next one's first block gets 100.
	for (auto s = streams.rbegin(); s != streams.rend(); ++s) {
		uint64_t stream_size = 0;
		for (block_span b : *s) {
			b.uncompressed_offset += uncompressed;
			stream_size += b.uncompressed_size;
			all.push_back(b);
		}
		// Added only after the whole stream, as its blocks' offsets already count the blocks
		// before them.
		uncompressed += stream_size;
	}
	return all;
}

std::string decode(std::string_view data)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	// The automatic decoder accepts both container formats, and with LZMA_CONCATENATED it reads
	// all streams of a file, not just the first.
	if (lzma_auto_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
		throw std::runtime_error("fixture: decoder initialisation failed");
	return code_all(strm, data);
}

std::string truncated(std::string_view s, size_t n)
{
	// An n beyond the end gives the whole of s.
	return std::string(s.substr(0, n));
}

std::string text_data(size_t size, unsigned seed)
{
	static constexpr std::string_view words[] = {"alpha ",   "beta ", "gamma ", "delta\n",
						     "epsilon ", "zeta ", "eta ",   "theta\n"};
	// The standard fixes this engine's sequence, so a seed gives the same text on every platform.
	std::mt19937 rng(seed);
	std::string s;
	while (s.size() < size)
		s += words[rng() % 8];
	// The last word may overshoot and is cut to the exact size.
	s.resize(size);
	return s;
}

std::string random_data(size_t size, unsigned seed)
{
	std::mt19937_64 rng(seed);
	std::string s(size, '\0');
	// One draw per byte, of which the low eight bits are kept; such data hardly compresses.
	for (auto &c : s)
		c = static_cast<char>(rng());
	return s;
}

} // namespace fixture
