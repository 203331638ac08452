/*
 * Loops over getopt_long and passes any code but 'h' and 'V', even the '?' of a bad option, to
 * take, exiting on refusal.
 */
#include <cstdlib>
#include <getopt.h>

#include "common/ravlib.h"

void ravlib_options(int argc, char **argv, const char *shortopts, const option *longopts,
		    void (*help)(), void (*version)(), bool (*take)(int c))
{
	int c;
	while ((c = getopt_long(argc, argv, shortopts, longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			help();
			break;
		case 'V':
			version();
			break;
		default:
			if (take == nullptr || !take(c))
				exit(EXIT_FAILURE);
			break;
		}
	}
}
