/*
 * Turns the invocation name, two environment variables and the command line into the option
 * globals, calls that set up the coder and the hardware limits, and the input names. args_parse
 * applies these sources in that order; all but the invocation name go through parse_real, which
 * acts on each option as it meets it, so a later source overrides plain assignments of an earlier
 * one. Checks that combine several options wait until every source has been read. When a name list
 * was given, args_read_name later takes names from the stream set_files opened, using one buffer
 * shared by all calls.
 */
#include "args.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include "coder_settings.h"
#include "common/ravlib.h"
#include "file_io.h"
#include "hardware.h"
#include "help.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "options.h"
#include "signals.h"
#include "suffix.h"
#include "util.h"

// Eight bytes hold the seven characters and the terminating null. The array is not const because
// args_info::files_name, which may point here, is a plain char pointer.
char stdin_filename[8] = "(stdin)";

operation_mode opt_mode = MODE_COMPRESS;
format_type opt_format = FORMAT_AUTO;
bool opt_stdout = false;
bool opt_force = false;
bool opt_keep_original = false;
bool opt_robot = false;
bool opt_auto_adjust = true;
bool opt_recursive = false;
// Null or a heap copy owned here, which parse_real frees when the option is repeated.
const char *opt_output_dir = nullptr;
bool opt_salvage = false;

