// Fuzz driver for the number parser: the first byte of the input picks the range of one
// of the options that take numbers, the rest (up to a null byte) is the value text. A
// value the parser accepts must lie in that range, agree with the digits and multiplier
// it was written with, print back to the same number, and format in every unit.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver.h"
#include "util.h"

namespace
{

struct number_range {
	const char *name;
	uint64_t min;
	uint64_t max;
};

// The ranges kiv parses numbers in.
constexpr std::array<number_range, 8> ranges = {{
	{"memlimit", 0, UINT64_MAX},
	{"memlimit%", 1, 100},
	{"threads", 0, UINT32_MAX},
	{"dict", 4096, UINT64_C(1536) << 20},
	{"lc", 0, 4},
	{"nice", 2, 273},
	{"dist", 1, 256},
	{"start", 0, UINT32_MAX},
}};

// What the text says, worked out another way: blanks, decimal digits, then nothing or
// K, M or G (any case) followed by nothing, "i", "iB" or "B". False if it says no
// number or one that does not fit 64 bits.
bool expected_value(std::string_view text, uint64_t *value)
{
	const size_t start = text.find_first_not_of(" \t");
	if (start == std::string_view::npos)
		return false;
	text.remove_prefix(start);
	const size_t digits = text.find_first_not_of("0123456789");
	const std::string number(text.substr(0, digits));
	if (number.empty())
		return false;
	errno = 0;
	unsigned long long n = strtoull(number.c_str(), nullptr, 10);
	if (errno == ERANGE)
		return false;

	if (digits != std::string_view::npos) {
		const std::string_view suffix = text.substr(digits);
		unsigned shift = 0;
		switch (suffix[0]) {
		case 'k':
		case 'K':
			shift = 10;
			break;
		case 'm':
		case 'M':
			shift = 20;
			break;
		case 'g':
		case 'G':
			shift = 30;
			break;
		default:
			return false;
		}
		const std::string_view rest = suffix.substr(1);
		if (!rest.empty() && rest != "i" && rest != "iB" && rest != "B")
			return false;
		if (n > (UINT64_MAX >> shift))
			return false;
		n <<= shift;
	}
	*value = n;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string in = driver_start(argc, argv);
	if (in.empty())
		return 0;
	const number_range &r = ranges[static_cast<unsigned char>(in[0]) % ranges.size()];
	const std::string text(in.c_str() + 1);

	const uint64_t v = str_to_uint64(r.name, text.c_str(), r.min, r.max);

	const std::string what = std::string(r.name) + " " + text;
	if (v < r.min || v > r.max)
		driver_fail("value out of its range", what);

	const size_t start = text.find_first_not_of(" \t");
	if (start != std::string::npos && text.compare(start, std::string::npos, "max") == 0) {
		if (v != r.max)
			driver_fail("max is not the maximum", what);
	} else {
		uint64_t want = 0;
		if (!expected_value(text, &want) || want != v)
			driver_fail("value differs from its digits and multiplier", what);
	}

	if (str_to_uint64(r.name, uint64_to_str(v, 0), r.min, r.max) != v)
		driver_fail("printed value parses to another", what);

	const uint64_t mib = round_up_to_mib(v);
	const unsigned __int128 bytes = static_cast<unsigned __int128>(mib) << 20;
	if (bytes < v || (mib > 0 && bytes - (UINT64_C(1) << 20) >= v))
		driver_fail("not rounded up to the next MiB", what);

	for (int lo = NICESTR_B; lo <= NICESTR_TIB; ++lo)
		for (int hi = lo; hi <= NICESTR_TIB; ++hi)
			for (const bool bytes_too : {false, true}) {
				const char *s = uint64_to_nicestr(v, static_cast<nicestr_unit>(lo),
								  static_cast<nicestr_unit>(hi),
								  bytes_too, 1);
				if (strlen(s) >= 128)
					driver_fail("size text too long", what);
			}
	return driver_status();
}
