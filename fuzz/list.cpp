// Fuzz driver for list mode: kiv's listing of one file and its totals (list_file,
// list_totals), with the options on the driver's command line as on kiv's (-l, -lvv,
// -l --robot -vv; -M 64MiB), on the input as a file. Where liblzma's own reader of a
// file's indexes (lzma_file_info_decoder, under the same memory limit) fails, the listing
// must fail; where it succeeds, the listing must succeed too. With -vv the block headers
// are read besides: each is decoded here with liblzma's block header decoder from the
// bytes the index points at and checked against the index, and the listing must fail,
// with that result's text, exactly where the first of them cannot be read. With --robot
// the figures of the file, stream, block and totals lines must be the ones liblzma read,
// up to that block.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "args.h"
#include "common/ravlib.h"
#include "owned.h"
#include "driver.h"
#include "hardware.h"
#include "list.h"
#include "message.h"

namespace
{

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> parts;
	size_t from = 0;
	for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
		parts.push_back(s.substr(from, at - from));
	if (from < s.size())
		parts.push_back(s.substr(from));
	return parts;
}

// Whether the header of the block iter points at can be read from the file data, as
// liblzma's block header decoder reads it and the format ties it to the index: LZMA_OK,
// or the reason it cannot (LZMA_DATA_ERROR, LZMA_OPTIONS_ERROR). The index liblzma read
// puts the whole block inside the file, its stored check included, so the check can
// always be read.
lzma_ret block_header_verdict(const uint8_t *data, const lzma_index_iter &iter)
{
	const uint8_t *header = data + iter.block.compressed_file_offset;
	const lzma_check check = iter.stream.flags->check;
	// The header lies in the block before its check field; the first byte gives its
	// size, and 0 there starts an index instead.
	const uint64_t check_size = lzma_check_size(check);
	if (iter.block.total_size <= check_size || header[0] == 0 ||
	    lzma_block_header_size_decode(header[0]) > iter.block.total_size - check_size)
		return LZMA_DATA_ERROR;

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block{};
	block.version = 0;
	block.check = check;
	block.filters = filters;
	block.header_size = lzma_block_header_size_decode(header[0]);
	lzma_ret ret = lzma_block_header_decode(&block, nullptr, header);
	if (ret == LZMA_OK) {
		// The index's unpadded size is the header, at least one byte of compressed
		// data and the check; a compressed size that the header stores is the rest.
		const uint64_t around = block.header_size + check_size;
		if (iter.block.unpadded_size <= around ||
		    (block.compressed_size != LZMA_VLI_UNKNOWN &&
		     block.compressed_size != iter.block.unpadded_size - around))
			ret = LZMA_DATA_ERROR;
		for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
			free(filters[i].options);
	}
	if (ret != LZMA_OK && ret != LZMA_DATA_ERROR && ret != LZMA_OPTIONS_ERROR)
		driver_fail("liblzma's block header decoder failed", message_strm(ret));
	return ret;
}

// Where the listing of idx with block headers must stop: the number of the first block
// (counted from 0 in file order) whose header cannot be read, with the reason in *ret;
// the block count and LZMA_OK when every one can.
uint64_t readable_blocks(const uint8_t *data, const lzma_index *idx, lzma_ret *ret)
{
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	uint64_t n = 0;
	for (; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++n)
		if ((*ret = block_header_verdict(data, iter)) != LZMA_OK)
			return n;
	*ret = LZMA_OK;
	return n;
}

// A line of figures: what it is, then the numbers, apart by blanks.
std::string figures(const char *kind, std::initializer_list<uint64_t> numbers)
{
	std::string line = kind;
	for (const uint64_t v : numbers)
		line += " " + std::to_string(v);
	return line;
}

