// peekhdr's reader of the .lzma header. The fuzz driver calls it in-process: it builds
// peekhdr.cpp with KIV_NO_MAIN, which leaves out the program's options and main.
#pragma once

#include <cstdio>

// Prints the report for the header read from f (without the name line when f is
// stdin). Returns true on failure, after reporting it; ends the process when liblzma
// fails for other reasons than the data.
bool peekhdr(const char *name, FILE *f);
