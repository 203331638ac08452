// The in-process fuzz drivers: one main (driver.cpp) for every driver, which defines
// driver_init and driver_run and nothing else.
//
// Built by AFL++'s compiler and started without operands, as afl-fuzz starts it, the
// program runs in persistent mode: the fork server starts after driver_init, and one
// process takes many test cases from shared memory. Otherwise (an ordinary build, or
// operands) it is a plain program: driver_run on each file named on the command line, or
// on standard input; that is how `make check` replays the kept corpus and the findings.
// Each input is handed over in a heap block of its exact size, so that the sanitizer
// sees a read past its end. The process ends with the worst outcome of its inputs as kiv
// ranks them (1 over 2 over 0); a property a driver checks that does not hold aborts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <lzma.h>
#include <string>

struct args_info;

// Once, before the first input (and before the fork server): the set-up of the code
// under test. argv is the program's own: the driver's arguments, then the input files.
// Returns the index in argv of the first input file (argc when there is none); the
// arguments before it are the driver's (kiv's options, for drivers that take them).
int driver_init(int argc, char **argv);

// Feeds one input to the code under test and checks what it did. Returns the exit
// status the program under test would end with on this input: 0, 1 or 2. Leaves nothing
// behind that could change the outcome of the next input.
int driver_run(const uint8_t *data, size_t size);

// Reports a property the driver checks that does not hold, and aborts: the fuzzer takes
// it for a crash.
[[noreturn]] void driver_fail(const char *what, const std::string &detail);

// The input as a stream that reads like a file of those bytes, for readers that take a
// FILE; the caller closes it.
FILE *driver_open_input(const uint8_t *data, size_t size);

// What the drivers of kiv's modules share (driver_kiv.cpp), besides main.h's exit-status
// record, which they keep in kiv's main's stead.
//
// kiv's start-up as its main does it (program name, standard descriptors, the C locale
// so that numbers print the same everywhere, messages, memory and thread limits).
void driver_kiv_init(char **argv);

// kiv's start-up, then the driver's arguments parsed as kiv parses its command line (and
// KIV_DEFAULTS and KIV_OPT), into the option globals; args, if not null, gets what
// args_parse gives. Returns the index in argv of the first operand, the first input
// file. Does not return on an option kiv refuses.
int driver_kiv_options(int argc, char **argv, args_info *args = nullptr);

// The exit status that the modules' warnings and errors have set since the last call,
// which clears it: 0, 2 or 1.
int driver_kiv_status();

// kiv's modules end the program through ravlib_exit, which these drivers define so that
// it throws driver_exit instead (a link-time seam: the program's own ravlib_exit is then
// not linked in). driver.cpp catches it: the input's outcome is that status. The drivers
// use the modules' returning forms where there are any, so this is only the way out of
// the rare fatal paths they cannot tell in advance.
struct driver_exit {
	int status;
};

// The input as a regular file, for the code under test to open by the name returned: a
// file in memory (memfd_create) named by its link under /proc/self/fd, which io_open_src
// opens as it opens any named file it follows a link to, with a file description of its
// own. The same file for every input.
const char *driver_kiv_input_file(const uint8_t *data, size_t size);

// While it lives: standard input is the file of the last driver_kiv_input_file, read from
// its start, as when kiv reads a file redirected to it (not a regular file to kiv, which
// never looks).
class driver_stdin
{
      public:
	driver_stdin();
	~driver_stdin();
	driver_stdin(const driver_stdin &) = delete;
	driver_stdin &operator=(const driver_stdin &) = delete;

      private:
	int saved_;
};

// While it lives (or until end()): standard output and standard error go into files in
// memory, emptied first; or standard output into a pipe (to_pipe), which a thread of the
// driver's empties into its file, so that the code under test writes to something that
// is not a regular file. Afterwards out() is the file of what was written to standard output and
// messages() what went to standard error, without the sanitizer's notices of allocations
// it refused (run.sh caps them).
class driver_capture
{
      public:
	explicit driver_capture(bool to_pipe);
	~driver_capture();
	driver_capture(const driver_capture &) = delete;
	driver_capture &operator=(const driver_capture &) = delete;

	// Puts the descriptors back, after what the streams still hold.
	void end();
	int out() const;
	uint64_t out_size() const;
	std::string messages() const;

      private:
	class pipe_copier *copier_; // null without a pipe
	bool ended_ = false;
};

// Fails (driver_fail(what)) unless the file fd of size bytes holds want[0, n) at offset at.
void driver_expect_bytes(int fd, uint64_t size, uint64_t at, const uint8_t *want, size_t n,
			 const char *what);

// The indexes of the file data[0, size), as liblzma reads them (lzma_file_info_decoder,
// under kiv's memory limit for listing); null where it cannot. The caller ends them.
lzma_index *driver_liblzma_indexes(const uint8_t *data, size_t size);

// Calls run(name), kiv's operation on one file, while capture has its output, and fails
// (driver_fail) if it ends the program (ravlib_exit, for a file only ever an internal
// error).
void driver_kiv_file(void (*run)(const char *), const char *name, driver_capture *capture);
