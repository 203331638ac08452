// An AFL++ custom mutator that only post-processes: every input AFL++ makes gets its
// .kiv CRC32s put right before the target reads it (AFL_CUSTOM_MUTATOR_LIBRARY).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crc_fixup.h"

namespace
{

struct mutator_state {
	uint8_t *buf = nullptr;
	size_t size = 0;
};

} // namespace

extern "C" {

void *afl_custom_init(void *, unsigned int)
{
	return new mutator_state;
}

size_t afl_custom_post_process(void *data, uint8_t *in, size_t in_size, uint8_t **out)
{
	auto *s = static_cast<mutator_state *>(data);
	if (in_size > s->size) {
		void *p = realloc(s->buf, in_size);
		if (p == nullptr) {
			*out = in; // unchanged rather than nothing
			return in_size;
		}
		s->buf = static_cast<uint8_t *>(p);
		s->size = in_size;
	}
	if (in_size > 0)
		memcpy(s->buf, in, in_size);
	kiv_fix_crcs(s->buf, in_size);
	*out = s->buf;
	return in_size;
}

void afl_custom_deinit(void *data)
{
	auto *s = static_cast<mutator_state *>(data);
	free(s->buf);
	delete s;
}
}
