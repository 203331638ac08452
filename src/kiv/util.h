// Allocation, number parsing and formatting, and the terminal checks.
#pragma once

#include <cstddef>
#include <cstdint>

enum nicestr_unit {
	NICESTR_B = 0,
	NICESTR_KIB,
	NICESTR_MIB,
	NICESTR_GIB,
	NICESTR_TIB,
};

// realloc that ends the program when memory runs out; size > 0.
void *xrealloc(void *ptr, size_t size);

// strdup that ends the program when memory runs out.
char *xstrdup(const char *src);

// Parses value (blanks, digits, optional KiB/MiB/GiB multiplier, or "max") within
// [min, max]; ends the program with a message naming name on anything else.
uint64_t str_to_uint64(const char *name, const char *value, uint64_t min, uint64_t max);

// str_to_uint64 for a caller that goes on after a bad value (the fuzz driver of the
// parser): stores the number in *result, or prints the same messages and returns true
// instead of ending the program.
bool str_to_uint64_try(const char *name, const char *value, uint64_t min, uint64_t max,
		       uint64_t *result);

// Whole MiB, rounded up.
uint64_t round_up_to_mib(uint64_t n);

// Decimal text with the locale's grouping, in result buffer slot (0-3).
const char *uint64_to_str(uint64_t value, uint32_t slot);

// Size text in units of 1024 between unit_min and unit_max, in result buffer slot (0-3).
const char *uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
			      bool always_also_bytes, uint32_t slot);

// Appends formatted text at *pos, advancing *pos and shrinking *left; once the text
// does not fit, *left becomes 0 and later calls write nothing.
void my_snprintf(char **pos, size_t *left, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

// True (after an error message) if filename is empty.
bool is_empty_filename(const char *filename);

// True (after an error message) if standard input / output is a terminal.
bool is_tty_stdin();
bool is_tty_stdout();
