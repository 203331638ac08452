/*
 * Keeps argv[0] by pointer, not as a copy, for messages.
 */
#include "common/ravlib.h"

char *ravlib_progname = nullptr;

void ravlib_progname_init(char **argv)
{
	ravlib_progname = argv[0];
}
