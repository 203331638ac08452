#include "message.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "config.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "signals.h"
#include "util.h"

const int message_progress_sigs[3] = {SIGALRM, SIGUSR1, 0};

namespace
{

struct message_state {
	message_verbosity verbosity = V_WARNING;
	uint32_t files_pos = 0;
	uint32_t files_total = 0;
	const char *filename = nullptr;
	bool first_filename_printed = false;
	bool current_filename_printed = false;
	bool progress_automatic = false;
};
message_state S;

// Set by SIGALRM and SIGUSR1; read by the progress indicator.
volatile sig_atomic_t progress_needs_updating = false;

void progress_signal_handler(int)
{
	progress_needs_updating = true;
}

void vmessage(message_verbosity v, const char *fmt, va_list ap)
	__attribute__((format(printf, 2, 0)));

void vmessage(message_verbosity v, const char *fmt, va_list ap)
{
	if (v > S.verbosity)
		return;

	signals_block();
	fprintf(stderr, _("%s: "), ravlib_progname);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	signals_unblock();
}

void print_filename()
{
	if (opt_robot || (S.files_total == 1 && S.filename == stdin_filename))
		return;

	signals_block();
	FILE *file = opt_mode == MODE_LIST ? stdout : stderr;
	if (S.first_filename_printed)
		fputc('\n', file);
	S.first_filename_printed = true;
	S.current_filename_printed = true;

	if (S.files_total == 0)
		fprintf(file, "%s (%u)\n", S.filename, S.files_pos);
	else
		fprintf(file, "%s (%u/%u)\n", S.filename, S.files_pos, S.files_total);
	signals_unblock();
}

} // namespace

void message_init()
{
	S.progress_automatic = isatty(STDERR_FILENO);

	struct sigaction sa;
	sa.sa_handler = &progress_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	for (const int *sig = message_progress_sigs; *sig != 0; ++sig)
		if (sigaction(*sig, &sa, nullptr) != 0)
			message_signal_handler();
}

void message_verbosity_increase()
{
	if (S.verbosity < V_DEBUG)
		S.verbosity = static_cast<message_verbosity>(S.verbosity + 1);
}

void message_verbosity_decrease()
{
	if (S.verbosity > V_SILENT)
		S.verbosity = static_cast<message_verbosity>(S.verbosity - 1);
}

message_verbosity message_verbosity_get()
{
	return S.verbosity;
}

void message_set_files(unsigned files)
{
	S.files_total = files;
}

void message_filename(const char *src_name)
{
	++S.files_pos;
	S.filename = src_name;

	if (S.verbosity >= V_VERBOSE && (S.progress_automatic || opt_mode == MODE_LIST))
		print_filename();
	else
		S.current_filename_printed = false;
}

void message(message_verbosity v, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(v, fmt, ap);
	va_end(ap);
}

void message_warning(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_WARNING, fmt, ap);
	va_end(ap);
	set_exit_status(E_WARNING);
}

void message_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	set_exit_status(E_ERROR);
}

void message_fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	ravlib_exit(E_ERROR, E_ERROR, false);
}

void message_bug()
{
	message_fatal("%s", _("Internal error (bug)"));
}

void message_signal_handler()
{
	message_fatal("%s", _("Cannot establish signal handlers"));
}

const char *message_strm(lzma_ret code)
{
	switch (code) {
	case LZMA_NO_CHECK:
		return _("No integrity check; not verifying file integrity");
	case LZMA_UNSUPPORTED_CHECK:
		return _("Unsupported type of integrity check; not verifying file integrity");
	case LZMA_MEM_ERROR:
		return strerror(ENOMEM);
	case LZMA_MEMLIMIT_ERROR:
		return _("Memory usage limit reached");
	case LZMA_FORMAT_ERROR:
		return _("File format not recognized");
	case LZMA_OPTIONS_ERROR:
		return _("Unsupported options");
	case LZMA_DATA_ERROR:
		return _("Compressed data is corrupt");
	case LZMA_BUF_ERROR:
		return _("Unexpected end of input");
	default:
		return _("Internal error (bug)");
	}
}

void message_mem_needed(message_verbosity v, uint64_t memusage)
{
	if (v > S.verbosity)
		return;

	memusage = round_up_to_mib(memusage);
	const uint64_t memlimit = hardware_memlimit_get(opt_mode);

	if (memlimit == UINT64_MAX) {
		message(v, _("%s MiB of memory is required. The limiter is disabled."),
			uint64_to_str(memusage, 0));
		return;
	}

	char memlimitstr[128];
	if (memlimit < (UINT32_C(1) << 20))
		snprintf(memlimitstr, sizeof memlimitstr, "%s B", uint64_to_str(memlimit, 1));
	else
		snprintf(memlimitstr, sizeof memlimitstr, "%s MiB",
			 uint64_to_str(round_up_to_mib(memlimit), 1));

	message(v, _("%s MiB of memory is required. The limit is %s."), uint64_to_str(memusage, 0),
		memlimitstr);
}

