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
