#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "common/ravlib.h"

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

namespace
{

// Test cases per process in persistent mode: the fork server starts a fresh one after
// this many, which bounds what a slow leak can take.
constexpr unsigned AFL_LOOP_COUNT = 20000;

// The worse of two exit statuses, as kiv ranks them.
int worse(int a, int b)
{
	if (a == 1 || b == 1)
		return 1;
	return a == 2 || b == 2 ? 2 : 0;
}

int run_one(const uint8_t *data, size_t size)
{
	// A block of its own, so that a read past the input's end is seen.
	const std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
	if (size > 0)
		memcpy(copy.get(), data, size);
	try {
		return driver_run(copy.get(), size);
	} catch (const driver_exit &e) {
		return e.status;
	}
}

// The whole of a file, or of standard input for null; false if it cannot be read.
bool read_input(const char *name, std::vector<uint8_t> *data)
{
	FILE *f = name != nullptr ? fopen(name, "rb") : stdin;
	if (f == nullptr) {
		perror(name);
		return false;
	}
	data->clear();
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		data->insert(data->end(), buf, buf + n);
	const bool failed = ferror(f) != 0;
	if (failed)
		perror(name != nullptr ? name : "(stdin)");
	if (f != stdin)
		fclose(f);
	return !failed;
}

} // namespace

void driver_fail(const char *what, const std::string &detail)
{
	fprintf(stderr, "%s: %s: %s\n", ravlib_progname, what, detail.c_str());
	abort();
}

FILE *driver_open_input(const uint8_t *data, size_t size)
{
	// Where fmemopen refuses an empty buffer, a byte that is read away first.
	static const uint8_t nothing = 0;
	FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
	if (f == nullptr && size == 0 &&
	    (f = fmemopen(const_cast<uint8_t *>(&nothing), 1, "rb")) != nullptr)
		fgetc(f);
	if (f == nullptr)
		driver_fail("fmemopen", strerror(errno));
	return f;
}

int main(int argc, char **argv)
{
	const int first = driver_init(argc, argv);

#ifdef __AFL_FUZZ_TESTCASE_LEN
	if (first == argc) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wcast-qual"
		__AFL_INIT();
		const uint8_t *buf = __AFL_FUZZ_TESTCASE_BUF;
		int status = 0;
		while (__AFL_LOOP(AFL_LOOP_COUNT))
			status = run_one(buf, __AFL_FUZZ_TESTCASE_LEN);
#pragma clang diagnostic pop
		return status;
	}
#endif

	std::vector<uint8_t> data;
	if (first == argc) {
		if (!read_input(nullptr, &data))
			return 1;
		return run_one(data.data(), data.size());
	}
	int status = 0;
	for (int i = first; i < argc; ++i) {
		if (!read_input(argv[i], &data))
			return 1;
		status = worse(status, run_one(data.data(), data.size()));
	}
	return status;
}
