// A file's encoder or decoder started in its worker's stream, and the memory it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "coder_shared.h"

// Memory the .lzma decoder needs for the header at buf, which is_format_lzma has accepted;
// UINT64_MAX if its properties cannot be decoded.
uint64_t coder_start_lzma_alone_memusage(const uint8_t *buf);

// The memory that decoding the .kiv data beginning with first[0, size) needs in one thread,
// as its first block header tells; a little when it does not tell.
uint64_t coder_start_kiv_memusage(const uint8_t *first, size_t size);

// The memory the encoder of f's kind and threads (f.encoder, f.threads) takes.
uint64_t coder_start_encoder_memusage(const coder_file &f);

// The memory figure for the line that follows "Memory usage limit reached", of f's coder
// as it stands.
uint64_t coder_start_memusage_needed(const coder_file &f);

// Starts f's .kiv encoder of f.encoder with f.threads (and its --rsyncable cutter) in the
// worker's stream; returns liblzma's result.
lzma_ret coder_start_encoder(coder_file &f);

// Starts f's .kiv decoder, threaded when f.threads is 2 or more, with the hold-back when
// its input is followed; returns liblzma's result.
lzma_ret coder_start_decoder(coder_file &f);
