// Fuzz driver for the coder: kiv's decompression or test of one input (coder_run), with
// the options on the driver's command line as on kiv's (-dc, -dcf, -t, -T4, -T0,
// -M 64MiB), on the input as a file in memory: a named regular file or, for half the
// inputs (by a bit of their CRC32), standard input; its output into a regular file or,
// for half of them (another bit), a pipe. What kiv did must be what liblzma's
// single-threaded decoder does with the same bytes in memory, the same memory limit and
// the format kiv recognises:
//   - the same bytes written, also those decoded before damage;
//   - exit status 0 where liblzma decodes the whole input, 2 where it also reports a
//     check it cannot verify, 1 otherwise;
//   - messages that are the texts of liblzma's results: a warning for each check it
//     cannot verify, then the error it stops at (and with a memory limit reached, the
//     memory line); after damage in a named file of more than one block, as liblzma
//     reads its indexes or its first two block headers, the hint of --salvage.
// Data in neither format is refused as unrecognised, or with -dcf copied as it is. With
// threads asked for (-T other than 1), each input is decoded a second time in one thread,
// and the two runs must agree in exit status, messages and bytes: more threads only work
// faster. With -F raw the runs are only run.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <lzma.h>
#include <string>

#include "args.h"
#include "coder.h"
#include "common/ravlib.h"
#include "driver.h"
#include "file_io.h"
#include "hardware.h"
#include "message.h"

