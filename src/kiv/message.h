// Every message of kiv: verbosity, warnings and errors, file-name lines, liblzma texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <string_view>

enum message_verbosity {
	V_SILENT = 0,
	V_ERROR,
	V_WARNING,
	V_VERBOSE,
	V_DEBUG,
};

// Signals that request a progress update; zero-terminated.
extern const int message_progress_sigs[3];

// The pieces of what a file says, in the order it says them, when its lines must wait for
// the files before it (the coder's files side by side, each in a thread of its own).
enum message_piece : uint8_t {
	MESSAGE_TEXT,     // bytes for standard error
	MESSAGE_PROGRESS, // a progress line that was asked for: bytes for standard error
	MESSAGE_NAME,     // a file-name line, without the empty line before a second one
	MESSAGE_ONCE,     // a line said once in the run: its key, then its bytes
	MESSAGE_STATUS,   // an exit status to record: one byte
};

// The lines said once in the run, whoever says them first.
enum message_once_key : uint8_t {
	MESSAGE_ONCE_THREADS,    // how many threads may code
	MESSAGE_ONCE_ONE_THREAD, // a format that is coded in one thread
	MESSAGE_ONCE_KEYS,
};

// Where a file's pieces go instead of standard error. put keeps them in order for
// message_replay; fatal is called after a fatal error's line and must not return.
struct message_sink {
	void (*put)(void *arg, message_piece piece, std::string_view bytes);
	[[noreturn]] void (*fatal)(void *arg);
	void *arg;
};

// The progress indicator of one file.
struct message_progress {
	bool started = false;
	bool active = false; // an automatic line ended by a carriage return is on the screen
	lzma_stream *strm = nullptr;
	bool by_liblzma = false; // figures from lzma_get_progress, not from the totals
	uint64_t start_time = 0; // microseconds
	uint64_t expected_in_size = 0;
	char percentage[16];
	char sizes[128];
	char speed[16];
	char elapsed[11];
	char remaining[11];
};

// One file as the message layer sees it: its place among the files, its name, its
// progress, and where its lines go. The main thread has one of its own for every file
// coded one by one; each file coded beside others has its own, with a sink.
struct message_file {
	uint32_t pos = 0;                          // its ordinal, from message_filename
	const char *name = nullptr;                // as given to message_filename
	bool name_printed = false;                 // its name line has been written
	message_progress progress;                 // its indicator
	const message_sink *sink = nullptr;        // null: its lines are written now
	std::atomic<int> *update_wanted = nullptr; // set when a progress line is asked for
	void *output_arg = nullptr;                // for the output hook, about this file
};

// The calling thread's lines are about file from now on (null: the main thread's own,
// written at once). update_wanted null means the signals' request.
void message_set_file(message_file *file);

// The output hook's argument for the calling thread's file (the file layer's pair).
void message_set_output(void *arg);

// On the main thread, in order: writes what a file with a sink put there, or records its
// status, as the file would have done at once without the sink.
void message_replay(message_piece piece, std::string_view bytes);

// Whether the user asked for progress lines on the terminal now and then (-v there).
bool message_progress_is_automatic();

// The signals' progress request, which the main thread passes on to the file shown.
std::atomic<int> &message_progress_request();

// Once at start-up, before options: notes whether stderr is a terminal and installs the
// progress-signal handler.
void message_init();

// hook is called before every message and progress line, so that the output coded before
// it is written first: the file layer's, which gathers output into larger writes; arg is
// message_set_output's. A failure it has is its own to report. null: none.
void message_set_output_hook(void (*hook)(void *arg));

void message_verbosity_increase();
void message_verbosity_decrease();
message_verbosity message_verbosity_get();

// Number of input files for the name lines; 0 when unknown. The files are counted from
// the first again (main calls it once, before the first).
void message_set_files(unsigned files);

// What message_set_files was given.
unsigned message_files_get();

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

// message, but only the first time in the run that key is said.
void message_once(message_once_key key, message_verbosity v, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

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
