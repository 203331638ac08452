// Puts right the CRC32s of the .kiv structures that a mutation broke, so that fuzzing
// reaches the code behind liblzma's checksum tests: stream headers and footers, index
// fields and block headers, found by walking the data back from its end as list mode
// does. The data of blocks and their checks stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>

// Rewrites in place every CRC32 field it can locate in data[0, size).
void kiv_fix_crcs(uint8_t *data, size_t size);
