/*
 * Helpers for allocation, parsing option values, wording numbers for messages and checking names
 * and terminals. The number texts live in per-thread buffers picked by slot, so a returned pointer
 * holds its text until the same thread formats into that slot again. The grouping probe writes to
 * the slot too, and therefore runs before the value is formatted.
 */
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/ravlib.h"
#include "i18n.h"
#include "main.h"
#include "message.h"

namespace
{

enum thousand_state { UNKNOWN, WORKS, BROKEN };

// Each thread that forms messages has its own number texts.
struct util_state {
	// One buffer for each slot; callers must pass 0 to 3, as the index is not checked.
	char bufs[4][128];
	thousand_state thousand = UNKNOWN;
};
thread_local util_state S;

// Indexed by nicestr_unit, so the order must match that enum.
constexpr const char *nicestr_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// Whether printf honours the grouping flag here; found out once.
void check_thousand_sep(uint32_t slot)
{
	if (S.thousand == UNKNOWN) {
		S.bufs[slot][0] = '\0';
		snprintf(S.bufs[slot], sizeof S.bufs[slot], "%'u", 1U);
		S.thousand = S.bufs[slot][0] == '1' ? WORKS : BROKEN;
	}
}

// Returns true, the failure value of str_to_uint64_try, so that it can be returned directly.
bool range_error(const char *name, uint64_t min, uint64_t max)
{
	message(V_ERROR, _("Value of the option `%s' must be in the range [%lu, %lu]"), name,
		static_cast<unsigned long>(min), static_cast<unsigned long>(max));
	return true;
}

} // namespace

void *xrealloc(void *ptr, size_t size)
{
	const int saved_errno = errno;
	// Cleared so that a failure which sets no errno is reported as ENOMEM; on success the caller's
	// errno is put back.
	errno = 0;
	void *p = realloc(ptr, size);
	if (p == nullptr) {
		const int err = errno != 0 ? errno : ENOMEM;
		message_fatal("%s", strerror(err));
	}
	errno = saved_errno;
	return p;
}

char *xstrdup(const char *src)
{
	const size_t size = strlen(src) + 1;
	return static_cast<char *>(memcpy(xrealloc(nullptr, size), src, size));
}

uint64_t str_to_uint64(const char *name, const char *value, uint64_t min, uint64_t max)
{
	uint64_t result;
	// On failure result has not been written, so it must not be read.
	if (str_to_uint64_try(name, value, min, max, &result))
		ravlib_exit(E_ERROR, E_ERROR, false);
	return result;
}

bool str_to_uint64_try(const char *name, const char *value, uint64_t min, uint64_t max,
		       uint64_t *result)
{
	while (*value == ' ' || *value == '\t')
		++value;

	// Takes the upper limit as it is, without the range check below.
	if (strcmp(value, "max") == 0) {
		*result = max;
		return false;
	}

	// Turns away signs and empty values, so the loop below has at least one digit.
	if (*value < '0' || *value > '9') {
		message(V_ERROR, _("%s: Value is not a non-negative decimal integer"), value);
		return true;
	}

	uint64_t n = 0;
	do {
		// Both checks come before the step that could wrap: 18446744073709551615 passes, while a
		// last digit of 6 fails the second one.
		if (n > UINT64_MAX / 10)
			return range_error(name, min, max);
		n *= 10;
		const uint64_t add = static_cast<uint64_t>(*value - '0');
		if (UINT64_MAX - add < n)
			return range_error(name, min, max);
		n += add;
		++value;
	} while (*value >= '0' && *value <= '9');

	if (*value != '\0') {
		uint64_t multiplier = 0;
		switch (*value) {
		case 'k':
		case 'K':
			multiplier = UINT64_C(1) << 10;
			break;
		case 'm':
		case 'M':
			multiplier = UINT64_C(1) << 20;
			break;
		case 'g':
		case 'G':
			multiplier = UINT64_C(1) << 30;
			break;
		}

		const char *rest = value + 1;
		// The unit may be spelled in four ways, all binary: 4K, 4Ki, 4KB and 4KiB each give 4096.
		// Anything longer resets the multiplier and is refused.
		if (multiplier != 0 && *rest != '\0' && strcmp(rest, "i") != 0 &&
		    strcmp(rest, "iB") != 0 && strcmp(rest, "B") != 0)
			multiplier = 0;

		if (multiplier == 0) {
			message(V_ERROR, _("%s: Invalid multiplier suffix"), value);
			message(V_ERROR, _("Valid suffixes are `KiB' (2^10), `MiB' (2^20), "
					   "and `GiB' (2^30)."));
			return true;
		}

		if (n > UINT64_MAX / multiplier)
			return range_error(name, min, max);
		n *= multiplier;
	}

	// The limits apply to the multiplied value: 8MiB is tested as 8388608.
	if (n < min || n > max)
		return range_error(name, min, max);

	*result = n;
	return false;
}

