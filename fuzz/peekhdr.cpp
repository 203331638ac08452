// Fuzz driver for peekhdr's reader of the .lzma header: the input is the file. Its report
// goes to standard output as peekhdr prints it; it must fail exactly on fewer than 13
// bytes and on a properties byte liblzma refuses.

#include <cstdio>
#include <cstdlib>
#include <lzma.h>
#include <string>

#include "common/ravlib.h"
#include "driver.h"
#include "peekhdr/peekhdr.h"

int driver_init(int, char **argv)
{
	ravlib_progname_init(argv);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	FILE *f = driver_open_input(data, size);
	const bool failed = peekhdr("input", f);
	fclose(f);

	bool want_failure = size < 13;
	if (!want_failure) {
		lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
		want_failure = lzma_properties_decode(&filter, nullptr, data, 5) != LZMA_OK;
		free(filter.options);
	}
	if (failed != want_failure)
		driver_fail(failed ? "a sound header is refused" : "a bad header is shown",
			    std::to_string(size) + " bytes");
	return failed ? 1 : 0;
}
