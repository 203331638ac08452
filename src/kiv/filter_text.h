// The text form of a filter chain, as the command line's filter options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <lzma.h>

#include "message.h"

// Room for a filter chain description; four filters always fit.
constexpr size_t FILTERS_STR_SIZE = 512;

// Writes filters (terminated by LZMA_VLI_UNKNOWN) to buf as filter options of the command
// line. all_known: every LZMA option is known (otherwise only the dictionary size is).
void message_filters_to_str(char buf[FILTERS_STR_SIZE], const lzma_filter *filters, bool all_known);

// At level v, prints "Filter chain: ..." for a chain built for coding.
void message_filters_show(message_verbosity v, const lzma_filter *filters);

// num with a MiB or KiB suffix when that divides it exactly; a static buffer that the
// next call overwrites.
const char *uint32_to_optstr(uint32_t num);
