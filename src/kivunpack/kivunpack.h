// The decoder loop of kivunpack and oldunpack. The fuzz drivers call it in-process: they
// build kivunpack.cpp (with or without KIVUNPACK_LZMA) with KIV_NO_MAIN, which leaves
// out the program's options and main.
#pragma once

#include <cstdio>
#include <lzma.h>

// Decodes one input, file, to standard output through strm, setting up the variant's
// decoder on strm first. Returns true on failure, after reporting it under filename (the
// program then ends with status 1).
bool uncompress(lzma_stream *strm, FILE *file, const char *filename);