namespace
{

// Indexed by id - LZMA_FILTER_X86.
constexpr std::array<std::string_view, 6> bcj_names = {
	"x86", "powerpc", "ia64", "arm", "armthumb", "sparc",
};

const char *lzma_mode_name(lzma_mode mode)
{
	switch (mode) {
	case LZMA_MODE_FAST:
		return "fast";
	case LZMA_MODE_NORMAL:
		return "normal";
	}
	return "UNKNOWN";
}

const char *lzma_mf_name(lzma_match_finder mf)
{
	switch (mf) {
	case LZMA_MF_HC3:
		return "hc3";
	case LZMA_MF_HC4:
		return "hc4";
	case LZMA_MF_BT2:
		return "bt2";
	case LZMA_MF_BT3:
		return "bt3";
	case LZMA_MF_BT4:
		return "bt4";
	}
	return "UNKNOWN";
}

} // namespace

const char *uint32_to_optstr(uint32_t num)
{
	static char buf[16];

	if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "MiB", num >> 20);
	else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "KiB", num >> 10);
	else
		snprintf(buf, sizeof buf, "%" PRIu32, num);

	return buf;
}

void message_filters_to_str(char buf[FILTERS_STR_SIZE], const lzma_filter *filters, bool all_known)
{
	char *pos = buf;
	size_t left = FILTERS_STR_SIZE;
	buf[0] = '\0';

	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");

		const lzma_vli id = filters[i].id;
		switch (id) {
		case LZMA_FILTER_LZMA1:
		case LZMA_FILTER_LZMA2: {
			const char digit = id == LZMA_FILTER_LZMA2 ? '2' : '1';
			const auto *opt =
				static_cast<const lzma_options_lzma *>(filters[i].options);
			// A chain built elsewhere may lack the record; the name still helps.
			if (opt == nullptr) {
				my_snprintf(&pos, &left, "lzma%c", digit);
				break;
			}

			my_snprintf(&pos, &left, "lzma%c=dict=%s", digit,
				    uint32_to_optstr(opt->dict_size));
			if (all_known)
				my_snprintf(&pos, &left,
					    ",lc=%" PRIu32 ",lp=%" PRIu32 ",pb=%" PRIu32
					    ",mode=%s,nice=%" PRIu32 ",mf=%s,depth=%" PRIu32,
					    opt->lc, opt->lp, opt->pb, lzma_mode_name(opt->mode),
					    opt->nice_len, lzma_mf_name(opt->mf), opt->depth);
			break;
		}

		case LZMA_FILTER_X86:
		case LZMA_FILTER_POWERPC:
		case LZMA_FILTER_IA64:
		case LZMA_FILTER_ARM:
		case LZMA_FILTER_ARMTHUMB:
		case LZMA_FILTER_SPARC: {
			const std::string_view name = bcj_names[id - LZMA_FILTER_X86];
			my_snprintf(&pos, &left, "%.*s", static_cast<int>(name.size()),
				    name.data());
			const auto *opt = static_cast<const lzma_options_bcj *>(filters[i].options);
			if (opt != nullptr && opt->start_offset != 0)
				my_snprintf(&pos, &left, "=start=%" PRIu32, opt->start_offset);
			break;
		}

		case LZMA_FILTER_DELTA: {
			const auto *opt =
				static_cast<const lzma_options_delta *>(filters[i].options);
			if (opt == nullptr)
				my_snprintf(&pos, &left, "delta");
			else
				my_snprintf(&pos, &left, "delta=dist=%" PRIu32, opt->dist);
			break;
		}

		default:
			my_snprintf(&pos, &left, "UNKNOWN");
			break;
		}
	}
}

void message_filters_show(message_verbosity v, const lzma_filter *filters)
{
	if (v > S.verbosity)
		return;

	char buf[FILTERS_STR_SIZE];
	message_filters_to_str(buf, filters, true);
	fprintf(stderr, _("%s: Filter chain: %s\n"), ravlib_progname, buf);
}

void message_try_help()
{
	message(V_WARNING, _("Try `%s --help' for more information."), ravlib_progname);
}

void message_version()
{
	if (opt_robot) {
		printf("KIV_VERSION=%u\nLIBLZMA_VERSION=%u\n", 50000042U,
		       static_cast<unsigned>(lzma_version_number()));
	} else {
		printf("kiv (" PACKAGE_NAME ") " PACKAGE_VERSION "\n");
		printf("liblzma %s\n", lzma_version_string());
	}
	ravlib_exit(E_SUCCESS, E_ERROR, S.verbosity != V_SILENT);
}

