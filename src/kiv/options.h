// The option strings of the filter options (--lzma1, --lzma2, the BCJ filters, --delta).
#pragma once

#include <lzma.h>

// The RISC-V filter came with liblzma 5.6.0; a build against an older library still
// knows its id, to name it and to refuse it.
#ifndef LZMA_FILTER_RISCV
#define LZMA_FILTER_RISCV LZMA_VLI_C(0x0B)
#endif

// "name=value,..." (null or empty: the defaults, preset 6) to a new heap record that the
// caller frees with free(); fatal on anything invalid.
lzma_options_lzma *options_lzma(const char *str);

// "start=N" to a new heap record (default start offset 0); fatal on anything invalid.
lzma_options_bcj *options_bcj(const char *str);

// "dist=N" to a new heap record (byte-wise, default distance 1); fatal on anything
// invalid.
lzma_options_delta *options_delta(const char *str);

// The same parsers for a caller that goes on after an invalid string (the fuzz driver of
// the option strings): they print the same messages and return null instead of ending
// the program.
lzma_options_lzma *options_lzma_try(const char *str);
lzma_options_bcj *options_bcj_try(const char *str);
lzma_options_delta *options_delta_try(const char *str);

// Ends the program with a message when the chain has a filter that the liblzma kiv runs
// with lacks because it came in a later version (ARM64, RISC-V); encoding tells whether
// the chain encodes or decodes.
void options_check_supported(const lzma_filter *filters, bool encoding);
