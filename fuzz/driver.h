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
#include <string>

// Once, before the first input (and before the fork server): the set-up of the code
// under test. argv is the program's own.
void driver_init(char **argv);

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
