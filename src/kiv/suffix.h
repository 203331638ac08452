// Destination names from source names.
#pragma once

// Returns a new heap string (caller frees), or null after reporting why none can be made.
char *suffix_get_dest_name(const char *src_name);

// --suffix: fatal if suffix is empty or holds '/'.
void suffix_set(const char *suffix);
