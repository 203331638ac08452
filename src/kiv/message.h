// Every message of kiv: verbosity, warnings and errors, file-name lines, liblzma texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <lzma.h>
#include <string_view>

#include "progress.h"

enum message_verbosity {
	V_SILENT = 0,
	V_ERROR,
	V_WARNING,
	V_VERBOSE,
	V_DEBUG,
};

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

// Once at start-up, before options: notes whether stderr is a terminal and installs the
// progress-signal handler (message_progress_sigs).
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

// "Try `kiv --help' for more information."
void message_try_help();
