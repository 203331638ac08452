// Filter chain, compression settings and the per-file coding pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

// --check: new_check has been found supported.
void coder_set_check(lzma_check new_check);

// -0 ... -9: sets the preset and drops every filter added so far.
void coder_set_preset(size_t new_preset);

// -e: use the extreme variant of the preset.
void coder_set_extreme();

// Appends a filter; the chain takes over options. Fatal after four filters.
void coder_add_filter(lzma_vli id, void *options);

// The most threads liblzma's multi-threaded coders take, and the largest block size its
// encoder takes (the largest 64-bit number over that thread count).
constexpr uint32_t CODER_THREADS_MAX = 16384;
constexpr uint64_t CODER_BLOCK_SIZE_MAX = UINT64_MAX / CODER_THREADS_MAX;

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

// Whether the data that begins with buf[0, size) (the first read of an input) is taken
// for .kiv (the stream header's magic bytes) or for .lzma (a 13-byte header with
// properties liblzma accepts, a dictionary of 2^n or 2^n + 2^(n-1) bytes or UINT32_MAX,
// and an unknown size or one of at most 2^38 bytes) when decompressing. The coder's own
// test, declared here for the fuzz driver of the recognition.
bool coder_is_format_kiv(const uint8_t *buf, size_t size);
bool coder_is_format_lzma(const uint8_t *buf, size_t size);

// Compresses, decompresses or tests one input (a path or stdin_filename); reports its
// own problems.
void coder_run(const char *filename);
