// Command-line, environment and invocation-name options.
#pragma once

#include <cstddef>
#include <cstdio>

enum operation_mode {
	MODE_COMPRESS = 0,
	MODE_DECOMPRESS = 1,
	MODE_TEST = 2,
	MODE_LIST = 3,
};

enum format_type {
	FORMAT_AUTO = 0,
	FORMAT_KIV = 1,
	FORMAT_LZMA = 2,
	FORMAT_RAW = 3,
};

// The input names and the name-list source.
struct args_info {
	char **arg_names; // names behind the options (writable: "-" is replaced)
	size_t arg_count;
	char *files_name; // null, a list file's name, or stdin_filename
	FILE *files_file; // the open list
	char files_delim; // '\n' for --files, '\0' for --files0
};

// "(stdin)": stands for standard input wherever a file name is expected; compared by
// address, never by text.
extern char stdin_filename[8];

extern operation_mode opt_mode;
extern format_type opt_format;
extern bool opt_stdout;
extern bool opt_force;
extern bool opt_keep_original;
extern bool opt_robot;
extern bool opt_auto_adjust;
extern bool opt_recursive;         // -r: directories are walked
extern const char *opt_output_dir; // --output-dir, or null
extern bool opt_salvage; // --salvage: .kiv files are decoded block by block, see salvage.h

// Parses the invocation name, KIV_DEFAULTS, KIV_OPT and the command line, in that
// order, into the option globals and args. Does not return on an unusable option or an
// option that only prints.
void args_parse(args_info *args, int argc, char **argv);

// The next name of the --files/--files0 list that args->files_file reads (names end in
// args->files_delim; empty ones are skipped), or null at its end, after an error
// (reported, naming args->files_name) or after a termination signal. Valid until the next
// call. main's reader of the list, declared here for the fuzz driver of the names.
const char *args_read_name(const args_info *args);

// Whether the list's stream holds bytes it has read and args_read_name has not taken: the
// next name then begins without a read.
bool args_names_buffered(const args_info *args);

// Splits value, a writable copy of the option variable varname (KIV_DEFAULTS, KIV_OPT),
// in place into an argument vector for the option parser: argv0, then every maximal run
// of bytes that isspace() does not take for white space in the current locale, each
// terminated where its run ends, then a null pointer. Stores the number of entries
// before the null one in *argc; the caller frees the vector with free(). Fatal when the
// value holds INT_MAX - 1 words or more. The option parser's own step, declared here for
// the fuzz driver of the splitting.
char **args_split_environment(char *value, char *argv0, const char *varname, int *argc);
