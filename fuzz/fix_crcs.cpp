// kiv_fuzz_fix_crcs FILE...: puts right the .kiv CRC32s in each file, as the fuzzer's
// post-processing did before the target read it, so that a stored finding replays
// without the fuzzer.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "crc_fixup.h"

int main(int argc, char **argv)
{
	int status = 0;
	for (int i = 1; i < argc; ++i) {
		std::ifstream in(argv[i], std::ios::binary);
		std::string data((std::istreambuf_iterator<char>(in)),
				 std::istreambuf_iterator<char>());
		if (!in.eof() && in.fail()) {
			perror(argv[i]);
			status = 1;
			continue;
		}
		in.close();
		kiv_fix_crcs(reinterpret_cast<uint8_t *>(data.data()), data.size());
		std::ofstream out(argv[i], std::ios::binary | std::ios::trunc);
		out.write(data.data(), static_cast<std::streamsize>(data.size()));
		if (!out) {
			perror(argv[i]);
			status = 1;
		}
	}
	return status;
}