namespace
{

// Codes of options without a short letter; they start at the smallest int so that
// they cannot collide with a character.
enum {
	OPT_X86 = INT_MIN,
	OPT_POWERPC,
	OPT_IA64,
	OPT_ARM,
	OPT_ARMTHUMB,
	OPT_SPARC,
	OPT_ARM64,
	OPT_RISCV,
	OPT_DELTA,
	OPT_LZMA1,
	OPT_LZMA2,
	OPT_NO_SPARSE,
	OPT_FILES,
	OPT_FILES0,
	OPT_MEM_COMPRESS,
	OPT_MEM_DECOMPRESS,
	OPT_NO_ADJUST,
	OPT_INFO_MEMORY,
	OPT_ROBOT,
	OPT_BLOCK_SIZE,
	OPT_OUTPUT_DIR,
	OPT_SALVAGE,
	OPT_RSYNCABLE,
};

// A colon marks a letter that needs an argument. Each digit is an option of its own, so -19 sets
// preset 1 and then preset 9, not a preset nineteen.
constexpr const char short_opts[] = "cC:defF:hHlkM:qQrS:tT:vVz0123456789";

// getopt_long needs the terminating entry.
const struct option long_opts[] = {
	// Operation mode
	{"compress", no_argument, nullptr, 'z'},
	{"decompress", no_argument, nullptr, 'd'},
	{"uncompress", no_argument, nullptr, 'd'},
	{"test", no_argument, nullptr, 't'},
	{"list", no_argument, nullptr, 'l'},

	// Operation modifiers
	{"keep", no_argument, nullptr, 'k'},
	{"force", no_argument, nullptr, 'f'},
	{"stdout", no_argument, nullptr, 'c'},
	{"to-stdout", no_argument, nullptr, 'c'},
	{"no-sparse", no_argument, nullptr, OPT_NO_SPARSE},
	{"salvage", no_argument, nullptr, OPT_SALVAGE},
	{"suffix", required_argument, nullptr, 'S'},
	{"files", optional_argument, nullptr, OPT_FILES},
	{"files0", optional_argument, nullptr, OPT_FILES0},
	{"recursive", no_argument, nullptr, 'r'},
	{"output-dir", required_argument, nullptr, OPT_OUTPUT_DIR},

	// Basic compression settings
	{"format", required_argument, nullptr, 'F'},
	{"check", required_argument, nullptr, 'C'},
	{"memlimit-compress", required_argument, nullptr, OPT_MEM_COMPRESS},
	{"memlimit-decompress", required_argument, nullptr, OPT_MEM_DECOMPRESS},
	{"memlimit", required_argument, nullptr, 'M'},
	{"memory", required_argument, nullptr, 'M'},
	{"no-adjust", no_argument, nullptr, OPT_NO_ADJUST},
	{"threads", required_argument, nullptr, 'T'},
	{"block-size", required_argument, nullptr, OPT_BLOCK_SIZE},
	{"rsyncable", no_argument, nullptr, OPT_RSYNCABLE},
	{"extreme", no_argument, nullptr, 'e'},
	{"fast", no_argument, nullptr, '0'},
	{"best", no_argument, nullptr, '9'},

	// Filters
	{"lzma1", optional_argument, nullptr, OPT_LZMA1},
	{"lzma2", optional_argument, nullptr, OPT_LZMA2},
	{"x86", optional_argument, nullptr, OPT_X86},
	{"powerpc", optional_argument, nullptr, OPT_POWERPC},
	{"ia64", optional_argument, nullptr, OPT_IA64},
	{"arm", optional_argument, nullptr, OPT_ARM},
	{"armthumb", optional_argument, nullptr, OPT_ARMTHUMB},
	{"sparc", optional_argument, nullptr, OPT_SPARC},
	{"arm64", optional_argument, nullptr, OPT_ARM64},
	{"riscv", optional_argument, nullptr, OPT_RISCV},
	{"delta", optional_argument, nullptr, OPT_DELTA},

	// Other
	{"quiet", no_argument, nullptr, 'q'},
	{"verbose", no_argument, nullptr, 'v'},
	{"no-warn", no_argument, nullptr, 'Q'},
	{"robot", no_argument, nullptr, OPT_ROBOT},
	{"info-memory", no_argument, nullptr, OPT_INFO_MEMORY},
	{"help", no_argument, nullptr, 'h'},
	{"long-help", no_argument, nullptr, 'H'},
	{"version", no_argument, nullptr, 'V'},

	{nullptr, 0, nullptr, 0},
};

struct format_name {
	std::string_view name;
	format_type format;
};
constexpr std::array<format_name, 5> format_types = {{
	{"auto", FORMAT_AUTO},
	{"kiv", FORMAT_KIV},
	{"lzma", FORMAT_LZMA},
	{"alone", FORMAT_LZMA},
	{"raw", FORMAT_RAW},
}};

struct check_name {
	std::string_view name;
	lzma_check check;
};
constexpr std::array<check_name, 4> check_types = {{
	{"none", LZMA_CHECK_NONE},
	{"crc32", LZMA_CHECK_CRC32},
	{"crc64", LZMA_CHECK_CRC64},
	{"sha256", LZMA_CHECK_SHA256},
}};

// Invocation names, tested in order as substrings of the base name.
struct invocation_name {
	std::string_view substring;
	bool set_format_lzma;
	bool set_decompress;
	bool set_stdout;
};
// The first match wins, so "unlzma" has to stand before "lzma": the latter is a substring of the
// former, and unlzma would otherwise compress.
constexpr std::array<invocation_name, 5> invocation_names = {{
	{"kivcat", false, true, true},
	{"unkiv", false, true, false},
	{"lzcat", true, true, true},
	{"unlzma", true, true, false},
	{"lzma", true, false, false},
}};

// Shaped like the tail of argv, with a null at the end. The pointer may be replaced, but the
// literal behind it must not be written to.
char *names_stdin[2] = {const_cast<char *>("-"), nullptr};

struct args_state {
	char *name = nullptr; // args_read_name's buffer, kept for the whole run
	size_t size = 256;
};
args_state S;

// Reads a limit given either as a number or as a percentage. The percent sign is cut off in place,
// so str must be writable: "50%" becomes "50" and is read with the bounds 1 and 100 and the name
// for percentages.
void parse_memlimit(const char *name, const char *name_percentage, char *str, bool set_compress,
		    bool set_decompress)
{
	bool is_percentage = false;
	uint64_t value;

	const size_t len = strlen(str);
	if (len > 0 && str[len - 1] == '%') {
		str[len - 1] = '\0';
		is_percentage = true;
		value = str_to_uint64(name_percentage, str, 1, 100);
	} else {
		value = str_to_uint64(name, str, 0, UINT64_MAX);
	}

	hardware_memlimit_set(value, set_compress, set_decompress, is_percentage);
}

void set_files(args_info *args, char delim)
{
	args->files_delim = delim;
	// files_name also marks that a list was given, even for standard input, so a second list is
	// refused also when the first came from an environment variable.
	if (args->files_name != nullptr)
		message_fatal(_("Only one file can be specified with `--files' or `--files0'."));

	// The argument is optional, and getopt_long then takes it only in the form --files=LIST. In
	// "--files LIST" optarg is null, and LIST is left as an operand.
	if (optarg == nullptr) {
		args->files_name = stdin_filename;
		args->files_file = stdin;
		return;
	}

	// The argument may point into an environment copy that is freed after parsing.
	args->files_name = xstrdup(optarg);
	args->files_file = fopen(optarg, delim == '\n' ? "r" : "rb");
	if (args->files_file == nullptr)
		message_fatal("%s: %s", optarg, strerror(errno));
}

// One getopt_long pass over one argument vector, used for the environment variables and for the
// command line. It leaves optind at the first operand, which args_parse relies on after the last
// pass.
void parse_real(args_info *args, int argc, char **argv)
{
	int c;
	while ((c = getopt_long(argc, argv, short_opts, long_opts, nullptr)) != -1) {
		switch (c) {
		case '0':
		case '1':
		case '2':
		case '3':
		case '4':
		case '5':
		case '6':
		case '7':
		case '8':
		case '9':
			// Also reached by --fast and --best, which the table maps to '0' and '9', that is to
			// presets 0 and 9.
			coder_set_preset(static_cast<size_t>(c - '0'));
			break;

		case 'C': {
			const check_name *found = nullptr;
			// The names are string_views, so the comparison is of text and not of addresses.
			for (const check_name &ct : check_types)
				if (ct.name == optarg)
					found = &ct;
			// A name in the table is not enough: the liblzma in use may have been built without
			// that check.
			if (found == nullptr || !lzma_check_is_supported(found->check))
				message_fatal(_("%s: Unsupported integrity check type"), optarg);
			coder_set_check(found->check);
			break;
		}

		case 'c':
			opt_stdout = true;
			break;
		case 'd':
			opt_mode = MODE_DECOMPRESS;
			break;
		case 'e':
			coder_set_extreme();
			break;
		case 'f':
			opt_force = true;
			break;

		case 'F': {
			const format_name *found = nullptr;
			for (const format_name &ft : format_types)
				if (ft.name == optarg)
					found = &ft;
			if (found == nullptr)
				message_fatal(_("%s: Unknown file format type"), optarg);
			opt_format = found->format;
			break;
		}

		// The help and version calls do not return, so these cases need no break. Options given
		// after them are never looked at.
		case 'h':
			message_help(false);
		case 'H':
			message_help(true);
		case 'V':
			message_version();

		case 'k':
			opt_keep_original = true;
			break;
		case 'l':
			opt_mode = MODE_LIST;
			break;
		case 'M':
			parse_memlimit("memlimit", "memlimit%", optarg, true, true);
			break;
		case 'q':
			message_verbosity_decrease();
			break;
		case 'r':
			opt_recursive = true;
			break;
		case 'Q':
			set_exit_no_warn();
			break;
		case 'S':
			suffix_set(optarg);
			break;
		case 't':
			opt_mode = MODE_TEST;
			break;
		case 'T': {
			// The upper bound keeps the cast from losing bits. Any value but 1 requests threads:
			// -T0 and -T4 do, -T1 does not.
			const auto threads = static_cast<uint32_t>(
				str_to_uint64("threads", optarg, 0, UINT32_MAX));
			hardware_threadlimit_set(threads);
			hardware_threads_request(threads != 1);
			break;
		}
		case 'v':
			message_verbosity_increase();
			break;
		case 'z':
			opt_mode = MODE_COMPRESS;
			break;

		// Filters are added in the order they are met. Their argument is optional, so optarg is
		// null for a plain --lzma2 and the option parsers must accept that.
		case OPT_LZMA1:
			coder_add_filter(LZMA_FILTER_LZMA1, options_lzma(optarg));
			break;
		case OPT_LZMA2:
			coder_add_filter(LZMA_FILTER_LZMA2, options_lzma(optarg));
			break;
		case OPT_X86:
			coder_add_filter(LZMA_FILTER_X86, options_bcj(optarg));
			break;
		case OPT_POWERPC:
			coder_add_filter(LZMA_FILTER_POWERPC, options_bcj(optarg));
			break;
		case OPT_IA64:
			coder_add_filter(LZMA_FILTER_IA64, options_bcj(optarg));
			break;
		case OPT_ARM:
			coder_add_filter(LZMA_FILTER_ARM, options_bcj(optarg));
			break;
		case OPT_ARMTHUMB:
			coder_add_filter(LZMA_FILTER_ARMTHUMB, options_bcj(optarg));
			break;
		case OPT_SPARC:
			coder_add_filter(LZMA_FILTER_SPARC, options_bcj(optarg));
			break;
		case OPT_ARM64:
			coder_add_filter(LZMA_FILTER_ARM64, options_bcj(optarg));
			break;
		case OPT_RISCV:
			coder_add_filter(LZMA_FILTER_RISCV, options_bcj(optarg));
			break;
		case OPT_DELTA:
			coder_add_filter(LZMA_FILTER_DELTA, options_delta(optarg));
			break;

		case OPT_NO_SPARSE:
			io_no_sparse();
			break;
		case OPT_SALVAGE:
			opt_salvage = true;
			break;
		case OPT_FILES:
			set_files(args, '\n');
			break;
		case OPT_FILES0:
			set_files(args, '\0');
			break;
		// The last directory given wins. The copy of an earlier one is freed first, and freeing
		// the initial null does nothing.
		case OPT_OUTPUT_DIR:
			// The argument may point into an environment copy.
			free(const_cast<char *>(opt_output_dir));
			opt_output_dir = xstrdup(optarg);
			break;
		case OPT_MEM_COMPRESS:
			parse_memlimit("memlimit-compress", "memlimit-compress%", optarg, true,
				       false);
			break;
		case OPT_MEM_DECOMPRESS:
			parse_memlimit("memlimit-decompress", "memlimit-decompress%", optarg, false,
				       true);
			break;
		case OPT_NO_ADJUST:
			opt_auto_adjust = false;
			break;
		case OPT_BLOCK_SIZE:
			coder_set_block_size(
				str_to_uint64("block-size", optarg, 0, CODER_BLOCK_SIZE_MAX));
			break;
		case OPT_RSYNCABLE:
			coder_set_rsyncable();
			break;
		// Does not return, so it never runs on into the next case. As options act when met,
		// --robot has to come before --info-memory to be in force here.
		case OPT_INFO_MEMORY:
			hardware_memlimit_show();
		case OPT_ROBOT:
			opt_robot = true;
			// Keeps the locale's decimal point and digit grouping out of numbers that programs
			// will parse.
			setlocale(LC_NUMERIC, "C");
			break;

		// getopt_long's '?' lands here after it has printed what was wrong, so only the hint to
		// the help is added.
		default:
			message_try_help();
			ravlib_exit(E_ERROR, E_ERROR, false);
		}
	}
}

void parse_environment(args_info *args, char *argv0, const char *varname)
{
	const char *env = getenv(varname);
	if (env == nullptr)
		return;

	// Split in place in a copy.
	char *env_copy = xstrdup(env);
	int argc;
	// argv0 fills entry 0 because getopt_long starts at entry 1 and uses entry 0 as the program
	// name in its messages.
	char **argv = args_split_environment(env_copy, argv0, varname, &argc);

	// Only options count here: words that are operands are dropped, since optind is reset without
	// anyone reading them.
	parse_real(args, argc, argv);

	// Start the next getopt_long over from the beginning.
	optind = 0;

	// Every optarg of this pass pointed into env_copy, so an option that keeps its argument must
	// have copied it by now.
	free(argv);
	free(env_copy);
}

// Sets defaults from the name the program was run by. Later options can change the mode and the
// format again, but none clears opt_stdout: kivcat -z compresses to standard output.
void apply_invocation_name(const char *argv0)
{
	const char *slash = strrchr(argv0, '/');
	// Only the part behind the last slash counts, so a directory called lzma does not change the
	// format.
	const std::string_view name = slash != nullptr ? slash + 1 : argv0;

	for (const invocation_name &in : invocation_names) {
		if (name.find(in.substring) == std::string_view::npos)
			continue;
		if (in.set_format_lzma)
			opt_format = FORMAT_LZMA;
		if (in.set_decompress)
			opt_mode = MODE_DECOMPRESS;
		if (in.set_stdout)
			opt_stdout = true;
		break;
	}
}

} // namespace

