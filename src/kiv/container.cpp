/*
 * Decodes a block header into a container_block and tells from raw bytes whether a stream or block
 * header begins there. container_probe_block leaves the parsing to liblzma, then derives sizes,
 * decoder memory and traits of the filter chain from the decoded block. container_is_block_header
 * tests the fields itself first and ends in the same probe, so what it accepts is what the probe
 * can decode. Nothing is kept between calls.
 */
#include "container.h"

#include <cstring>
#include <string_view>

#include "i18n.h"
#include "message.h"

namespace
{

// Indexed by check ID.
constexpr std::array<std::string_view, LZMA_CHECK_ID_MAX + 1> check_names = {
	N_("None"),       N_("CRC32"),      N_("Unknown-2"),  N_("Unknown-3"),
	N_("CRC64"),      N_("Unknown-5"),  N_("Unknown-6"),  N_("Unknown-7"),
	N_("Unknown-8"),  N_("Unknown-9"),  N_("SHA-256"),    N_("Unknown-11"),
	N_("Unknown-12"), N_("Unknown-13"), N_("Unknown-14"), N_("Unknown-15"),
};

bool threads_exact(const lzma_filter *filters)
{
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		if (filters[i].id != LZMA_FILTER_LZMA2 && filters[i].id != LZMA_FILTER_DELTA)
			return false;
	return true;
}

// The chain must hold at least one filter: the loop looks at the entry after the first without
// testing the first.
bool lzma2_last(const lzma_filter *filters)
{
	size_t last = 0;
	while (filters[last + 1].id != LZMA_VLI_UNKNOWN)
		++last;
	return filters[last].id == LZMA_FILTER_LZMA2;
}

// Whether a variable-length integer of p ends below limit; *i goes behind it.
bool is_vli(const uint8_t *p, size_t limit, size_t *i, lzma_vli *value)
{
	return lzma_vli_decode(value, nullptr, p, i, limit) == LZMA_OK;
}

} // namespace

lzma_ret container_probe_block(const uint8_t *buf, size_t size, lzma_check check,
			       container_block *b)
{
	// The early returns below leave these values standing, so a failed probe shows unknown sizes
	// and not those of the previous block.
	b->filters.clear();
	b->block = lzma_block{};
	b->unpadded_size = LZMA_VLI_UNKNOWN;
	b->total_size = LZMA_VLI_UNKNOWN;
	b->memusage = UINT64_MAX;
	b->threads_exact = false;
	b->lzma2_last = false;

	// A first byte of 0 begins an index, never a block.
	if (buf[0] == 0)
		return LZMA_DATA_ERROR;

	lzma_block &block = b->block;
	block.version = 0;
	block.check = check;
	block.filters = b->filters.data();
	// The byte counts units of four bytes, less one: 0x02 gives 12. The whole header must be at
	// hand before liblzma decodes it.
	block.header_size = lzma_block_header_size_decode(buf[0]);
	if (block.header_size > size)
		return LZMA_DATA_ERROR;

	const lzma_ret ret = lzma_block_header_decode(&block, nullptr, buf);
	switch (ret) {
	case LZMA_OK:
		break;
	case LZMA_OPTIONS_ERROR:
	case LZMA_DATA_ERROR:
		return ret;
	case LZMA_MEM_ERROR:
		message_fatal("%s", message_strm(LZMA_MEM_ERROR));
	default:
		message_bug();
	}

	// 0 for a size too large to be one.
	if (block.compressed_size != LZMA_VLI_UNKNOWN && lzma_block_unpadded_size(&block) != 0) {
		b->unpadded_size = lzma_block_unpadded_size(&block);
		b->total_size = lzma_block_total_size(&block);
	}
	b->memusage = lzma_raw_decoder_memusage(block.filters);
	b->threads_exact = threads_exact(block.filters);
	b->lzma2_last = lzma2_last(block.filters);
	return LZMA_OK;
}

// The names are literals, so each view ends in a terminator.
const char *container_check_name(uint32_t id, bool translate)
{
	const char *name = check_names[id & LZMA_CHECK_ID_MAX].data();
	return translate ? _(name) : name;
}

bool container_is_stream_header(const uint8_t *p, size_t n, lzma_stream_flags *flags)
{
	return n >= LZMA_STREAM_HEADER_SIZE &&
	       memcmp(p, container_magic.data(), container_magic.size()) == 0 &&
	       lzma_stream_header_decode(flags, p) == LZMA_OK;
}

// Most bytes fail the cheap tests of its fields before a CRC32 is computed.
bool container_is_block_header(const uint8_t *p, size_t n, lzma_check check)
{
	if (p[0] == 0)
		return false;
	// A nonzero first byte gives at least 8, so once size fits in n, p[1] is there to be read.
	const size_t size = lzma_block_header_size_decode(p[0]);
	if (size > n || (p[1] & 0x3C) != 0)
		return false;

	// The last four bytes are the CRC32, so fields and padding end at limit: 8 for a header of 12
	// bytes.
	const size_t limit = size - 4;
	size_t i = 2;
	lzma_vli v;
	if ((p[1] & 0x40) && !is_vli(p, limit, &i, &v))
		return false;
	if ((p[1] & 0x80) && !is_vli(p, limit, &i, &v))
		return false;
	// The low two bits hold the number of filters less one, so 0x01 makes two passes. A pass reads
	// a filter's ID and the length of its properties, then skips them; i stays at or below limit,
	// so limit - i cannot wrap.
	for (int k = 0; k <= (p[1] & 0x03); ++k) {
		if (!is_vli(p, limit, &i, &v) || !lzma_filter_decoder_is_supported(v) ||
		    !is_vli(p, limit, &i, &v) || v > limit - i)
			return false;
		i += v;
	}
	for (; i < limit; ++i)
		if (p[i] != 0)
			return false;
	uint32_t crc = 0;
	// The CRC32 is stored lowest byte first, so the loop starts at the highest.
	for (int k = 3; k >= 0; --k)
		crc = (crc << 8) | p[limit + static_cast<size_t>(k)];
	if (crc != lzma_crc32(p, limit, 0))
		return false;

	container_block b;
	return container_probe_block(p, n, check, &b) == LZMA_OK;
}
