// A fault for fuzz_list to find (fuzz_list_fault, run by the test suite): the listing
// gets liblzma's check of a block header against the index as if it passed the block's
// total size (its unpadded size rounded up to four bytes) where the unpadded size
// belongs, so that every block with padding is refused. Linked with
// --wrap=lzma_block_compressed_size, which sends kiv's calls here; the driver's own
// reading of the block headers does not call it.

#include <lzma.h>

extern "C" lzma_ret __real_lzma_block_compressed_size(lzma_block *block, lzma_vli unpadded_size);

extern "C" lzma_ret __wrap_lzma_block_compressed_size(lzma_block *block, lzma_vli unpadded_size)
{
	const lzma_vli total_size = (unpadded_size + 3) & ~lzma_vli{3};
	return __real_lzma_block_compressed_size(block, total_size);
}
