// The records that the coder and the modules it is split into (coder_start, coder_worker)
// share: a worker's stream and buffers and one file being coded; no other module includes
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "blocks.h"
#include "coder.h"
#include "coder_settings.h"
#include "file_io.h"
#include "holdback.h"
#include "plan.h"
#include "rsyncable.h"
#include "salvage.h"

// What one coder of files keeps from one file to the next: liblzma sets up an encoder or
// decoder of the same kind again in what the stream holds, instead of allocating it anew,
// and the buffers are no file's.
struct coder_worker {
	lzma_stream strm = LZMA_STREAM_INIT; // every file's encoder or decoder in turn
	io_buf in_buf;                       // the input; strm.next_in points into it
	io_buf out_buf;                      // the output when it is not coded into the stage
	blocks_coder blocks;                 // the blocks' encoder (ENCODER_BLOCKS)
	salvage_worker salvage;              // what --salvage keeps from file to file
	io_stage stage;                      // the file layer's gathering and reading ahead
};

// One file being coded: begun afresh for each file, owned by whoever codes it.
struct coder_file {
	coder_worker *worker = nullptr;       // the stream and buffers it is coded through
	file_pair *pair = nullptr;            // its source and destination
	encoder_kind encoder = ENCODER_PLAIN; // of .kiv output: ENCODER_MT may fall back
	rsyncable_cutter cutter;              // --rsyncable: where its blocks end
	decode_plan plan;                     // of .kiv input: how many threads decode it
	uint32_t threads = 0;                 // of its threaded coder now; 0 without one
	bool mt_decoder = false;              // it goes through the threaded decoder
	bool following = false;               // its input is followed for the hold-back
	bool written = false;                 // output has gone to the file layer
	uint64_t in_read = 0;                 // bytes read from the source so far
	size_t in_first = 0;                  // of which the first read's, in in_buf at first
	uint64_t replay_pos = 0;              // after starting over: what is read again,
	uint64_t replay_end = 0;              // by position in the source
	uint64_t chunk_pos = 0;               // where in the input in_buf's first byte is
	uint64_t final_chunk = UINT64_MAX;    // where the read that met the end began
	unsigned checks_told = 0;             // warnings given of checks it cannot verify
	unsigned checks_seen = 0;             // such checks reported since the coder started
	plan_tail tail;                       // the threaded decoder's input before in_buf
	holdback hold;                        // its BCJ blocks held back, when followed
	const char *hold_untold = nullptr;    // -vv: its name until the hold-back is told
	lzma_ret stop_ret = LZMA_OK;          // what stopped coder_init or coder_normal
	bool kiv_input = false;               // its input was taken for .kiv
	const coder_lease *lease = nullptr;   // what the scheduler lends it beside others
	uint64_t threads_memory = 0;          // for its decoder's threads, as lent; 0: default
};
