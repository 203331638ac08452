// What the fuzz drivers that run kiv as a child share: where kiv is, how the child is
// started so that the fuzzer sees its coverage and its crashes but it leaves the fork
// server alone, and how a crash of the child becomes the driver's.
#pragma once

#include <string>
#include <vector>

#include "process.h"

// The fixed set-up is done: under AFL++ the fork server starts here, so that each run
// begins after it.
void spawn_ready();

// Options for running the kiv built beside this program with args: the C locale and no
// option variables, unless the caller changes them. In the child the fork server's
// descriptors are closed (kiv's own instrumentation then writes its coverage into the
// fuzzer's map and starts no fork server), and the child dies with the driver when the
// fuzzer kills it for taking too long.
proc::Options spawn_kiv_options(const std::vector<std::string> &args);

// Whether a child's standard error holds a sanitizer's report; the notice of an
// allocation refused under the fuzzer's cap (allocator_may_return_null) is none.
bool spawn_sanitizer_report(const std::string &err);

// Ends the driver as a crash when the child died of a signal, had a sanitizer report
// (which ends it with a signal under the fuzzer, with status 1 elsewhere) or ran out of
// time, after printing what it wrote.
void spawn_check(const proc::Result &r, const std::string &what);

// Arguments of a driver that runs kiv: everything after its own name.
std::vector<std::string> spawn_args(int argc, char **argv);
