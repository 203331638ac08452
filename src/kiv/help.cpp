// The help and version texts of kiv: --help, --long-help and --version.
#include "help.h"

#include <cstdio>
#include <lzma.h>

#include "args.h"
#include "common/ravlib.h"
#include "config.h"
#include "i18n.h"
#include "main.h"
#include "message.h"

// Prints the version and help texts to standard output and then ends the process, so neither entry
// point returns to its caller. The version text has a fixed key and value form for scripts and a
// plain form for people, chosen by opt_robot. The help text is one table of pieces in output
// order, each tagged with the help forms it belongs to; a single loop filters it, so the short and
// long help share their common pieces. The table holds untranslated strings, and translation
// happens only as each piece is printed. Both entry points finish through ravlib_exit, which
// settles the exit status.
void message_version()
{
	if (opt_robot) {
		// Neither line goes through _(), so scripts read the same keys in every locale. The
		// liblzma number is asked of the library in use at run time, which can differ from the
		// headers this was built with. The cast makes the uint32_t match %u.
		printf("KIV_VERSION=%u\nLIBLZMA_VERSION=%u\n", 50000042U,
		       static_cast<unsigned>(lzma_version_number()));
	} else {
		// The package macros are joined to the format at compile time, so both have to be string
		// literals, and a percent sign in either would be taken as a conversion.
		printf("kiv (" PACKAGE_NAME ") " PACKAGE_VERSION "\n");
		printf("liblzma %s\n", lzma_version_string());
	}
	// The results of the printf calls are not looked at, and stdio may hold the text in its buffer
	// until now, so a failed write has to be turned into the exit status here. The call must come
	// after all output and must not return, since the function is declared noreturn.
	ravlib_exit(E_SUCCESS, E_ERROR, message_verbosity_get() != V_SILENT);
}

namespace
{

// Which help a piece appears in: both, only the long one, or only the short one. HELP_SHORT serves
// text that the long help words differently, such as the lines on -h and -H.
enum help_shown { HELP_ALWAYS, HELP_LONG, HELP_SHORT };

// One run of help text that is shown or left out, and translated, as a whole. The text is the
// lookup key for its translation, so changing even a space in it loses the existing translation
// until the catalogs follow.
struct help_piece {
	help_shown shown;
	// A newline at the end of the text therefore gives an empty line after the piece, and one at
	// its start an empty line before it.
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
	{HELP_LONG,
	 N_("  -r, --recursive     operate recursively on directories: handle every regular\n"
	    "                      file below them whose name the operation takes\n"
	    "      --output-dir=DIR\n"
	    "                      write output files into DIR instead of beside the input\n"
	    "                      files; with -r, keep the paths below each directory")},
	{HELP_LONG,
	 N_("      --salvage       decompress or test a damaged .kiv file block by block:\n"
	    "                      every intact block, zeros for lost ones, and a report")},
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
	 N_("  -T, --threads=NUM   code .kiv files with up to NUM threads; 0 means one per\n"
	    "                      processor core; the default, 1, codes as without -T")},
	{HELP_LONG,
	 N_("                      with several files, up to NUM of them are coded at once,\n"
	    "                      each as alone, their output and messages in their order")},
	{HELP_LONG,
	 N_("      --block-size=SIZE\n"
	    "                      compress .kiv files in blocks of SIZE bytes, which\n"
	    "                      threads can decompress in parallel; 0 means the size\n"
	    "                      threaded compression takes by default")},
	{HELP_LONG,
	 N_("      --rsyncable     end .kiv blocks where the data says, so that a small\n"
	    "                      change to the input changes only a few blocks of the\n"
	    "                      output (for rsync and backups); --block-size sets their\n"
	    "                      average, by default the LZMA2 dictionary size")},
	{HELP_LONG,
	 // Written as it is, not as a format: the "%" is a character.
	 // xgettext:no-c-format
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
	    "  --arm64[=OPTS]      ARM64 BCJ filter\n"
	    "  --riscv[=OPTS]      RISC-V BCJ filter\n"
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
	// The translated string is itself the format, so a translation has to keep the one %s. The two
	// newlines at its end set the usage apart from the options.
	printf(_("Usage: %s [OPTION]... [FILE]...\n"
		 "Compress or decompress FILEs in the .kiv format.\n\n"),
	       ravlib_progname);

	for (const help_piece &piece : help_pieces) {
		// Skips the one kind that belongs to the other form. With long_help false, HELP_LONG
		// pieces drop out and HELP_ALWAYS and HELP_SHORT remain; with it true, only HELP_SHORT
		// drops out. A further value added to help_shown would be printed in both forms unless
		// this test changed too.
		if (piece.shown == (long_help ? HELP_SHORT : HELP_LONG))
			continue;
		// An empty text bypasses _() because gettext answers an empty key with the catalog's
		// header entry, which would then appear in the help. puts takes the text literally, so the
		// percent sign in the memory limit piece needs no doubling.
		puts(piece.text[0] == '\0' ? piece.text : _(piece.text));
	}

	// The last table piece ends in a newline of its own, so an empty line already stands before
	// this one in both forms.
	printf(_("Report bugs to <%s> (in English or Finnish).\n"), PACKAGE_BUGREPORT);
	// The name and the address are passed in this order, so a translation that swaps them needs
	// numbered conversions such as %2$s.
	printf(_("%s home page: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);

	ravlib_exit(E_SUCCESS, E_ERROR, message_verbosity_get() != V_SILENT);
}
