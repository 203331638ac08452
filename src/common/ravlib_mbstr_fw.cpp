/*
 * Corrects a printf width, which counts bytes, for multibyte text.
 */
#include "common/ravlib.h"

int ravlib_mbstr_fw(const char *str, int columns_min)
{
	size_t len;
	const size_t width = ravlib_mbstr_width(str, &len);
	if (width == SIZE_MAX)
		return -1;

	if (width > static_cast<size_t>(columns_min))
		return 0;

	// Two bytes shown in one column, padded to 5: 2 + 5 - 1 = 6.
	return static_cast<int>(len) + columns_min - static_cast<int>(width);
}
