// Fuzz driver for the recognition of .kiv and .lzma input: the input is the first read of
// a file (at most one buffer of it). The coder's tests must agree with the formats as
// written out another way: .kiv is its six magic bytes; .lzma a 13-byte header whose
// properties liblzma decodes, whose dictionary size is 2^n or 2^n + 2^(n-1) bytes (n at
// least 0, so 1, 2 and 3 count) or UINT32_MAX, and whose size is unknown or at most
// 2^38 bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <string>

#include "coder.h"
#include "driver.h"
#include "file_io.h"

namespace
{

bool plausible_dict_size(uint32_t d)
{
	if (d == UINT32_MAX)
		return true;
	for (unsigned n = 0; n < 32; ++n) {
		const uint64_t p = UINT64_C(1) << n;
		if (d == p || (n > 0 && d == p + p / 2))
			return true;
	}
	return false;
}

bool expect_lzma(const uint8_t *buf, size_t size)
{
	if (size < 13)
		return false;
	lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
	if (lzma_properties_decode(&filter, nullptr, buf, 5) != LZMA_OK)
		return false;
	free(filter.options);

	const uint32_t dict =
		buf[1] | buf[2] << 8 | buf[3] << 16 | static_cast<uint32_t>(buf[4]) << 24;
	uint64_t usize = 0;
	for (int i = 12; i >= 5; --i)
		usize = usize << 8 | buf[i];
	return plausible_dict_size(dict) && (usize == UINT64_MAX || usize <= UINT64_C(1) << 38);
}

std::string hex(const uint8_t *buf, size_t size)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < size && i < 13; ++i) {
		snprintf(b, sizeof b, "%02x ", buf[i]);
		s += b;
	}
	return s;
}

} // namespace

int driver_init(int, char **argv)
{
	driver_kiv_init(argv);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	if (size > IO_BUFFER_SIZE)
		size = IO_BUFFER_SIZE;

	const bool kiv = coder_is_format_kiv(data, size);
	const bool kiv_expected = size >= 6 && memcmp(data,
						      "\xFD"
						      "7zXZ\0",
						      6) == 0;
	if (kiv != kiv_expected)
		driver_fail(".kiv recognition differs from the magic bytes", hex(data, size));

	const bool lzma = coder_is_format_lzma(data, size);
	if (lzma != expect_lzma(data, size))
		driver_fail(".lzma recognition differs from the header's rules", hex(data, size));

	return kiv || lzma ? 0 : 1;
}
