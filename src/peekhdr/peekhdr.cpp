// peekhdr: shows the properties stored in the 13-byte header of .lzma files.

#include <array>
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <libintl.h>
#include <lzma.h>

#include "common/ravlib.h"
#include "config.h"
#include "peekhdr.h"

#define _(msgid) gettext(msgid)

namespace
{

// One properties byte, four bytes of dictionary size and eight of uncompressed size, both numbers
// little-endian.
constexpr size_t header_size = 13;
constexpr uint64_t size_unknown = UINT64_MAX;

// Integer part of the base-2 logarithm of n; 0 for 0 and 1.
uint32_t my_log2(uint32_t n)
{
	// Halving drops any remainder, so the result is the exponent of the highest power of two not
	// above n: 5 goes to 2, then 1, and gives 2.
	uint32_t e = 0;
	for (; n > 1; n /= 2)
		++e;
	return e;
}

// n in MiB, rounded to the nearest whole MiB (halves up) without any risk of wrapping.
uint64_t round_to_mib(uint64_t n)
{
	// Bit 19 is worth half a MiB, so adding it to the quotient does the rounding: 1.5 MiB
	// (1572864) has quotient 1 and the bit set, giving 2.
	return n / (1024 * 1024) + ((n >> 19) & 1);
}

} // namespace

bool peekhdr(const char *name, FILE *f)
{
	uint8_t buf[header_size];
	// A short count means either a read error or an early end of file; ferror tells them apart for
	// the message.
	if (fread(buf, 1, header_size, f) != header_size) {
		fprintf(stderr, "%s: %s: %s\n", ravlib_progname, name,
			ferror(f) ? strerror(errno) : _("File is too small to be a .lzma file"));
		return true;
	}

	lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
	// These five bytes alone decide whether the input counts as .lzma. On success liblzma has
	// allocated the options structure, which is freed after printing.
	switch (lzma_properties_decode(&filter, nullptr, buf, 5)) {
	case LZMA_OK:
		break;
	case LZMA_OPTIONS_ERROR:
		fprintf(stderr, "%s: %s: %s\n", ravlib_progname, name, _("Not a .lzma file"));
		return true;
	// A lack of memory or an unexpected code says nothing about this file, so the process ends
	// here, while a bad header returns true and lets main try the next name.
	case LZMA_MEM_ERROR:
		fprintf(stderr, "%s: %s\n", ravlib_progname, strerror(ENOMEM));
		exit(EXIT_FAILURE);
	default:
		fprintf(stderr, "%s: %s\n", ravlib_progname, _("Internal error (bug)"));
		exit(EXIT_FAILURE);
	}
	const auto *opt = static_cast<const lzma_options_lzma *>(filter.options);

	uint64_t uncompressed_size = 0;
	// The byte is widened before the shift because a shift of 32 or more would be undefined on a
	// promoted int. Bytes 00 01 followed by zeros give 256.
	for (size_t i = 0; i < 8; ++i)
		uncompressed_size |= static_cast<uint64_t>(buf[5 + i]) << (i * 8);

	if (f != stdin)
		printf("%s\n", name);

	printf("Uncompressed size:             ");
	// The all-ones value marks a size that was not recorded and must not be printed as a number.
	if (uncompressed_size == size_unknown)
		printf("Unknown");
	else
		printf("%" PRIu64 " MB (%" PRIu64 " bytes)", round_to_mib(uncompressed_size),
		       uncompressed_size);

	// For 8 MiB this prints "8 MB (2^23 bytes)". The cast to 32 bits loses nothing, as a 32-bit
	// dictionary size rounds to at most 4096 MiB.
	printf("\nDictionary size:               %u MB (2^%u bytes)\n"
	       "Literal context bits (lc):     %u\n"
	       "Literal pos bits (lp):         %u\n"
	       "Number of pos bits (pb):       %u\n",
	       static_cast<uint32_t>(round_to_mib(opt->dict_size)), my_log2(opt->dict_size),
	       opt->lc, opt->lp, opt->pb);

	// liblzma allocated the options with malloc, as no allocator was given.
	free(filter.options);
	return false;
}

#ifndef KIV_NO_MAIN

namespace
{

// Long options only: no single-letter option is recognised, not even -h.
constexpr std::array<option, 3> long_opts = {{
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
}};

[[noreturn]] void help()
{
	printf(_("Usage: %s [--help] [--version] [FILE]...\n"
		 "Show information stored in the .lzma file header"),
	       ravlib_progname);
	printf(_("\nWith no FILE, or when FILE is -, read standard input.\n"));
	printf("\n");
	printf(_("Report bugs to <%s> (in English or Finnish).\n"), PACKAGE_BUGREPORT);
	printf(_("%s home page: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);
	ravlib_exit(EXIT_SUCCESS, EXIT_FAILURE, true);
}

[[noreturn]] void version()
{
	puts("peekhdr (" PACKAGE_NAME ") " PACKAGE_VERSION);
	ravlib_exit(EXIT_SUCCESS, EXIT_FAILURE, true);
}

} // namespace

int main(int argc, char **argv)
{
	ravlib_progname_init(argv);
	// The locale and message catalogue are set up before the options are parsed, since the help
	// text is translated.
	setlocale(LC_ALL, "");
	bindtextdomain("kiv", ravlib_localedir());
	textdomain("kiv");

	// --help and --version; any other option ends the process with status 1.
	ravlib_options(argc, argv, "", long_opts.data(), &help, &version, nullptr);

	// Once set to failure it stays so: later files are still reported, but a good one does not
	// clear it.
	int ret = EXIT_SUCCESS;

	if (optind == argc) {
		if (peekhdr("(stdin)", stdin))
			ret = EXIT_FAILURE;
	} else {
		printf("\n");

		for (int i = optind; i < argc; ++i) {
			if (strcmp(argv[i], "-") == 0) {
				if (peekhdr("(stdin)", stdin))
					ret = EXIT_FAILURE;
				// Standard input is left open, so a second "-" reads on from the byte after the
				// first header.
				continue;
			}

			FILE *f = fopen(argv[i], "rb");
			if (f == nullptr) {
				fprintf(stderr, "%s: %s: %s\n", ravlib_progname, argv[i],
					strerror(errno));
				ret = EXIT_FAILURE;
				continue;
			}

			if (peekhdr(argv[i], f))
				ret = EXIT_FAILURE;

			printf("\n");
			fclose(f);
		}
	}

	ravlib_exit(ret, EXIT_FAILURE, true);
}

#endif // KIV_NO_MAIN
