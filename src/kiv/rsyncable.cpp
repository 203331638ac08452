#include "rsyncable.h"

#include <algorithm>
#include <array>

namespace
{

// The hash is a gear hash: hash = (hash << 1) + gear[byte] for each byte, so a byte's
// part in it has left the 64 bits 64 bytes later, and the hash after a byte is that of
// the 64 bytes up to it. The table is fixed: other values would cut other blocks, and the
// same input would no longer give the same file.
constexpr size_t WINDOW = 64;

// splitmix64's first 256 outputs from the seed 0, with the top bit cleared: a run of one
// byte value drives the hash to 2^64 - gear[byte], above 2^63, so it never cuts a long
// run of equal bytes into blocks of the minimum size.
constexpr std::array<uint64_t, 256> make_gear()
{
	std::array<uint64_t, 256> gear{};
	uint64_t seed = 0;
	for (uint64_t &value : gear) {
		seed += 0x9e3779b97f4a7c15;
		uint64_t z = seed;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
		z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
		value = (z ^ (z >> 31)) >> 1;
	}
	return gear;
}
constexpr std::array<uint64_t, 256> gear = make_gear();

} // namespace

rsyncable_rule rsyncable_rule_for(uint64_t average, uint64_t max_size_limit)
{
	rsyncable_rule rule;
	rule.average = average;
	rule.min_size = std::max<uint64_t>(average / 2, 1);
	rule.max_size = average > max_size_limit / 3 ? max_size_limit : average * 3;
	rule.max_size = std::max(rule.max_size, rule.min_size);
	// Past the minimum, a boundary once in average - min_size bytes: blocks then average
	// that much beyond it, less the few that reach the maximum (e^-5 of them).
	const uint64_t spread = average - std::min(average, rule.min_size);
	rule.threshold = spread <= 1 ? UINT64_MAX : UINT64_MAX / spread;
	return rule;
}

size_t rsyncable_scan(rsyncable_finder *finder, const uint8_t *data, size_t size, bool *boundary)
{
	const rsyncable_rule &rule = finder->rule;
	uint64_t in = finder->block_in;
	uint64_t hash = finder->hash;
	size_t pos = 0;
	*boundary = false;

	// The hash at the minimum covers only the 64 bytes before it: those before them are
	// not hashed at all.
	const uint64_t hash_from = rule.min_size > WINDOW ? rule.min_size - WINDOW : 0;
	if (in < hash_from) {
		pos = static_cast<size_t>(std::min<uint64_t>(size, hash_from - in));
		in += pos;
	}

	// Then up to the minimum the bytes go into the hash without ending the block.
	if (in + 1 < rule.min_size) {
		const size_t end =
			pos +
			static_cast<size_t>(std::min<uint64_t>(size - pos, rule.min_size - 1 - in));
		in += end - pos;
		for (; pos < end; ++pos)
			hash = (hash << 1) + gear[data[pos]];
	}

	if (pos < size) {
		const size_t start = pos;
		const size_t end =
			pos +
			static_cast<size_t>(std::min<uint64_t>(size - pos, rule.max_size - in));
		while (pos < end) {
			hash = (hash << 1) + gear[data[pos++]];
			if (hash < rule.threshold) {
				*boundary = true;
				break;
			}
		}
		in += pos - start;
		if (in == rule.max_size)
			*boundary = true;
	}

	if (*boundary) {
		in = 0;
		hash = 0;
	}
	finder->block_in = in;
	finder->hash = hash;
	return pos;
}

rsyncable_cutter rsyncable_start(const rsyncable_rule &rule)
{
	rsyncable_cutter cutter;
	cutter.finder.rule = rule;
	return cutter;
}

lzma_action rsyncable_narrow(rsyncable_cutter *cutter, lzma_stream *strm, lzma_action action)
{
	// Each byte is scanned once, also when the encoder takes only part of the input.
	if (!cutter->at_boundary && cutter->scanned < strm->avail_in)
		cutter->scanned +=
			rsyncable_scan(&cutter->finder, strm->next_in + cutter->scanned,
				       strm->avail_in - cutter->scanned, &cutter->at_boundary);
	cutter->hidden = strm->avail_in - cutter->scanned;
	strm->avail_in = cutter->scanned;
	return cutter->at_boundary ? LZMA_FULL_BARRIER : action;
}

lzma_ret rsyncable_widen(rsyncable_cutter *cutter, lzma_stream *strm, lzma_ret ret)
{
	cutter->scanned = strm->avail_in;
	strm->avail_in += cutter->hidden;
	cutter->hidden = 0;
	if (cutter->at_boundary && ret == LZMA_STREAM_END) {
		cutter->at_boundary = false;
		return LZMA_OK;
	}
	return ret;
}