// Works in two passes with the same test for word starts: the first counts, so that the vector can
// be allocated once, and the second cuts the words and stores their addresses. For "-9 -k" the
// count is 3, entries 1 and 2 point at offsets 0 and 3, and entry 3 is null.
char **args_split_environment(char *value, char *argv0, const char *varname, int *argc)
{
	int count = 1;
	bool prev_was_space = true;
	for (size_t i = 0; value[i] != '\0'; ++i) {
		// The cast matters for bytes above 127, which may be negative as char and are then outside
		// what isspace accepts.
		if (isspace(static_cast<unsigned char>(value[i]))) {
			prev_was_space = true;
		} else if (prev_was_space) {
			prev_was_space = false;
			if (++count == INT_MAX)
				message_fatal(_("The environment variable %s contains too many "
						"arguments"),
					      varname);
		}
	}

	char **argv = static_cast<char **>(
		xrealloc(nullptr, (static_cast<size_t>(count) + 1) * sizeof(char *)));
	argv[0] = argv0;
	argv[count] = nullptr;

	// From here count is the next free entry, and it ends at the same number as before.
	count = 1;
	prev_was_space = true;
	for (size_t i = 0; value[i] != '\0'; ++i) {
		if (isspace(static_cast<unsigned char>(value[i]))) {
			prev_was_space = true;
			// The loop goes on past this null, because its condition looks at the following byte,
			// which has not been overwritten yet.
			value[i] = '\0';
		} else if (prev_was_space) {
			prev_was_space = false;
			argv[count++] = value + i;
		}
	}

	*argc = count;
	return argv;
}