namespace
{

struct coder_driver_state {
	lzma_stream strm = LZMA_STREAM_INIT; // liblzma's decoder, set up for each input
};
coder_driver_state S;

// What liblzma made of the input.
struct reference {
	lzma_ret ret = LZMA_STREAM_END; // LZMA_STREAM_END when all of the input decoded
	unsigned unsupported_checks = 0;
	uint64_t out_size = 0;
};

// How kiv takes data[0, size) by its first read: as .kiv, .lzma or neither (FORMAT_AUTO).
format_type recognized(const uint8_t *data, size_t size)
{
	const size_t first = std::min(size, IO_BUFFER_SIZE);
	const bool kiv = coder_is_format_kiv(data, first);
	const bool lzma = coder_is_format_lzma(data, first);
	switch (opt_format) {
	case FORMAT_AUTO:
		return kiv ? FORMAT_KIV : lzma ? FORMAT_LZMA : FORMAT_AUTO;
	case FORMAT_KIV:
		return kiv ? FORMAT_KIV : FORMAT_AUTO;
	case FORMAT_LZMA:
		return lzma ? FORMAT_LZMA : FORMAT_AUTO;
	case FORMAT_RAW:
		break;
	}
	return FORMAT_RAW;
}

// Decodes data[0, size) in format with liblzma, each piece of output checked against what
// kiv wrote to the file out of out_size bytes (in test mode: nothing).
reference decode(format_type format, const uint8_t *data, size_t size, int out, uint64_t out_size)
{
	reference r;
	const bool test = opt_mode == MODE_TEST;
	const auto expect = [&](const uint8_t *bytes, size_t n) {
		if (!test)
			driver_expect_bytes(out, out_size, r.out_size, bytes, n,
					    "output other than liblzma's");
		r.out_size += n;
	};

	if (format == FORMAT_AUTO) {
		if (test || !opt_stdout || !opt_force) {
			r.ret = LZMA_FORMAT_ERROR;
		} else {
			expect(data, size); // passed through
		}
		return r;
	}

	lzma_stream &strm = S.strm;
	const uint64_t limit = hardware_memlimit_get(MODE_DECOMPRESS);
	r.ret = format == FORMAT_KIV
			? lzma_stream_decoder(&strm, limit,
					      LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED)
			: lzma_alone_decoder(&strm, limit);
	if (r.ret != LZMA_OK)
		driver_fail("liblzma's decoder does not start", message_strm(r.ret));
	// In kiv's pieces: what a chain with a BCJ filter puts out before damage depends on
	// them. The input goes in reads of IO_BUFFER_SIZE, of which a short one (or an empty
	// one after a full one) meets the end, and is then finished; the output comes in
	// buffers of IO_BUFFER_SIZE.
	size_t given = 0;
	bool at_end = false;
	std::array<uint8_t, IO_BUFFER_SIZE> buf;
	strm.avail_in = 0;
	strm.next_out = buf.data();
	strm.avail_out = buf.size();
	do {
		if (strm.avail_in == 0 && !at_end) {
			const size_t n = std::min(size - given, IO_BUFFER_SIZE);
			strm.next_in = data + given;
			strm.avail_in = n;
			given += n;
			at_end = n < IO_BUFFER_SIZE;
		}
		r.ret = lzma_code(&strm, at_end ? LZMA_FINISH : LZMA_RUN);
		if (strm.avail_out == 0 || r.ret != LZMA_OK) {
			expect(buf.data(), buf.size() - strm.avail_out);
			strm.next_out = buf.data();
			strm.avail_out = buf.size();
		}
		if (r.ret == LZMA_UNSUPPORTED_CHECK) {
			++r.unsupported_checks;
			r.ret = LZMA_OK;
		}
	} while (r.ret == LZMA_OK);
	// Data behind the end of a .lzma stream of known size.
	if (r.ret == LZMA_STREAM_END && (strm.avail_in != 0 || given < size))
		r.ret = LZMA_DATA_ERROR;
	// Set up again for the next input, as kiv's own stream is, unless it failed: liblzma
	// must not set up again what it could not finish setting up.
	if (r.ret != LZMA_STREAM_END) {
		lzma_end(&strm);
		strm = LZMA_STREAM_INIT;
	}
	return r;
}

// Whether liblzma finds more than one block in the file data[0, size): in its indexes,
// or, where it cannot read them, in the headers of its first two blocks, the first one
// with its compressed size.
bool has_several_blocks(const uint8_t *data, size_t size)
{
	if (lzma_index *idx = driver_liblzma_indexes(data, size)) {
		const bool several = lzma_index_block_count(idx) > 1;
		lzma_index_end(idx, nullptr);
		return several;
	}
	lzma_stream_flags flags;
	if (size <= LZMA_STREAM_HEADER_SIZE || lzma_stream_header_decode(&flags, data) != LZMA_OK)
		return false;
	const auto header = [&](size_t at, lzma_block *block) {
		lzma_filter filters[LZMA_FILTERS_MAX + 1];
		*block = lzma_block{};
		block->version = 0;
		block->check = flags.check;
		block->filters = filters;
		if (at >= size || data[at] == 0)
			return false;
		block->header_size = lzma_block_header_size_decode(data[at]);
		if (block->header_size > size - at ||
		    lzma_block_header_decode(block, nullptr, data + at) != LZMA_OK)
			return false;
		for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
			free(filters[i].options);
		return true;
	};
	lzma_block first, second;
	if (!header(LZMA_STREAM_HEADER_SIZE, &first) || first.compressed_size == LZMA_VLI_UNKNOWN)
		return false;
	const lzma_vli total = lzma_block_total_size(&first);
	return total != 0 && total < size - LZMA_STREAM_HEADER_SIZE &&
	       header(LZMA_STREAM_HEADER_SIZE + total, &second);
}

// What one run of kiv left.
struct run_result {
	int status;
	std::string messages;
};

// Runs kiv on data[0, size), which is in the file name, and checks what it did.
run_result run(const uint8_t *data, size_t size, const char *name, bool from_stdin, bool to_pipe)
{
	message_set_files(1);
	driver_capture capture(to_pipe);
	if (from_stdin) {
		const driver_stdin in;
		driver_kiv_file(&coder_run, stdin_filename, &capture);
	} else {
		driver_kiv_file(&coder_run, name, &capture);
	}
	capture.end();
	run_result result = {driver_kiv_status(), capture.messages()};

	const format_type format = recognized(data, size);
	if (format == FORMAT_RAW)
		return result;
	const reference r = decode(format, data, size, capture.out(), capture.out_size());
	if (opt_mode != MODE_TEST && capture.out_size() != r.out_size)
		driver_fail("output longer than liblzma's", std::to_string(capture.out_size()));

	const std::string prefix =
		std::string(ravlib_progname) + ": " + (from_stdin ? stdin_filename : name) + ": ";
	std::string want;
	for (unsigned i = 0; i < r.unsupported_checks; ++i)
		want += prefix + message_strm(LZMA_UNSUPPORTED_CHECK) + "\n";
	if (r.ret != LZMA_STREAM_END)
		want += prefix + message_strm(r.ret) + "\n";
	// After damage in a named file of blocks that liblzma finds, that --salvage can
	// write the intact ones; where its indexes are damaged, kiv may find more.
	const bool damage = r.ret == LZMA_DATA_ERROR || r.ret == LZMA_BUF_ERROR ||
			    r.ret == LZMA_FORMAT_ERROR || r.ret == LZMA_OPTIONS_ERROR;
	const std::string hint = prefix +
				 "The file has more than one block: --salvage can write those "
				 "that are intact\n";
	const bool may_hint = damage && format == FORMAT_KIV && !from_stdin &&
			      message_verbosity_get() >= V_WARNING;
	if (may_hint && has_several_blocks(data, size))
		want += hint;
	else if (may_hint && result.messages == want + hint)
		want += hint;
	// The memory line follows the limit's message.
	const bool exact = r.ret != LZMA_MEMLIMIT_ERROR;
	if (exact ? result.messages != want : !result.messages.starts_with(want))
		driver_fail("messages other than liblzma's results",
			    "got:\n" + result.messages + "want:\n" + want);

	const int status = r.ret != LZMA_STREAM_END ? 1 : r.unsupported_checks > 0 ? 2 : 0;
	if (result.status != status)
		driver_fail("exit status other than liblzma's result",
			    std::to_string(result.status) + ", not " + std::to_string(status));
	return result;
}

} // namespace

int driver_init(int argc, char **argv)
{
	const int first = driver_kiv_options(argc, argv);
	if (opt_mode != MODE_DECOMPRESS && opt_mode != MODE_TEST)
		driver_fail("neither decompressing nor testing", "give -d or -t");
	if (opt_mode == MODE_DECOMPRESS && !opt_stdout)
		driver_fail("decompressing to files", "give -c");
	return first;
}

int driver_run(const uint8_t *data, size_t size)
{
	const uint32_t crc = lzma_crc32(data, size, 0);
	const bool to_pipe = (crc & 1) != 0;
	const bool from_stdin = (crc & 2) != 0;

	const char *name = driver_kiv_input_file(data, size);
	const run_result result = run(data, size, name, from_stdin, to_pipe);
	if (!hardware_threads_requested())
		return result.status;

	hardware_threads_request(false);
	const run_result single = run(data, size, name, from_stdin, to_pipe);
	hardware_threads_request(true);
	if (single.status != result.status || single.messages != result.messages)
		driver_fail("threads and one thread differ",
			    "threads: status " + std::to_string(result.status) + ", messages:\n" +
				    result.messages + "one thread: status " +
				    std::to_string(single.status) + ", messages:\n" +
				    single.messages);
	return result.status;
}
