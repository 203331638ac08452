// Files coded side by side: with threads asked for and more than one file, each file is
// coded in a thread of its own as it would be alone, as many at once as the threads and
// the memory limit allow, and everything they say and do to the files is seen as if they
// had been coded one by one, in input order. The coder's own: the rest of the program
// sees coder_run and one file loop.
#pragma once

// For coder_run, with a name of the file loop. Returns true when the scheduler has taken
// the file (started it, or finished with it, in order); false leaves it to the caller to
// code it alone, as without the scheduler, once every file before it has been finished:
// when files are not coded side by side, and for standard input.
bool inflight_take(const char *name);

// Before the file loop reads from fd (the list of names) what may not be there yet: while
// it waits, what the files before say and write goes out and they are finished, as one by
// one, so that a program that sends a name once it has seen the last one's output does
// not wait for kiv. Returns at once when files are not coded side by side.
void inflight_wait_input(int fd);

// Waits for every file taken and finishes them in order; the threads end. Call once,
// after the last name.
void inflight_end();
