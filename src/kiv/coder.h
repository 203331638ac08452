// The per-file coding pipeline: one input compressed, decompressed or tested through
// liblzma, from its first read to its destination's close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "file_io.h"

// Whether the data that begins with buf[0, size) (the first read of an input) is taken
// for .kiv (the stream header's magic bytes) or for .lzma (a 13-byte header with
// properties liblzma accepts, a dictionary of 2^n or 2^n + 2^(n-1) bytes or UINT32_MAX,
// and an unknown size or one of at most 2^38 bytes) when decompressing. The coder's own
// test, declared here for the fuzz driver of the recognition.
bool coder_is_format_kiv(const uint8_t *buf, size_t size);
bool coder_is_format_lzma(const uint8_t *buf, size_t size);

// Compresses, decompresses or tests one input (a path or stdin_filename) with the
// settings of coder_settings.h; reports its own problems.
void coder_run(const char *filename);

// Before the file loop reads the next name from fd, when the read may wait: with files
// coded side by side, what the files before say and write goes out meanwhile (see
// inflight_wait_input).
void coder_run_wait_input(int fd);

// Ends the run's coding: waits for the files still in flight beside each other and
// finishes them in order. Call once, after the last coder_run.
void coder_run_end();

// What the scheduler lends a file that is coded beside others (all null or 0 when coded
// alone, as coder_run does).
struct coder_lease {
	uint32_t threads; // at most this many threads: 1 codes the file in the calling one
	// Called once, before the file's coder takes bytes of memory (threads: it decodes with
	// threads and takes what it is given for them): blocks until they fit beside the other
	// files, and returns the memory the file may take (at least bytes).
	uint64_t (*reserve)(void *arg, uint64_t bytes, bool threads);
	// How many of wanted threads a decoder may have, at least one (never blocks).
	uint32_t (*allow)(void *arg, uint32_t wanted);
	const std::atomic<int> *cancel; // set when the file is to stop
	void *arg;
};

// The stream, the buffers and what else a coder of files keeps from one file to the next:
// one for each thread that codes files. Its life is coder_worker.cpp's.
struct coder_worker;

// A worker for a thread that codes files beside others, its streams' memory taken from
// malloc rather than calloc; null if the memory cannot be had.
coder_worker *coder_worker_new();

// Ends what the worker's stream holds and frees the worker; null is allowed.
void coder_worker_free(coder_worker *worker);

// Frees what the worker keeps of its last file's coder (the next file sets it up again).
void coder_worker_shed(coder_worker *worker);

// The threads that the file of pair, open and not yet read, can use when compressed: more
// than one only for a .kiv file of several blocks with threads asked for.
uint32_t coder_threads_useful(const file_pair *pair);

// Codes the open pair through worker, with what lease lends: the first read, the coder,
// the destination created and filled. Leaves the pair open for its closing. Returns
// whether the file succeeded.
bool coder_code_pair(coder_worker *worker, file_pair *pair, const coder_lease *lease);