// The figures of the robot lines for what idx holds, a line each: file, then with -v
// streams and the first blocks of them (all of them when the listing is complete), then
// the totals, of nothing when the listing stopped at a block.
std::vector<std::string> expected_figures(const lzma_index *idx, uint64_t blocks, bool complete)
{
	std::vector<std::string> lines;
	uint64_t padding = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
		padding += iter.stream.padding;
	const std::initializer_list<uint64_t> file = {
		lzma_index_stream_count(idx), lzma_index_block_count(idx),
		lzma_index_file_size(idx), lzma_index_uncompressed_size(idx), padding};
	lines.push_back(figures("file", file));

	if (message_verbosity_get() >= V_VERBOSE) {
		lzma_index_iter_rewind(&iter);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
			const auto &st = iter.stream;
			lines.push_back(
				figures("stream", {st.number, st.block_count, st.compressed_offset,
						   st.uncompressed_offset, st.compressed_size,
						   st.uncompressed_size, st.padding}));
		}
		lzma_index_iter_rewind(&iter);
		for (uint64_t n = 0;
		     n < blocks && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++n) {
			const auto &b = iter.block;
			lines.push_back(figures(
				"block", {iter.stream.number, b.number_in_stream, b.number_in_file,
					  b.compressed_file_offset, b.uncompressed_file_offset,
					  b.total_size, b.uncompressed_size}));
		}
	}
	lines.push_back(complete ? figures("totals", file) + " 1"
				 : figures("totals", {0, 0, 0, 0, 0, 0}));
	return lines;
}

// The same figures from what kiv printed: the fields of each kind of line that are
// liblzma's numbers.
std::vector<std::string> printed_figures(const std::string &out)
{
	std::vector<std::string> lines;
	for (const std::string &line : split(out, '\n')) {
		const std::vector<std::string> f = split(line, '\t');
		std::vector<size_t> pick;
		if (f[0] == "file" && f.size() == 8)
			pick = {1, 2, 3, 4, 7};
		else if (f[0] == "stream" && f.size() == 10)
			pick = {1, 2, 3, 4, 5, 6, 9};
		else if (f[0] == "block" && f.size() >= 10)
			pick = {1, 2, 3, 4, 5, 6, 7};
		else if (f[0] == "totals" && f.size() >= 9)
			pick = {1, 2, 3, 4, 7, 8};
		else if (f[0] == "name" || f[0] == "summary")
			continue;
		else
			driver_fail("a robot line of no known kind", line);
		std::string figures = f[0];
		for (const size_t i : pick)
			figures += " " + f[i];
		lines.push_back(figures);
	}
	return lines;
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string s;
	for (const std::string &line : lines)
		s += line + "\n";
	return s;
}

} // namespace

int driver_init(int argc, char **argv)
{
	const int first = driver_kiv_options(argc, argv);
	if (opt_mode != MODE_LIST)
		driver_fail("not list mode", "give -l");
	return first;
}

int driver_run(const uint8_t *data, size_t size)
{
	const char *name = driver_kiv_input_file(data, size);
	list_reset();
	message_set_files(1);

	driver_capture capture(false);
	driver_kiv_file(&list_file, name, &capture);
	list_totals();
	capture.end();
	const int status = driver_kiv_status();

	const owned_index idx(driver_liblzma_indexes(data, size));
	if (!idx) {
		if (status != 1)
			driver_fail("a file listed whose indexes liblzma does not read",
				    std::to_string(status));
		return status;
	}

	// With -vv the listing reads every block header, up to the first that cannot be.
	lzma_ret header = LZMA_OK;
	const bool details = message_verbosity_get() >= V_DEBUG;
	const uint64_t blocks = details ? readable_blocks(data, idx.get(), &header)
					: lzma_index_block_count(idx.get());
	const std::string messages = capture.messages();
	if (header == LZMA_OK && status != 0)
		driver_fail("a file not listed whose indexes and block headers liblzma reads",
			    messages);
	if (header != LZMA_OK) {
		const std::string want = std::string(ravlib_progname) + ": " + name + ": " +
					 message_strm(header) + "\n";
		if (status != 1 || messages != want)
			driver_fail("a block header refused otherwise than liblzma refuses it",
				    "block " + std::to_string(blocks) + ", status " +
					    std::to_string(status) + ", got:\n" + messages +
					    "want:\n" + want);
	}

	if (opt_robot) {
		std::string out(capture.out_size(), '\0');
		if (pread(capture.out(), out.data(), out.size(), 0) !=
		    static_cast<ssize_t>(out.size()))
			driver_fail("reading the listing", "");
		const std::string got = joined(printed_figures(out));
		const std::string want =
			joined(expected_figures(idx.get(), blocks, header == LZMA_OK));
		if (got != want)
			driver_fail("robot figures other than liblzma's",
				    "got:\n" + got + "want:\n" + want);
	}
	return status;
}
