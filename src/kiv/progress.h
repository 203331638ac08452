// The progress indicator of kiv: a file's running line, its final line or summary, and the
// signals that ask for a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <lzma.h>

// Signals that request a progress update; zero-terminated.
extern const int message_progress_sigs[3];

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

// Whether the user asked for progress lines on the terminal now and then (-v there).
bool message_progress_is_automatic();

// The signals' progress request, which the main thread passes on to the file shown.
std::atomic<int> &message_progress_request();
