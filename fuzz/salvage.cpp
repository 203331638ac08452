// Fuzz driver for the salvage decoder: kiv -dc --salvage --robot -v -M 64MiB, run
// in-process on the input (as a file in memory), so that every intact block is named in a
// record. Its output goes into a regular file, where a lost block's bytes are taken back,
// or, for half the inputs (by their CRC32), into a pipe, where each block waits in memory.
// Then what it wrote is checked against liblzma and the records:
//   - each block reported intact decodes alone, with liblzma's block decoder, from the
//     bytes the record names to the very bytes written at its offset;
//   - each lost block of known length is zeros;
//   - the records' regions follow each other without gap or overlap and add up to the
//     output, as the summary says;
//   - the exit status is 1 when anything was lost, 2 for damage alone, 0 for none.
// Inputs that are not .kiv files (.lzma, where --salvage changes only what is kept) are
// only run.

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "coder.h"
#include "driver.h"
#include "message.h"

namespace
{

std::vector<std::string> split(const std::string &line)
{
	std::vector<std::string> fields;
	std::istringstream in(line);
	for (std::string f; std::getline(in, f, '\t');)
		fields.push_back(f);
	return fields;
}

uint64_t number(const std::string &field)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long long v = strtoull(field.c_str(), &end, 10);
	if (field.empty() || *end != '\0' || errno != 0)
		driver_fail("not a number in a record", field);
	return v;
}

// The written bytes, in a file of the given size.
struct output {
	int fd;
	uint64_t size;

	void expect(uint64_t at, const uint8_t *want, size_t size_want, const char *what) const
	{
		driver_expect_bytes(fd, size, at, want, size_want, what);
	}
};

lzma_check check_named(const std::string &name)
{
	static constexpr std::array<const char *, 4> names = {"None", "CRC32", "CRC64", "SHA-256"};
	static constexpr std::array<lzma_check, 4> checks = {LZMA_CHECK_NONE, LZMA_CHECK_CRC32,
							     LZMA_CHECK_CRC64, LZMA_CHECK_SHA256};
	for (size_t i = 0; i < names.size(); ++i)
		if (name == names[i])
			return checks[i];
	// Unknown-N: a check this liblzma does not verify.
	if (name.starts_with("Unknown-"))
		return static_cast<lzma_check>(number(name.substr(8)));
	driver_fail("no such check", name);
}

// The block of clen bytes at coff in the input, decoded with liblzma alone, must be what
// the output holds at uoff, ulen bytes of it.
void expect_block(std::string_view in, uint64_t coff, uint64_t clen, const output &out,
		  uint64_t uoff, uint64_t ulen, lzma_check check)
{
	if (coff > in.size() || clen > in.size() - coff || clen == 0)
		driver_fail("intact block outside the input", std::to_string(coff));
	const auto *p = reinterpret_cast<const uint8_t *>(in.data()) + coff;

	std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters;
	lzma_block block{};
	block.version = 1;
	block.check = check;
	block.filters = filters.data();
	block.header_size = lzma_block_header_size_decode(p[0]);
	if (p[0] == 0 || block.header_size > clen ||
	    lzma_block_header_decode(&block, nullptr, p) != LZMA_OK)
		driver_fail("intact block without a sound header", std::to_string(coff));
	block.ignore_check = !lzma_check_is_supported(check);

	// One stream for every block: liblzma keeps its dictionary when the next block's
	// is of the same size, where setting up a decoder of its own would allocate one for
	// each block (in the sanitizer's allocator, most of the driver's time).
	static lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_block_decoder(&strm, &block) != LZMA_OK)
		driver_fail("intact block that liblzma does not decode", std::to_string(coff));
	strm.next_in = p + block.header_size;
	strm.avail_in = clen - block.header_size;
	static std::array<uint8_t, 65536> buf;
	uint64_t at = uoff;
	lzma_ret ret;
	do {
		strm.next_out = buf.data();
		strm.avail_out = buf.size();
		ret = lzma_code(&strm, LZMA_FINISH);
		const size_t n = buf.size() - strm.avail_out;
		if (at + n > uoff + ulen)
			driver_fail("intact block longer than reported", std::to_string(coff));
		out.expect(at, buf.data(), n,
			   "intact block written otherwise than liblzma decodes it");
		at += n;
	} while (ret == LZMA_OK);
	// Anything but the end of the block ends the driver below: the stream is never set
	// up again after a failure.
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
		free(filters[i].options);
	if (ret != LZMA_STREAM_END || strm.avail_in != 0 || at != uoff + ulen)
		driver_fail("intact block that liblzma finds otherwise", std::to_string(coff));
}

