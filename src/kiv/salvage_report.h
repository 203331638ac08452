// What the salvage decoder tells of a file: each lost or damaged region and each intact
// block as it is found, and the summary; with --robot as records on standard error.
#pragma once

#include <cstdint>
#include <lzma.h>

enum region_kind {
	REGION_LOST,    // data of known length, zeros in its place
	REGION_UNKNOWN, // data of unknown length, nothing in its place
	REGION_DAMAGED, // damaged structure, no data lost
	// A damaged stream header whose check cannot be known, no data lost: its stream's
	// blocks cannot be verified, and are lost regions of their own.
	REGION_UNVERIFIABLE,
};

// What one file's report has counted.
struct salvage_totals {
	uint64_t intact_blocks = 0;
	uint64_t lost_blocks = 0;
	uint64_t intact_bytes = 0;
	uint64_t lost_bytes = 0;
	uint64_t unknown = 0; // regions of unknown length
	uint64_t damaged = 0; // regions of damaged structure (REGION_DAMAGED, REGION_UNVERIFIABLE)
};

// One lost or damaged region of the file name, counted in totals: coff and clen in the
// file, uoff (and for REGION_LOST ulen) in the output, lost for why; follows says whether
// anything comes after it, memusage (if not 0) what a block lost for memory needed.
void salvage_report(salvage_totals *totals, const char *name, region_kind kind, uint64_t coff,
		    uint64_t clen, uint64_t uoff, uint64_t ulen, lzma_ret why, bool follows,
		    uint64_t memusage = 0);

// An intact block, counted in totals; with --robot -v its record.
void salvage_report_intact(salvage_totals *totals, uint64_t coff, uint64_t clen, uint64_t uoff,
			   uint64_t ulen, lzma_check check);

// The summary of the file name after its damage, if any; with --robot always.
void salvage_report_summary(const salvage_totals &t, const char *name);

// A stream of the file name begins: its check must be one this liblzma verifies, or it is
// said once.
void salvage_report_stream(const char *name, lzma_check check);
