#include "crc_fixup.h"

#include <cstring>
#include <lzma.h>

namespace
{

constexpr size_t stream_header_size = LZMA_STREAM_HEADER_SIZE;

uint32_t get_le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Stores the CRC32 of data[begin, end) at data[at], or at data[end] behind them.
void put_crc(uint8_t *data, size_t begin, size_t end, size_t at)
{
	const uint32_t crc = lzma_crc32(data + begin, end - begin, 0);
	for (int i = 0; i < 4; ++i)
		data[at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

void put_crc(uint8_t *data, size_t begin, size_t end)
{
	put_crc(data, begin, end, end);
}

// A variable-length integer at data[*pos] before end. False if there is none.
bool read_vli(const uint8_t *data, size_t end, size_t *pos, uint64_t *value)
{
	*value = 0;
	for (int i = 0; i < 9 && *pos < end; ++i) {
		const uint8_t b = data[(*pos)++];
		*value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
		if ((b & 0x80) == 0)
			return true;
	}
	return false;
}

// The header of a stream starting at begin, and its first block header.
void fix_stream_start(uint8_t *data, size_t begin, size_t end)
{
	put_crc(data, begin + 6, begin + 8);
	const size_t block = begin + stream_header_size;
	if (block < end && data[block] != 0) {
		const size_t header_size = (data[block] + 1u) * 4;
		if (header_size <= end - block)
			put_crc(data, block, block + header_size - 4);
	}
}

} // namespace

void kiv_fix_crcs(uint8_t *data, size_t size)
{
	// A stream whose end is too damaged to find is still decoded from its start.
	static constexpr uint8_t header_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
	if (size >= stream_header_size && memcmp(data, header_magic, sizeof header_magic) == 0)
		fix_stream_start(data, 0, size);

	size_t pos = size;
	while (pos >= 2 * stream_header_size) {
		while (pos >= 4 && get_le32(data + pos - 4) == 0)
			pos -= 4; // stream padding
		if (pos < 2 * stream_header_size)
			return;

		// Not a footer, or not one that a small mutation left recognisable.
		const size_t footer = pos - stream_header_size;
		if (data[footer + 10] != 'Y' || data[footer + 11] != 'Z')
			return;
		put_crc(data, footer + 4, footer + 10, footer);
		const uint64_t index_size =
			(static_cast<uint64_t>(get_le32(data + footer + 4)) + 1) * 4;
		if (index_size > footer - stream_header_size)
			return;
		const size_t index = footer - index_size;
		put_crc(data, index, footer - 4);

		// Indicator, record count, then each record's unpadded and uncompressed size.
		size_t p = index + 1;
		uint64_t count = 0;
		if (data[index] != 0 || !read_vli(data, footer - 4, &p, &count))
			return;
		uint64_t blocks_size = 0;
		uint64_t unpadded[64];
		for (uint64_t i = 0; i < count; ++i) {
			uint64_t u = 0;
			uint64_t uncompressed = 0;
			if (!read_vli(data, footer - 4, &p, &u) ||
			    !read_vli(data, footer - 4, &p, &uncompressed))
				return;
			if (i < 64)
				unpadded[i] = u;
			blocks_size += (u + 3) & ~UINT64_C(3);
			if (blocks_size > index)
				return;
		}
		if (index - blocks_size < stream_header_size)
			return;
		const size_t begin = index - blocks_size - stream_header_size;
		fix_stream_start(data, begin, index);

		// The block headers after the first.
		size_t block = begin + stream_header_size;
		for (uint64_t i = 0; i + 1 < count && i < 63; ++i) {
			block += (unpadded[i] + 3) & ~UINT64_C(3);
			if (block >= index || data[block] == 0)
				break;
			const size_t header_size = (data[block] + 1u) * 4;
			if (header_size > index - block)
				break;
			put_crc(data, block, block + header_size - 4);
		}
		pos = begin;
	}
}
