// Fuzz driver for the decoder loop of kivunpack (or, built with KIVUNPACK_LZMA, of
// oldunpack): the input is the file, decoded to standard output as the program does it,
// with no memory limit (run.sh has the sanitizer's allocator refuse one allocation above
// 64 MiB instead).

#include <cstdio>
#include <lzma.h>

#include "common/ravlib.h"
#include "driver.h"
#include "kivunpack/kivunpack.h"

namespace
{

// One stream for the inputs, as the program keeps one for all its files.
lzma_stream strm = LZMA_STREAM_INIT;

} // namespace

int driver_init(int, char **argv)
{
	ravlib_progname_init(argv);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	FILE *f = driver_open_input(data, size);
	const bool failed = uncompress(&strm, f, "input");
	fclose(f);
	// The program goes on with its stream after a file it decoded, and ends after a
	// failure: the next input starts on a fresh one then.
	if (failed) {
		lzma_end(&strm);
		strm = LZMA_STREAM_INIT;
	}
	return failed ? 1 : 0;
}
