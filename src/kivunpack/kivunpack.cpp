// kivunpack and oldunpack: decompress .kiv (or, built with KIVUNPACK_LZMA, .lzma) files
// to standard output and do nothing else.

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <lzma.h>

#include "common/ravlib.h"
#include "config.h"
#include "kivunpack.h"

namespace
{

#ifdef KIVUNPACK_LZMA
constexpr bool lzma_alone_format = true;
#define FORMAT_WORD ".lzma"
#define PROGRAM_NAME "oldunpack"
#else
constexpr bool lzma_alone_format = false;
#define FORMAT_WORD ".kiv"
#define PROGRAM_NAME "kivunpack"
#endif

constexpr size_t buf_size = 1024;

// Error messages are written while this is not 0; each -q lowers it by one.
unsigned display_errors = 2;

// Writes "progname: message" to standard error unless errors are silenced; the caller
// ends the process.
[[gnu::format(printf, 1, 2)]] void my_errorf(const char *fmt, ...)
{
	if (display_errors == 0)
		return;

	// Whatever was decoded goes out before the message that ends the run.
	fflush(stdout);

	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "%s: ", ravlib_progname);
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "\n");
	va_end(ap);
}

const char *decode_error_text(lzma_ret ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
		return strerror(ENOMEM);
	case LZMA_FORMAT_ERROR:
		return "File format not recognized";
	case LZMA_OPTIONS_ERROR:
		return "Unsupported compression options";
	case LZMA_DATA_ERROR:
		return "File is corrupt";
	case LZMA_BUF_ERROR:
		return "Unexpected end of input";
	default:
		return "Internal error (bug)";
	}
}

// True when nothing at all follows the current position of file.
bool at_end(lzma_stream *s, FILE *file)
{
	if (s->avail_in != 0)
		return false;
	uint8_t byte;
	return fread(&byte, 1, 1, file) == 0 && feof(file);
}

} // namespace

bool uncompress(lzma_stream *s, FILE *file, const char *filename)
{
	// No memory usage limit, and no notice of a missing or unsupported check.
	const lzma_ret init_ret = lzma_alone_format
					  ? lzma_alone_decoder(s, UINT64_MAX)
					  : lzma_stream_decoder(s, UINT64_MAX, LZMA_CONCATENATED);
	if (init_ret != LZMA_OK) {
		my_errorf("%s",
			  init_ret == LZMA_MEM_ERROR ? strerror(ENOMEM) : "Internal error (bug)");
		return true;
	}

	uint8_t in_buf[buf_size];
	uint8_t out_buf[buf_size];
	s->avail_in = 0;
	s->next_out = out_buf;
	s->avail_out = buf_size;

	// The .lzma decoder is never told about the end of the input: it knows the end
	// from the header or the end marker, and asks for more input in vain otherwise.
	lzma_action action = LZMA_RUN;

	for (;;) {
		if (s->avail_in == 0) {
			s->next_in = in_buf;
			s->avail_in = fread(in_buf, 1, buf_size, file);
			if (ferror(file)) {
				my_errorf("%s: Error reading input file: %s", filename,
					  strerror(errno));
				return true;
			}
			if (!lzma_alone_format && feof(file))
				action = LZMA_FINISH;
		}

		lzma_ret ret = lzma_code(s, action);

		if (s->avail_out == 0 || ret != LZMA_OK) {
			const size_t write_size = buf_size - s->avail_out;
			if (fwrite(out_buf, 1, write_size, stdout) != write_size) {
				my_errorf("Cannot write to standard output: %s", strerror(errno));
				return true;
			}
			s->next_out = out_buf;
			s->avail_out = buf_size;
		}

		if (ret == LZMA_OK)
			continue;

		if (ret == LZMA_STREAM_END) {
			// With LZMA_CONCATENATED the end comes only after all input was used.
			if (!lzma_alone_format || at_end(s, file))
				return false;
			ret = LZMA_DATA_ERROR;
		}

		my_errorf("%s: %s", filename, decode_error_text(ret));
		return true;
	}
}

#ifndef KIV_NO_MAIN

namespace
{

// One stream for all inputs; static so that its coder stays reachable until exit.
lzma_stream strm = LZMA_STREAM_INIT;

// kiv options that make no difference here are accepted and ignored.
constexpr char short_opts[] = "cdkhqQV";
constexpr std::array<option, 10> long_opts = {{
	{"stdout", no_argument, nullptr, 'c'},
	{"to-stdout", no_argument, nullptr, 'c'},
	{"decompress", no_argument, nullptr, 'd'},
	{"uncompress", no_argument, nullptr, 'd'},
	{"keep", no_argument, nullptr, 'k'},
	{"quiet", no_argument, nullptr, 'q'},
	{"no-warn", no_argument, nullptr, 'Q'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
}};

[[noreturn]] void help()
{
	printf("Usage: %s [OPTION]... [FILE]...\n"
	       "Uncompress files in the " FORMAT_WORD " format to the standard output.\n"
	       "\n"
	       "  -c, --stdout       (ignored)\n"
	       "  -d, --decompress   (ignored)\n"
	       "  -k, --keep         (ignored)\n"
	       "  -q, --quiet        specify *twice* to suppress errors\n"
	       "  -Q, --no-warn      (ignored)\n"
	       "  -h, --help         display this help and exit\n"
	       "  -V, --version      display the version number and exit\n"
	       "\n"
	       "With no FILE, or when FILE is -, read standard input.\n"
	       "\n"
	       "Report bugs to <" PACKAGE_BUGREPORT "> (in English or Finnish).\n" PACKAGE_NAME
	       " home page: <" PACKAGE_URL ">\n",
	       ravlib_progname);
	ravlib_exit(EXIT_SUCCESS, EXIT_FAILURE, static_cast<int>(display_errors));
}

[[noreturn]] void version()
{
	printf(PROGRAM_NAME " (" PACKAGE_NAME ") " PACKAGE_VERSION "\nliblzma %s\n",
	       lzma_version_string());
	ravlib_exit(EXIT_SUCCESS, EXIT_FAILURE, static_cast<int>(display_errors));
}

// The options besides --help and --version: -q counts, the rest are ignored.
bool take_option(int c)
{
	switch (c) {
	case 'c':
	case 'd':
	case 'k':
	case 'Q':
		return true;
	case 'q':
		if (display_errors > 0)
			--display_errors;
		return true;
	default:
		return false;
	}
}

} // namespace

int main(int argc, char **argv)
{
	ravlib_progname_init(argv);
	ravlib_options(argc, argv, short_opts, long_opts.data(), &help, &version, &take_option);

	if (optind == argc) {
		if (uncompress(&strm, stdin, "(stdin)"))
			exit(EXIT_FAILURE);
	} else {
		for (int i = optind; i < argc; ++i) {
			if (strcmp(argv[i], "-") == 0) {
				if (uncompress(&strm, stdin, "(stdin)"))
					exit(EXIT_FAILURE);
				continue;
			}

			FILE *file = fopen(argv[i], "rb");
			if (file == nullptr) {
				my_errorf("%s: %s", argv[i], strerror(errno));
				exit(EXIT_FAILURE);
			}
			if (uncompress(&strm, file, argv[i]))
				exit(EXIT_FAILURE);
			fclose(file);
		}
	}

	ravlib_exit(EXIT_SUCCESS, EXIT_FAILURE, static_cast<int>(display_errors));
}

#endif // KIV_NO_MAIN
