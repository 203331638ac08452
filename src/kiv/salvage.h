// --salvage: every intact block of a damaged .kiv file, zeros in place of the lost blocks
// whose size is known, and a report of exactly what was lost.
#pragma once

#include <cstddef>
#include <lzma.h>
#include <memory>

#include "file_io.h"
#include "owned.h"

// What one salvager of files keeps from one file to the next.
struct salvage_worker {
	std::unique_ptr<io_buf[]> window; // the source window, allocated for the first file
	io_buf out;                       // the output buffer
	owned_stream decoder;             // the block decoder, set up again for each block
	owned_index_hash hash;            // a forward walk's record of the stream's blocks
};

// Decodes the .kiv file of pair block by block into its destination (open unless in test
// mode, which writes nothing), through worker; first holds the size bytes already read
// from its start. Reports each lost or damaged region and, after any, a summary (with
// --robot, records instead); damage sets pair->keep_src. Returns true when the work
// stopped: a read or write failure (reported) or a termination signal.
bool salvage_run(salvage_worker *worker, file_pair *pair, const io_buf *first, size_t size);

// What --salvage says of a .lzma or, if raw, a raw file, which have no blocks, after the
// normal decoder ended with ret (LZMA_STREAM_END when it reached the end) having coded
// strm's totals. Returns whether it stopped at damage and the destination keeps what
// came before it (pair->keep_src is then set).
bool salvage_has_kept_unblocked(file_pair *pair, const lzma_stream *strm, lzma_ret ret, bool raw);
