// Every message of kiv: verbosity, warnings and errors, file-name lines, liblzma texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

enum message_verbosity {
	V_SILENT = 0,
	V_ERROR,
	V_WARNING,
	V_VERBOSE,
	V_DEBUG,
};

// Signals that request a progress update; zero-terminated.
extern const int message_progress_sigs[3];

// Once at start-up, before options: notes whether stderr is a terminal and installs the
// progress-signal handler.
void message_init();

// hook is called before every message and progress line, so that the output coded before
// it is written first: the file layer's, which gathers output into larger writes. A
// failure it has is its own to report. null: none.
void message_set_output_hook(void (*hook)());

void message_verbosity_increase();
void message_verbosity_decrease();
message_verbosity message_verbosity_get();

// Number of input files for the name lines; 0 when unknown. The files are counted from
// the first again (main calls it once, before the first).
void message_set_files(unsigned files);

// Announces the start of one file.
void message_filename(const char *src_name);

// Progress of the file announced last; in_size is the input's size, 0 when unknown. With
// by_liblzma the figures are what liblzma reports for strm (lzma_get_progress: with
// threads, what has been coded rather than what has been handed over); otherwise the
// caller copies the data itself and keeps strm's total_in and total_out. Call before the
// coding loop.
void message_progress_start(lzma_stream *strm, uint64_t in_size, bool by_liblzma);

// The coder goes on with the file in another way: by_liblzma as for message_progress_start.
void message_progress_coder(bool by_liblzma);

// Writes a progress line if one has been requested; otherwise returns at once. Call after
// each pass of the coding loop.
void message_progress_update();

// Ends the file's progress with its final line or summary, as the verbosity asks. These
// tell what went in and out in order (the stream's totals), also when liblzma's threads
// were busy further on.
void message_progress_end(bool success);

// A line at level v; no effect on the exit status.
void message(message_verbosity v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A warning (exit status 2) or an error (exit status 1).
void message_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void message_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A --robot record on standard error: the formatted text alone, without the program's
// name, once a progress line on the screen has been completed; no effect on the exit
// status.
void message_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An error, then exit status 1.
[[noreturn]] void message_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "Internal error (bug)", fatal.
[[noreturn]] void message_bug();

// "Cannot establish signal handlers", fatal.
[[noreturn]] void message_signal_handler();

// The text for a liblzma result.
const char *message_strm(lzma_ret code);

// The memory line: what is needed and the limit in force, at level v.
void message_mem_needed(message_verbosity v, uint64_t memusage);

// Room for a filter chain description; four filters always fit.
constexpr size_t FILTERS_STR_SIZE = 512;

// Writes filters (terminated by LZMA_VLI_UNKNOWN) to buf as filter options of the command
// line. all_known: every LZMA option is known (otherwise only the dictionary size is).
void message_filters_to_str(char buf[FILTERS_STR_SIZE], const lzma_filter *filters, bool all_known);

// At level v, prints "Filter chain: ..." for a chain built for coding.
void message_filters_show(message_verbosity v, const lzma_filter *filters);

// num with a MiB or KiB suffix when that divides it exactly; a static buffer that the
// next call overwrites.
const char *uint32_to_optstr(uint32_t num);

// "Try `kiv --help' for more information."
void message_try_help();

// --help / --long-help and --version: print and exit.
[[noreturn]] void message_help(bool long_help);
[[noreturn]] void message_version();
