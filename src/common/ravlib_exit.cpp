/*
 * Ends the program so that output lost as late as the final flush still changes the exit status.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

#include "common/ravlib.h"

void ravlib_exit(int status, int err_status, int show_error)
{
	if (status != err_status) {
		// Keep errno from fclose: it is the reason to report.
		errno = 0;
		// Read before fclose, after which the stream may not be used.
		const bool ferror_err = ferror(stdout);
		const bool fclose_err = fclose(stdout) != 0;

		if (ferror_err || fclose_err) {
			status = err_status;
			if (show_error)
				fprintf(stderr, "%s: %s: %s\n", ravlib_progname,
					gettext("Writing to standard output failed"),
					fclose_err ? strerror(errno) : gettext("Unknown error"));
		}
	}

	// Tested again: a failure on stdout may just have set err_status.
	if (status != err_status) {
		const bool ferror_err = ferror(stderr);
		const bool fclose_err = fclose(stderr) != 0;
		if (fclose_err || ferror_err)
			status = err_status;
	}

	exit(status);
}
