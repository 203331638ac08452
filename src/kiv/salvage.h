// --salvage: every intact block of a damaged .kiv file, zeros in place of the lost blocks
// whose size is known, and a report of exactly what was lost.
#pragma once

#include <cstddef>
#include <lzma.h>

#include "file_io.h"

// Decodes the .kiv file of pair block by block into its destination (open unless in test
// mode, which writes nothing); first holds the size bytes already read from its start.
// Reports each lost or damaged region and, after any, a summary (with --robot, records
// instead); damage sets pair->keep_src. Returns false when the work stopped: a read or
// write failure (reported) or a termination signal.
bool salvage_run(file_pair *pair, const io_buf *first, size_t size);

// What --salvage says of a .lzma or, if raw, a raw file, which have no blocks, after the
// normal decoder ended with ret (LZMA_STREAM_END when it reached the end) having coded
// strm's totals. Returns true if it stopped at damage: the destination then keeps what
// came before it, and pair->keep_src is set.
bool salvage_unblocked(file_pair *pair, const lzma_stream *strm, lzma_ret ret, bool raw);
