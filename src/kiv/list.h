// List mode: the streams and blocks of .kiv files, read from their indexes and block
// headers, printed for people or, with --robot, for scripts.
#pragma once

// Lists one input (a path or stdin_filename) on standard output; reports its own
// problems and leaves the file in place. The format is .kiv or auto (args_parse refuses
// the others in list mode).
void list_file(const char *filename);

// After the last file: the totals (with --robot always, otherwise for two or more
// listed files).
void list_totals();

// Forgets the files listed so far, as at the start of a run: the totals start from
// nothing and the next human-readable listing prints its headings again. For the fuzz
// driver of the listing, which lists one input after the other in one process.
void list_reset();