void args_parse(args_info *args, int argc, char **argv)
{
	args->files_name = nullptr;
	args->files_file = nullptr;
	args->files_delim = '\0';

	// Comes first so that every explicit option can override what the name implies.
	apply_invocation_name(argv[0]);

	parse_environment(args, argv[0], "KIV_DEFAULTS");
	parse_environment(args, argv[0], "KIV_OPT");

	parse_real(args, argc, argv);

	// Testing is treated as writing to standard output, so from here on opt_stdout no longer tells
	// whether -c was given. The source is kept because no output file takes its place.
	if (opt_stdout || opt_mode == MODE_TEST) {
		opt_keep_original = true;
		opt_stdout = true;
	}

	// Test and list modes write nothing, -c writes to standard output: a directory for
	// output files would be a mistake, found before anything is touched.
	if (opt_output_dir != nullptr && (opt_stdout || opt_mode == MODE_LIST))
		message_fatal(_("--output-dir cannot be used with --stdout, --test or --list"));

	// Tested on the final mode, so --salvage may stand before or after -d or -t.
	if (opt_salvage && opt_mode != MODE_DECOMPRESS && opt_mode != MODE_TEST)
		message_fatal(_("--salvage works only when decompressing or testing"));

	// FORMAT_AUTO means detection, which only reading can do. Settling it here means the coder
	// settings below are never made with FORMAT_AUTO.
	if (opt_mode == MODE_COMPRESS && opt_format == FORMAT_AUTO)
		opt_format = FORMAT_KIV;

	// Raw data has no header that names its filters, so the chain must come from the options when
	// decoding too.
	if (opt_mode == MODE_COMPRESS || opt_format == FORMAT_RAW)
		coder_set_compression_settings();

	// Refused before the first name, so also when there is none to refuse it for: a walk
	// that lists no file, an empty name list.
	if (opt_mode == MODE_LIST && opt_format != FORMAT_KIV && opt_format != FORMAT_AUTO)
		message_fatal(_("--list works only on .kiv files (--format=kiv or --format=auto)"));

	// Standard input is the default only when there is neither an operand nor a name list. With
	// --files alone, arg_count is 0.
	if (argv[optind] == nullptr && args->files_name == nullptr) {
		args->arg_names = names_stdin;
		args->arg_count = 1;
	} else {
		// getopt_long has moved the operands behind the options: "kiv a -k b" becomes "kiv -k a b"
		// with optind 2, which leaves two names.
		args->arg_names = argv + optind;
		args->arg_count = static_cast<size_t>(argc - optind);
	}
}

