// Fuzz driver for the number parser: the first byte of the input picks the range of one
// of the options that take numbers, the rest (up to a null byte) is the value text. The
// parser must take exactly the texts that say a number of that range, in digits and a
// multiplier or as "max", and give that number; an accepted value must print back to
// itself and format in every unit.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "coder_settings.h"
#include "driver.h"
#include "util.h"

namespace
{

struct number_range {
	const char *name;
	uint64_t min;
	uint64_t max;
};

// The ranges kiv parses numbers in; new ones go at the end, so that the first byte of a
// stored input keeps its meaning.
constexpr std::array<number_range, 9> ranges = {{
	{"memlimit", 0, UINT64_MAX},
	{"memlimit%", 1, 100},
	{"threads", 0, UINT32_MAX},
	{"dict", 4096, UINT64_C(1536) << 20},
	{"lc", 0, 4},
	{"nice", 2, 273},
	{"dist", 1, 256},
	{"start", 0, UINT32_MAX},
	{"block-size", 0, CODER_BLOCK_SIZE_MAX},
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

int driver_init(int, char **argv)
{
	driver_kiv_init(argv);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const number_range &r = ranges[data[0] % ranges.size()];
	// Option values come from a command line, which cannot hold a null byte.
	const auto *text_begin = reinterpret_cast<const char *>(data + 1);
	const std::string text(text_begin, strnlen(text_begin, size - 1));
	const std::string what = std::string(r.name) + " " + text;

	// What the parser must say: "max" after blanks is the maximum.
	uint64_t want = 0;
	bool valid = false;
	const size_t start = text.find_first_not_of(" \t");
	if (start != std::string::npos && text.compare(start, std::string::npos, "max") == 0) {
		want = r.max;
		valid = true;
	} else {
		valid = expected_value(text, &want) && want >= r.min && want <= r.max;
	}

	uint64_t v = 0;
	if (str_to_uint64_try(r.name, text.c_str(), r.min, r.max, &v)) {
		if (valid)
			driver_fail("a valid value is refused", what);
		return 1;
	}
	if (!valid)
		driver_fail("an invalid value is taken", what);
	if (v != want)
		driver_fail("value differs from its digits and multiplier", what);

	uint64_t again = 0;
	if (str_to_uint64_try(r.name, uint64_to_str(v, 0), r.min, r.max, &again) || again != v)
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
	return driver_kiv_status();
}
