#include "driver.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "common/ravlib.h"
#include "file_io.h"
#include "hardware.h"
#include "main.h"
#include "message.h"

namespace
{

struct driver_state {
	exit_status_type exit_status = E_SUCCESS;
};
driver_state S;

} // namespace

// kiv's main owns these; the modules call them.
void set_exit_status(exit_status_type new_status)
{
	if (S.exit_status != E_ERROR)
		S.exit_status = new_status;
}

void set_exit_no_warn() {}

std::string driver_start(int argc, char **argv)
{
	ravlib_progname_init(argv);
	io_init();
	// Numbers print the same wherever the fuzzer runs.
	setlocale(LC_ALL, "C");
	message_init();
	hardware_init();

	// The fuzzer's fork server starts each run here, after the fixed set-up.
#ifdef __AFL_HAVE_MANUAL_CONTROL
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wcast-qual"
	__AFL_INIT();
#pragma clang diagnostic pop
#endif

	FILE *f = argc > 1 ? fopen(argv[1], "rb") : stdin;
	if (f == nullptr) {
		perror(argv[1]);
		exit(E_ERROR);
	}
	std::string in;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		in.append(buf, n);
	if (ferror(f)) {
		perror(argc > 1 ? argv[1] : "(stdin)");
		exit(E_ERROR);
	}
	if (f != stdin)
		fclose(f);

	return in;
}

int driver_status()
{
	return S.exit_status;
}

void driver_fail(const char *what, const std::string &detail)
{
	fprintf(stderr, "%s: %s: %s\n", ravlib_progname, what, detail.c_str());
	abort();
}
