// The option strings of the filter options (--lzma1, --lzma2, the BCJ filters, --delta).
#pragma once

#include <lzma.h>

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
