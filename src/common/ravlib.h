// Portability routines shared by kiv, peekhdr, kivunpack and oldunpack.
#pragma once

#include <cstddef>
#include <cstdint>

// The program name as invoked (argv[0] unchanged); null until ravlib_progname_init.
extern char *ravlib_progname;

// Sets ravlib_progname from argv[0]. Call first thing in main.
void ravlib_progname_init(char **argv);

// Makes sure descriptors 0, 1 and 2 are open, reopening a missing one on /dev/null
// in the direction that makes its use fail. Exits silently with err_status if that
// is impossible.
void ravlib_open_stdxxx(int err_status);

// Flushes and closes stdout and stderr unless status is already err_status, then exits.
// A failure on stdout is reported (when show_error is nonzero) and turns status into
// err_status; a failure on stderr only turns it.
[[noreturn]] void ravlib_exit(int status, int err_status, int show_error);

// The directory of the message catalogues: $KIV_LOCALEDIR when it is set and not empty
// (a tree installed under another root than its prefix, or the build tree's po/), else
// the one the build was configured with. Never null.
const char *ravlib_localedir();

struct option;

// Reads the options of argv with getopt_long (shortopts, longopts), leaving optind at
// the first operand: 'h' calls help and 'V' version, which end the process; take (null
// for none) is given every other option and returns whether it took it; one it does not
// take (or getopt_long's '?') ends the process with status 1, getopt_long having said why.
void ravlib_options(int argc, char **argv, const char *shortopts, const option *longopts,
		    void (*help)(), void (*version)(), bool (*take)(int c));

// Number of online processors, or 0 if the system cannot tell.
uint32_t ravlib_cpucores();

// Display width of a multibyte string in columns, or SIZE_MAX if it holds an invalid or
// unprintable character. If bytes is not null, the byte length is stored there.
size_t ravlib_mbstr_width(const char *str, size_t *bytes);

// printf field width in bytes that makes str fill at least columns_min columns: 0 when
// it is already wider, -1 when its width cannot be computed.
int ravlib_mbstr_fw(const char *str, int columns_min);
