// The per-file coding pipeline: one input compressed, decompressed or tested through
// liblzma, from its first read to its destination's close.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the data that begins with buf[0, size) (the first read of an input) is taken
// for .kiv (the stream header's magic bytes) or for .lzma (a 13-byte header with
// properties liblzma accepts, a dictionary of 2^n or 2^n + 2^(n-1) bytes or UINT32_MAX,
// and an unknown size or one of at most 2^38 bytes) when decompressing. The coder's own
// test, declared here for the fuzz driver of the recognition.
bool coder_is_format_kiv(const uint8_t *buf, size_t size);
bool coder_is_format_lzma(const uint8_t *buf, size_t size);

// Compresses, decompresses or tests one input (a path or stdin_filename) with the
// settings of coder_settings.h; reports its own problems.
void coder_run(const char *filename);
