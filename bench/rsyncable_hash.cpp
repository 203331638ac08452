// The boundary finder of --rsyncable alone, as the coder runs it: over a file in memory,
// in pieces of kiv's 8 KiB buffers.
//
//   rsyncable_hash FILE AVERAGE     prints "MB/s blocks": the finder's speed, and the
//                                   blocks it cuts FILE into for blocks of AVERAGE bytes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kiv/coder_settings.h"
#include "kiv/rsyncable.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: rsyncable_hash FILE AVERAGE\n", stderr);
		return 2;
	}
	std::ifstream in(argv[1], std::ios::binary);
	const std::vector<char> data{std::istreambuf_iterator<char>(in),
				     std::istreambuf_iterator<char>()};
	if (!in || data.empty()) {
		fprintf(stderr, "rsyncable_hash: %s: cannot be read, or empty\n", argv[1]);
		return 1;
	}
	const uint64_t average = strtoull(argv[2], nullptr, 10);
	if (average == 0) {
		fputs("rsyncable_hash: AVERAGE must be a number above 0\n", stderr);
		return 2;
	}
	const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
	constexpr size_t piece = 8192;

	// Passes over the data until half a second has gone, for a time the clock can tell.
	uint64_t passes = 0;
	uint64_t blocks = 0;
	const auto start = std::chrono::steady_clock::now();
	double seconds = 0;
	do {
		rsyncable_finder finder;
		finder.rule = rsyncable_rule_for(average, CODER_BLOCK_SIZE_MAX);
		blocks = 0;
		for (size_t pos = 0; pos < data.size();) {
			const size_t size = std::min(piece, data.size() - pos);
			for (size_t done = 0; done < size;) {
				bool boundary = false;
				done += rsyncable_scan(&finder, bytes + pos + done, size - done,
						       &boundary);
				blocks += boundary;
			}
			pos += size;
		}
		++passes;
		seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
				  .count();
	} while (seconds < 0.5);

	// The end of the data ends a block that no boundary ended.
	printf("%.0f %llu\n", static_cast<double>(data.size() * passes) / seconds / 1e6,
	       static_cast<unsigned long long>(blocks + 1));
	return 0;
}