namespace
{

enum help_shown { HELP_ALWAYS, HELP_LONG, HELP_SHORT };

struct help_piece {
	help_shown shown;
	const char *text; // written with puts, so it gains one newline
};

// The help text between the usage line and the closing lines, in order.
constexpr help_piece help_pieces[] = {
	{HELP_LONG,
	 N_("Mandatory arguments to long options are mandatory for short options too.\n")},
	{HELP_LONG, N_(" Operation mode:\n")},
	{HELP_ALWAYS, N_("  -z, --compress      force compression\n"
			 "  -d, --decompress    force decompression\n"
			 "  -t, --test          test compressed file integrity\n"
			 "  -l, --list          list information about .kiv files")},
	{HELP_LONG, N_("\n Operation modifiers:\n")},
	{HELP_ALWAYS,
	 N_("  -k, --keep          keep (don't delete) input files\n"
	    "  -f, --force         force overwrite of output file and (de)compress links\n"
	    "  -c, --stdout        write to standard output and don't delete input files")},
	{HELP_LONG,
	 N_("      --no-sparse     do not create sparse files when decompressing\n"
	    "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
	    "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
	    "                      omitted, filenames are read from the standard input;\n"
	    "                      filenames must be terminated with the newline character\n"
	    "      --files0[=FILE] like --files but use the null character as terminator")},
	{HELP_LONG, N_("\n Basic file format and compression options:\n")},
	{HELP_LONG,
	 N_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
	    "                      `auto' (default), `kiv', `lzma', and `raw'\n"
	    "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
	    "                      `crc32', `crc64' (default), or `sha256'")},
	{HELP_ALWAYS,
	 N_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
	    "                      decompressor memory usage into account before using 7-9!")},
	{HELP_ALWAYS,
	 N_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
	    "                      does not affect decompressor memory requirements")},
	{HELP_LONG,
	 N_("      --memlimit-compress=LIMIT\n"
	    "      --memlimit-decompress=LIMIT\n"
	    "  -M, --memlimit=LIMIT\n"
	    "                      set memory usage limit for compression, decompression,\n"
	    "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults")},
	{HELP_LONG,
	 N_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
	    "                      give an error instead of adjusting the settings downwards")},
	{HELP_LONG, N_("\n Custom filter chain for compression (alternative for using presets):")},
	{HELP_LONG,
	 N_("\n  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n"
	    "  --lzma2[=OPTS]      more of the following options (valid values; default):\n"
	    "                        preset=PRE reset options to a preset (0-9[e])\n"
	    "                        dict=NUM   dictionary size (4KiB - 1536MiB; 8MiB)\n"
	    "                        lc=NUM     number of literal context bits (0-4; 3)\n"
	    "                        lp=NUM     number of literal position bits (0-4; 0)\n"
	    "                        pb=NUM     number of position bits (0-4; 2)\n"
	    "                        mode=MODE  compression mode (fast, normal; normal)\n"
	    "                        nice=NUM   nice length of a match (2-273; 64)\n"
	    "                        mf=NAME    match finder (hc3, hc4, bt2, bt3, bt4; bt4)\n"
	    "                        depth=NUM  maximum search depth; 0=automatic (default)")},
	{HELP_LONG,
	 N_("\n  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n"
	    "  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)\n"
	    "  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter\n"
	    "  --arm[=OPTS]        ARM BCJ filter (little endian only)\n"
	    "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
	    "  --sparc[=OPTS]      SPARC BCJ filter\n"
	    "                      Valid OPTS for all BCJ filters:\n"
	    "                        start=NUM  start offset for conversions (default=0)")},
	{HELP_LONG,
	 N_("\n  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
	    "                        dist=NUM   distance between bytes being subtracted\n"
	    "                                   from each other (1-256; 1)")},
	{HELP_LONG, N_("\n Other options:\n")},
	{HELP_ALWAYS,
	 N_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
	    "  -v, --verbose       be verbose; specify twice for even more verbose")},
	{HELP_LONG, N_("  -Q, --no-warn       make warnings not affect the exit status")},
	{HELP_LONG, N_("      --robot         use machine-parsable messages (useful for scripts)")},
	{HELP_LONG, ""}, // an empty line, not translated
	{HELP_LONG,
	 N_("      --info-memory   display the total amount of RAM and the currently active\n"
	    "                      memory usage limits, and exit")},
	{HELP_LONG,
	 N_("  -h, --help          display the short help (lists only the basic options)\n"
	    "  -H, --long-help     display this long help and exit")},
	{HELP_SHORT,
	 N_("  -h, --help          display this short help and exit\n"
	    "  -H, --long-help     display the long help (lists also the advanced options)")},
	{HELP_ALWAYS, N_("  -V, --version       display the version number and exit")},
	{HELP_ALWAYS, N_("\nWith no FILE, or when FILE is -, read standard input.\n")},
};

} // namespace

void message_help(bool long_help)
{
	printf(_("Usage: %s [OPTION]... [FILE]...\n"
		 "Compress or decompress FILEs in the .kiv format.\n\n"),
	       ravlib_progname);

	for (const help_piece &piece : help_pieces) {
		if (piece.shown == (long_help ? HELP_SHORT : HELP_LONG))
			continue;
		puts(piece.text[0] == '\0' ? piece.text : _(piece.text));
	}

	printf(_("Report bugs to <%s> (in English or Finnish).\n"), PACKAGE_BUGREPORT);
	printf(_("%s home page: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);

	ravlib_exit(E_SUCCESS, E_ERROR, S.verbosity != V_SILENT);
}
