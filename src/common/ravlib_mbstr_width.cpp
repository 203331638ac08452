#include <cstring>
#include <cwchar>

#include "common/ravlib.h"

size_t ravlib_mbstr_width(const char *str, size_t *bytes)
{
	const size_t len = strlen(str);
	if (bytes != nullptr)
		*bytes = len;

	mbstate_t state{};
	size_t width = 0;
	size_t i = 0;
	while (i < len) {
		wchar_t wc;
		// 0 and the error results (size_t)-1 and -2 are all caught by the range test.
		const size_t ret = mbrtowc(&wc, str + i, len - i, &state);
		if (ret < 1 || ret > len)
			return SIZE_MAX;
		i += ret;

		const int wc_width = wcwidth(wc);
		if (wc_width < 0)
			return SIZE_MAX;
		width += static_cast<size_t>(wc_width);
	}

	if (!mbsinit(&state))
		return SIZE_MAX;

	return width;
}
