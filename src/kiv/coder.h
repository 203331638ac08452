// Filter chain, compression settings and the per-file coding pipeline.
#pragma once

#include <cstddef>
#include <lzma.h>

// --check: new_check has been found supported.
void coder_set_check(lzma_check new_check);

// -0 ... -9: sets the preset and drops every filter added so far.
void coder_set_preset(size_t new_preset);

// -e: use the extreme variant of the preset.
void coder_set_extreme();

// Appends a filter; the chain takes over options. Fatal after four filters.
void coder_add_filter(lzma_vli id, void *options);

// Builds, checks and sizes the chain against the memory limit; fatal on any problem.
// Call once, when compressing or when the raw format is used.
void coder_set_compression_settings();

// Compresses, decompresses or tests one input (a path or stdin_filename); reports its
// own problems.
void coder_run(const char *filename);
