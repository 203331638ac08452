// The help and version texts of kiv.
#pragma once

// --help (long_help false) or --long-help: prints to standard output and exits, with
// status 1 if standard output could not be written.
[[noreturn]] void message_help(bool long_help);

// --version, in the --robot form when that came before it: prints and exits as
// message_help does.
[[noreturn]] void message_version();
