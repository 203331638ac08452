// What the in-process fuzz drivers share: kiv's start-up, the exit-status record that
// kiv's main would keep, and the input.
#pragma once

#include <string>

// Starts kiv's modules as kiv's main does (program name, standard descriptors, the C
// locale, messages, memory limits), then reads the whole input: the file named by
// argv[1], or standard input. Ends the process with status 1 if it cannot be read.
std::string driver_start(int argc, char **argv);

// The exit status the modules' warnings and errors have set so far: 0, 2 or 1.
int driver_status();

// Reports a property the driver checks that does not hold, and aborts: the fuzzer takes
// it for a crash.
[[noreturn]] void driver_fail(const char *what, const std::string &detail);
