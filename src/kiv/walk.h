// -r: walks of directory trees that feed their files to the per-file operation.
#pragma once

// Hands name to run as it is, or, when name is a directory (reached as a named file would
// be: through a link only with -f, -c, -t or -l), every regular file below it that the mode
// takes by its name (suffix_walk_takes), each as a name under name. Within a directory
// the names go in byte order, and a subdirectory is walked when its name comes up. Links
// are not followed and other files are skipped, both named at -v only; a directory that
// is one of its own ancestors (a loop through a bind mount) is not walked again, nor is
// the --output-dir where the walk comes to it (both named at -v too). Errors
// are reported and the walk goes on; a termination signal ends it before the next name.
// Memory: the directories of the current path, each with its entries.
void walk_run(const char *name, void (*run)(const char *name));
