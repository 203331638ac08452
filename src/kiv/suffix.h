// Destination names from source names.
#pragma once

// Returns a new heap string (caller frees), or null after reporting why none can be made
// (with quiet, null without a word).
char *suffix_get_dest_name(const char *src_name, bool quiet = false);

// In a tree walk: whether the mode takes a file by its name (compressing: it has none of
// the output format's suffixes; otherwise: it has a suffix of the format being read). A
// file it does not take is named at -v only: a tree of mixed files is no reason to warn.
bool suffix_walk_takes(const char *src_name);

// --suffix: fatal if suffix is empty or holds '/'.
void suffix_set(const char *suffix);
