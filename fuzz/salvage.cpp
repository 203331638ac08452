// Fuzz driver for the salvage decoder: kiv -dc --salvage --robot -v -M 64MiB, run
// in-process on the input (written to a file of its own), so that every intact block is
// named in a record. Its output goes into a regular file, where a lost block's bytes are taken
// back, or, for half the inputs (by their CRC32), into a pipe, where each block waits in
// memory. Then what it wrote is checked against liblzma and the records:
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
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

int new_file(const char *name)
{
	const int fd = memfd_create(name, 0);
	if (fd == -1)
		driver_fail("memfd_create", strerror(errno));
	return fd;
}

std::string read_all(int fd)
{
	std::string s;
	char buf[65536];
	for (off_t at = 0;; at += static_cast<off_t>(sizeof buf)) {
		const ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n <= 0)
			return s;
		s.append(buf, static_cast<size_t>(n));
	}
}

// The written bytes at offset at, size of them, compared piece by piece.
struct output {
	int fd;
	uint64_t size;

	void expect(uint64_t at, const uint8_t *want, size_t size_want, const char *what) const
	{
		std::array<uint8_t, 65536> got;
		for (size_t done = 0; done < size_want;) {
			const size_t n = std::min(size_want - done, got.size());
			if (at + done + n > size ||
			    pread(fd, got.data(), n, static_cast<off_t>(at + done)) !=
				    static_cast<ssize_t>(n) ||
			    memcmp(got.data(), want + done, n) != 0)
				driver_fail(what, "at output offset " + std::to_string(at + done));
			done += n;
		}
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

	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_block_decoder(&strm, &block) != LZMA_OK)
		driver_fail("intact block that liblzma does not decode", std::to_string(coff));
	strm.next_in = p + block.header_size;
	strm.avail_in = clen - block.header_size;
	std::vector<uint8_t> buf(65536);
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
	lzma_end(&strm);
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

// Runs kiv's coder on name with its output on a file or a pipe and its messages in a file;
// returns the descriptors of the output and the messages.
std::pair<int, int> run(const char *name, bool to_pipe)
{
	const int out = new_file("output");
	const int err = new_file("messages");
	const int saved_out = dup(STDOUT_FILENO);
	const int saved_err = dup(STDERR_FILENO);

	int ends[2] = {-1, -1};
	std::thread copier;
	if (to_pipe) {
		if (pipe(ends) != 0)
			driver_fail("pipe", strerror(errno));
		copier = std::thread([&] {
			char buf[65536];
			ssize_t n;
			while ((n = read(ends[0], buf, sizeof buf)) > 0)
				if (write(out, buf, static_cast<size_t>(n)) != n)
					abort();
		});
		dup2(ends[1], STDOUT_FILENO);
	} else {
		dup2(out, STDOUT_FILENO);
	}
	dup2(err, STDERR_FILENO);

	coder_run(name);

	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, STDOUT_FILENO);
	dup2(saved_err, STDERR_FILENO);
	close(saved_out);
	close(saved_err);
	if (to_pipe) {
		close(ends[1]);
		copier.join();
		close(ends[0]);
	}
	return {out, err};
}

// The file the input is written to, in a directory of the driver's own.
std::string input_name;

} // namespace

void driver_init(char **argv)
{
	driver_kiv_init(argv);

	const char *tmp = getenv("TMPDIR");
	std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
			  "/kiv-fuzz-salvage-XXXXXX";
	if (mkdtemp(dir.data()) == nullptr)
		driver_fail("mkdtemp", strerror(errno));
	input_name = dir + "/input.kiv";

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
}

int driver_run(const uint8_t *data, size_t size)
{
	const std::string_view in(reinterpret_cast<const char *>(data), size);
	{
		FILE *f = fopen(input_name.c_str(), "wb");
		if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
			driver_fail("writing the input", strerror(errno));
	}
	message_set_files(1);

	const bool to_pipe = (lzma_crc32(data, size, 0) & 1) != 0;
	const auto [out_fd, err_fd] = run(input_name.c_str(), to_pipe);
	const std::string messages = read_all(err_fd);
	close(err_fd);
	const off_t out_size = lseek(out_fd, 0, SEEK_END);
	// Closed when the checks are done, whichever way they end.
	const std::unique_ptr<int, void (*)(int *)> out_closer(new int(out_fd), [](int *fd) {
		close(*fd);
		delete fd;
	});
	const output out{out_fd, static_cast<uint64_t>(out_size > 0 ? out_size : 0)};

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
