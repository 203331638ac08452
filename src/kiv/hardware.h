// Memory usage limits and the thread limit.
#pragma once

#include <cstdint>

#include "args.h"

// Defaults: no limits, as many threads as cores. Call before option parsing.
void hardware_init();

// Sets one or both limits; is_percentage takes new_memlimit (1-100) as a share of RAM;
// 0 removes the limit.
void hardware_memlimit_set(uint64_t new_memlimit, bool set_compress, bool set_decompress,
			   bool is_percentage);

// The limit for compressing (MODE_COMPRESS) or for everything else; UINT64_MAX if none.
uint64_t hardware_memlimit_get(operation_mode mode);

// --info-memory: prints the limits and exits.
[[noreturn]] void hardware_memlimit_show();

// 0 means the number of processor cores (1 if unknown).
void hardware_threadlimit_set(uint32_t new_threadlimit);
uint32_t hardware_threadlimit_get();

// Whether the user asked for threads (-T with a value other than 1, given last); only
// then does the coder use more than one.
void hardware_threads_request(bool requested);
bool hardware_threads_requested();

// The memory that threads may take when coding in mode before fewer are used: the limit
// for mode if one is set, otherwise a quarter of the physical memory; never more than the
// limit on the process's address space.
uint64_t hardware_memlimit_threading_get(operation_mode mode);

// The limit on the process's address space (ulimit -v) when it is what bounds the memory
// for threads in mode, being below the other bound; 0 when it is not.
uint64_t hardware_address_space_bound(operation_mode mode);

// The physical memory in bytes (128 MiB when the system does not tell).
uint64_t hardware_physmem_get();

// How many of wanted threads this process can have running at once now, found by
// starting them (with every signal blocked) and ending them again: fewer when a limit on
// processes or on address space stops the rest.
uint32_t hardware_threads_startable(uint32_t wanted);