uint64_t round_up_to_mib(uint64_t n)
{
	// Adding the remainder's carry after the shift cannot overflow, even near UINT64_MAX: 1048576
	// gives 1, 1048577 gives 2.
	return (n >> 20) + ((n & ((UINT32_C(1) << 20) - 1)) != 0);
}

const char *uint64_to_str(uint64_t value, uint32_t slot)
{
	check_thousand_sep(slot);
	if (S.thousand == WORKS)
		snprintf(S.bufs[slot], sizeof S.bufs[slot], "%'lu",
			 static_cast<unsigned long>(value));
	else
		snprintf(S.bufs[slot], sizeof S.bufs[slot], "%lu",
			 static_cast<unsigned long>(value));
	return S.bufs[slot];
}

const char *uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
			      bool always_also_bytes, uint32_t slot)
{
	check_thousand_sep(slot);
	const bool grouping = S.thousand == WORKS;

	int unit = NICESTR_B;
	char *pos = S.bufs[slot];
	size_t left = sizeof S.bufs[slot];

	if ((unit_min == NICESTR_B && value < 10000) || unit_max == NICESTR_B) {
		// Values of this branch fit in 32 bits unless unit_max caps the unit at B.
		if (value <= UINT32_MAX)
			my_snprintf(&pos, &left, grouping ? "%'u" : "%u",
				    static_cast<unsigned>(value));
		else
			my_snprintf(&pos, &left, grouping ? "%'lu" : "%lu",
				    static_cast<unsigned long>(value));
	} else {
		double d = static_cast<double>(value);
		// Divides at least once, then until unit_min is reached and the number is short enough:
		// 10000 becomes 9.8 KiB, and 10485760, being 10240.0 KiB, goes on to 10.0 MiB if unit_max
		// allows.
		do {
			d /= 1024.0;
			++unit;
		} while (unit < unit_min || (d > 9999.9 && unit < unit_max));

		my_snprintf(&pos, &left, grouping ? "%'.1f" : "%.1f", d);
	}

	my_snprintf(&pos, &left, " %s", nicestr_units[unit]);

	if (always_also_bytes && value >= 10000)
		snprintf(pos, left, grouping ? " (%'lu B)" : " (%lu B)",
			 static_cast<unsigned long>(value));

	return S.bufs[slot];
}

void my_snprintf(char **pos, size_t *left, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int len = vsnprintf(*pos, *left, fmt, ap);
	va_end(ap);

	// A length equal to *left is already cut off, as the terminator needs a byte. With *left at 0,
	// later calls in the chain write nothing; otherwise *pos stands on the terminator, which the
	// next piece overwrites.
	if (len < 0 || static_cast<size_t>(len) >= *left) {
		*left = 0;
	} else {
		*pos += len;
		*left -= static_cast<size_t>(len);
	}
}

bool is_empty_filename(const char *filename)
{
	if (filename[0] == '\0') {
		message_error(_("Empty filename, skipping"));
		return true;
	}
	return false;
}

bool is_tty_stdin()
{
	// Reports an error as well as testing, so call it only when standard input is really to be
	// read.
	const bool ret = isatty(STDIN_FILENO);
	if (ret)
		message_error(_("Compressed data cannot be read from a terminal"));
	return ret;
}

bool is_tty_stdout()
{
	const bool ret = isatty(STDOUT_FILENO);
	if (ret)
		message_error(_("Compressed data cannot be written to a terminal"));
	return ret;
}