bool args_names_buffered(const args_info *args)
{
	// The C library's stream (glibc's): what it has read and not yet given lies between
	// these two.
	const FILE *fp = args->files_file;
	// Looks only at pointers and never reads, so it cannot block. False does not mean the end of
	// the list, just that the next character needs a read.
	return fp->_IO_read_ptr < fp->_IO_read_end;
}

const char *args_read_name(const args_info *args)
{
	if (S.name == nullptr)
		S.name = static_cast<char *>(xrealloc(nullptr, S.size));

	size_t pos = 0;
	// Tested before each character, so a termination signal also ends a name that is half read.
	while (!user_abort) {
		const int c = fgetc(args->files_file);

		if (ferror(args->files_file)) {
			// An interrupted read loses no character: read again.
			if (errno == EINTR) {
				// The error flag is sticky: left set, it would make the next character that is
				// read look like a failure.
				clearerr(args->files_file);
				continue;
			}
			message_error(_("%s: Error reading filenames: %s"), args->files_name,
				      strerror(errno));
			return nullptr;
		}

		if (c == EOF) {
			// A last name without its delimiter is reported and not returned, as the list may have
			// been cut off: "a\nb" yields a, then the error.
			if (pos != 0)
				message_error(
					_("%s: Unexpected end of input when reading filenames"),
					args->files_name);
			return nullptr;
		}

		// Comes before the test for a null character, which is the regular delimiter of --files0
		// and an error only for --files.
		if (c == args->files_delim) {
			if (pos == 0)
				continue; // an empty name
			S.name[pos] = '\0';
			return S.name;
		}

		if (c == '\0') {
			message_error(
				_("%s: Null character found when reading filenames; maybe you "
				  "meant to use `--files0' instead of `--files'?"),
				args->files_name);
			return nullptr;
		}

		S.name[pos++] = static_cast<char>(c);
		// Growing as soon as the buffer is full leaves room for the terminating null at pos. The
		// 256th character makes pos equal to the first size, and the buffer grows to 512 bytes.
		if (pos == S.size) {
			S.size *= 2;
			S.name = static_cast<char *>(xrealloc(S.name, S.size));
		}
	}

	// Reached only through user_abort; a partly read name is dropped without a message.
	return nullptr;
}
