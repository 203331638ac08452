// The compression settings every file is coded with: the filter chain from a preset or the
// filter options, the check, the block size, and how .kiv output is coded (one block,
// blocks in this thread, or liblzma's threads), sized against the memory limit once,
// before the first file; and the thread counts and their notes that the run shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "rsyncable.h"

// At most this many filters in a chain.
constexpr size_t CODER_FILTERS_MAX = 4;

// The most threads liblzma's multi-threaded coders take, and the largest block size its
// encoder takes (the largest 64-bit number over that thread count).
constexpr uint32_t CODER_THREADS_MAX = 16384;
constexpr uint64_t CODER_BLOCK_SIZE_MAX = UINT64_MAX / CODER_THREADS_MAX;

// How long lzma_code may wait for the threads before it returns with nothing done, in
// milliseconds: short enough that the loop soon sees a progress request or a termination
// signal (liblzma's threads block every signal, so they all come to this one), long
// enough not to wake up for nothing.
constexpr uint32_t CODER_MT_TIMEOUT = 300;

// How .kiv output is coded.
enum encoder_kind {
	ENCODER_PLAIN,  // liblzma's single-threaded encoder: one block without sizes
	ENCODER_BLOCKS, // blocks of the block size, in this thread (blocks.h)
	ENCODER_MT,     // the same blocks, by liblzma's threaded encoder
};

// What coder_set_compression_settings settled; unused when it was not called.
struct coder_settings {
	std::array<lzma_filter, CODER_FILTERS_MAX + 1> filters; // the chain, terminated
	lzma_check check;                                       // of new .kiv streams
	encoder_kind encoder;                                   // of .kiv output
	lzma_mt mt_options; // ENCODER_MT: the threaded encoder's, with the threads that fit
	// ENCODER_BLOCKS and ENCODER_MT: uncompressed bytes a block, the most with --rsyncable.
	uint64_t block_size;
	bool rsyncable;                // compressing with --rsyncable
	rsyncable_rule rsyncable_cuts; // then where blocks end
};

// --check: new_check has been found supported.
void coder_set_check(lzma_check new_check);

// -0 ... -9: sets the preset and drops every filter added so far.
void coder_set_preset(size_t new_preset);

// -e: use the extreme variant of the preset.
void coder_set_extreme();

// Appends a filter; the chain takes over options. Fatal after four filters.
void coder_add_filter(lzma_vli id, void *options);

// --block-size: .kiv output is cut into blocks of new_block_size uncompressed bytes, also
// without threads; 0 restores the default (liblzma's block size for the chain with
// threads, one block without).
void coder_set_block_size(uint64_t new_block_size);

// --rsyncable: .kiv output is cut into blocks where the content says (rsyncable.h), with
// the block size as their average, also without threads.
void coder_set_rsyncable();

// Builds, checks and sizes the chain against the memory limit; fatal on any problem.
// Call once, when compressing or when the raw format is used.
void coder_set_compression_settings();

// The settings for every file; the chain of the raw format also when decompressing.
const coder_settings &coder_settings_get();

// The threads to ask liblzma for: 1 unless the user asked for threads.
uint32_t coder_threads_wanted();

// With -vv, once in the run: how many threads may code.
void coder_note_threads(uint32_t threads);

// With -vv and -T, once in the run: a format that liblzma codes only in one thread.
void coder_note_one_thread();

// Of wanted threads for the file name, as many as can be started now: 0 if that is fewer
// than two, since one thread codes best in this one. -vv tells a shortfall.
uint32_t coder_threads_startable(const char *name, uint32_t wanted);