void expect_zeros(const output &out, uint64_t uoff, uint64_t ulen)
{
	static const std::array<uint8_t, 65536> zeros{};
	for (uint64_t done = 0; done < ulen;) {
		const size_t n = static_cast<size_t>(std::min<uint64_t>(ulen - done, zeros.size()));
		out.expect(uoff + done, zeros.data(), n, "lost block not written as zeros");
		done += n;
	}
}

} // namespace

int driver_init(int, char **argv)
{
	driver_kiv_init(argv);
	static char *kiv_argv[] = {argv[0],
				   const_cast<char *>("-dc"),
				   const_cast<char *>("--salvage"),
				   const_cast<char *>("--robot"),
				   const_cast<char *>("-v"),
				   const_cast<char *>("-M"),
				   const_cast<char *>("64MiB"),
				   nullptr};
	args_info info;
	args_parse(&info, 7, kiv_argv);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	const std::string_view in(reinterpret_cast<const char *>(data), size);
	const char *name = driver_kiv_input_file(data, size);
	message_set_files(1);

	driver_capture capture((lzma_crc32(data, size, 0) & 1) != 0);
	coder_run(name);
	capture.end();
	const std::string messages = capture.messages();
	const output out{capture.out(), capture.out_size()};

	// A .lzma file has no blocks to check: the salvage decoder never sees it.
	static constexpr std::string_view magic("\xFD\x37\x7A\x58\x5A\x00", 6);
	if (!in.starts_with(magic))
		return driver_kiv_status();

	// The records in order; the messages and progress lines between them are not.
	uint64_t uncompressed = 0, compressed = 0, intact = 0, lost = 0, unknown = 0, damaged = 0;
	bool summary = false;
	std::istringstream lines(messages);
	for (std::string line; std::getline(lines, line);) {
		const std::vector<std::string> r = split(line);
		if (r.empty() ||
		    (r[0] != "intact" && r[0] != "lost" && r[0] != "damaged" && r[0] != "summary"))
			continue;
		if (summary)
			driver_fail("a record after the summary", line);
		if (r[0] == "summary") {
			if (r.size() != 7 || number(r[1]) != intact || number(r[2]) < lost ||
			    number(r[3]) + number(r[4]) != uncompressed ||
			    number(r[5]) != unknown || number(r[6]) != damaged)
				driver_fail("a summary that does not add up", line);
			summary = true;
			continue;
		}
		if (r.size() != 6)
			driver_fail("a record of the wrong length", line);
		const uint64_t coff = number(r[1]), clen = number(r[2]), uoff = number(r[3]);
		if (coff < compressed || uoff != uncompressed)
			driver_fail("a region out of order", line);
		compressed = coff + clen;
		if (r[0] == "intact") {
			const uint64_t ulen = number(r[4]);
			expect_block(in, coff, clen, out, uoff, ulen, check_named(r[5]));
			uncompressed += ulen;
			++intact;
		} else if (r[0] == "lost" && r[4] != "unknown") {
			const uint64_t ulen = number(r[4]);
			expect_zeros(out, uoff, ulen);
			uncompressed += ulen;
			++lost;
		} else if (r[0] == "lost") {
			++unknown;
		} else if (number(r[4]) != 0) {
			driver_fail("damage with a length in the output", line);
		} else {
			++damaged;
		}
	}

	const int status = driver_kiv_status();
	if (summary) {
		if (uncompressed != out.size)
			driver_fail("output of another length than the records",
				    std::to_string(out.size));
		// A warning of another kind (an unsupported check) may come with anything.
		const bool any_loss = lost + unknown > 0;
		if ((any_loss && status != 1) || (!any_loss && status == 1) ||
		    (damaged > 0 && status == 0))
			driver_fail("exit status", std::to_string(status));
	}
	return status;
}
