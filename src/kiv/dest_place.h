// Where a file's destination goes: beside its source, or below --output-dir in the
// directories made for it (removed again when the file fails); and where a file and its
// destination lie as names in directories, so that files in flight that would touch the
// same file are told apart.
#pragma once

#include <string>
#include <sys/types.h>

#include "file_io.h"

// --output-dir: opens dir, creating it and its parents as mkdir -p does, for every
// destination to come. Fatal if it is empty or cannot be made or opened (it is a file,
// say).
void io_output_dir_open(const char *dir);

// Whether the directory of this device and inode is the one io_output_dir_open opened
// (false without --output-dir).
bool io_is_output_dir(dev_t dev, ino_t ino);

// Where a file and its destination are, as names in directories (the device and inode of
// the directory, and the name in it), to tell whether two files coded at once would touch
// the same file.
struct io_names {
	dev_t src_dev = 0;
	ino_t src_ino = 0;
	std::string src; // the source's name in its directory
	dev_t dest_dev = 0;
	ino_t dest_ino = 0;
	std::string dest;            // the destination's name there; empty without one
	bool dest_in_output = false; // it is below --output-dir: dest is the path there
	bool unknown = false;        // a named link that -f follows: where it leads is not told
	bool replaces = false;       // -f: the destination is there, and goes when it begins
};

// Quietly finds io_names for src_name (a walk's entry, as io_open_src takes it) before it is
// opened, for a run that writes destinations.
void io_names_of(const char *src_name, io_names *names);

// Whether the files of a and b might touch the same file: a name of one is a name of the
// other, or where one leads is not told. A source named inside --output-dir is compared by
// its name alone with the destinations there.
bool io_names_meet(const io_names &a, const io_names &b);

// For file_io. Names the destination of pair (dest_name, a heap string) and finds its
// directory (dest_dir_fd, dest_base): beside the source, or below --output-dir, where the
// directories a walked file's destination needs are made. Returns true on failure
// (reported); dest_name is then null.
bool io_dest_place(file_pair *pair);

// Removes the directories io_dest_place made for pair's destination, which has failed,
// deepest first, as long as they are empty.
void io_dest_unmake(file_pair *pair);
