#include "list.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <lzma.h>
#include <memory>
#include <string_view>

#include "args.h"
#include "common/ravlib.h"
#include "file_io.h"
#include "hardware.h"
#include "i18n.h"
#include "message.h"
#include "util.h"

namespace
{

struct index_deleter {
	void operator()(lzma_index *i) const { lzma_index_end(i, nullptr); }
};
using index_ptr = std::unique_ptr<lzma_index, index_deleter>;

// The index decoder's stream, ended on every way out.
struct scoped_stream {
	lzma_stream strm = LZMA_STREAM_INIT;
	scoped_stream() = default;
	~scoped_stream() { lzma_end(&strm); }
	scoped_stream(const scoped_stream &) = delete;
	scoped_stream &operator=(const scoped_stream &) = delete;
};

// What one listed file adds up to.
struct kiv_file_info {
	index_ptr idx; // every stream of the file, in file order
	uint64_t stream_padding = 0;
	uint64_t memusage_max = 0; // known only once the block headers were read
	bool all_have_sizes = true;
};

// What one block header says, for printing.
struct block_header_info {
	uint32_t header_size;
	char flags[3];
	lzma_vli compressed_size;
	uint64_t memusage;
	char filter_chain[FILTERS_STR_SIZE];
};

struct list_totals_record {
	uint64_t files = 0;
	uint64_t streams = 0;
	uint64_t blocks = 0;
	uint64_t compressed_size = 0;
	uint64_t uncompressed_size = 0;
	uint64_t stream_padding = 0;
	uint64_t memusage_max = 0;
	uint32_t checks = 0;
	bool all_have_sizes = true;
};

struct list_state {
	list_totals_record totals;
	bool headings_displayed = false;
	char check_value[2 * LZMA_CHECK_SIZE_MAX + 1] = "";
	char ratio[16] = "";
};
list_state S;

constexpr size_t stream_header_size = LZMA_STREAM_HEADER_SIZE;
constexpr off_t smallest_file = 2 * LZMA_STREAM_HEADER_SIZE;

// Indexed by check ID.
constexpr std::array<std::string_view, LZMA_CHECK_ID_MAX + 1> check_names = {
	N_("None"),       N_("CRC32"),      N_("Unknown-2"),  N_("Unknown-3"),
	N_("CRC64"),      N_("Unknown-5"),  N_("Unknown-6"),  N_("Unknown-7"),
	N_("Unknown-8"),  N_("Unknown-9"),  N_("SHA-256"),    N_("Unknown-11"),
	N_("Unknown-12"), N_("Unknown-13"), N_("Unknown-14"), N_("Unknown-15"),
};

// The names are literals, so each view ends in a terminator.
const char *check_name(uint32_t id, bool translate)
{
	const char *name = check_names[id & LZMA_CHECK_ID_MAX].data();
	return translate ? _(name) : name;
}

lzma_check iter_check(const lzma_index_iter &iter)
{
	return iter.stream.flags->check;
}

// --- Reading the indexes ---------------------------------------------------------------

bool report(const file_pair *pair, lzma_ret ret)
{
	message_error("%s: %s", pair->src_name, message_strm(ret));
	return true;
}

bool data_error(const file_pair *pair)
{
	return report(pair, LZMA_DATA_ERROR);
}

// Walks the file back from its end, one stream per pass, and combines the streams'
// indexes in file order into xfi->idx. Returns true on failure (reported).
bool parse_indexes(kiv_file_info *xfi, file_pair *pair)
{
	if (pair->src_st.st_size <= 0) {
		message_error(_("%s: File is empty"), pair->src_name);
		return true;
	}
	if (pair->src_st.st_size < smallest_file) {
		message_error(_("%s: Too small to be a valid .kiv file"), pair->src_name);
		return true;
	}

	io_buf buf;
	lzma_stream_flags header_flags;
	lzma_stream_flags footer_flags;
	scoped_stream decoder;
	index_ptr combined;
	uint64_t padding_total = 0;
	off_t pos = pair->src_st.st_size;

	do {
		if (pos < smallest_file)
			return data_error(pair);
		pos -= stream_header_size;
		uint64_t padding = 0;

		// A footer never ends in a zero word: zero words in front of it are padding.
		for (;;) {
			if (pos < static_cast<off_t>(stream_header_size))
				return data_error(pair);
			if (io_pread(pair, &buf, stream_header_size, pos))
				return true;
			if (buf.u32[2] != 0)
				break;
			for (int word = 2; word >= 0 && buf.u32[word] == 0; --word) {
				padding += 4;
				pos -= 4;
			}
		}

		lzma_ret ret = lzma_stream_footer_decode(&footer_flags, buf.u8);
		if (ret != LZMA_OK)
			return report(pair, ret);

		const lzma_vli index_size = footer_flags.backward_size;
		if (static_cast<uint64_t>(pos) < index_size + stream_header_size)
			return data_error(pair);
		pos -= static_cast<off_t>(index_size);

		uint64_t memlimit = hardware_memlimit_get(MODE_LIST);
		uint64_t memused = 0;
		if (combined) {
			memused = lzma_index_memused(combined.get());
			if (memused > memlimit)
				message_bug();
			memlimit -= memused;
		}

		// Old liblzma versions refuse a zero limit; one byte is as good.
		lzma_index *current_raw = nullptr;
		ret = lzma_index_decoder(&decoder.strm, &current_raw, memlimit > 0 ? memlimit : 1);
		if (ret != LZMA_OK)
			return report(pair, ret);

		uint64_t left = index_size;
		do {
			const size_t size = left < IO_BUFFER_SIZE ? left : IO_BUFFER_SIZE;
			if (io_pread(pair, &buf, size, pos))
				return true;
			pos += static_cast<off_t>(size);
			left -= size;
			decoder.strm.next_in = buf.u8;
			decoder.strm.avail_in = size;
			ret = lzma_code(&decoder.strm, LZMA_RUN);
		} while (ret == LZMA_OK && left > 0);

		index_ptr current(current_raw); // set only when the decoder reached the end

		// The index must be exactly as long as the footer says.
		if (ret == LZMA_OK || ret == LZMA_BUF_ERROR ||
		    (ret == LZMA_STREAM_END && (left > 0 || decoder.strm.avail_in > 0)))
			ret = LZMA_DATA_ERROR;

		if (ret != LZMA_STREAM_END) {
			report(pair, ret);
			if (ret == LZMA_MEMLIMIT_ERROR) {
				const uint64_t needed = lzma_memusage(&decoder.strm);
				message_mem_needed(V_ERROR, UINT64_MAX - needed < memused
								    ? UINT64_MAX
								    : needed + memused);
			}
			return true;
		}

		pos -= static_cast<off_t>(index_size + stream_header_size);
		const lzma_vli blocks_size = lzma_index_total_size(current.get());
		if (static_cast<uint64_t>(pos) < blocks_size)
			return data_error(pair);
		pos -= static_cast<off_t>(blocks_size);

		if (io_pread(pair, &buf, stream_header_size, pos))
			return true;
		ret = lzma_stream_header_decode(&header_flags, buf.u8);
		if (ret != LZMA_OK)
			return report(pair, ret);
		ret = lzma_stream_flags_compare(&header_flags, &footer_flags);
		if (ret != LZMA_OK)
			return report(pair, ret);

		if (lzma_index_stream_flags(current.get(), &footer_flags) != LZMA_OK ||
		    lzma_index_stream_padding(current.get(), padding) != LZMA_OK)
			message_bug();

		// The combined index holds the streams that come later in the file.
		if (combined) {
			ret = lzma_index_cat(current.get(), combined.get(), nullptr);
			if (ret != LZMA_OK)
				return report(pair, ret);
			(void)combined.release(); // now part of current
		}
		combined = std::move(current);
		padding_total += padding;
	} while (pos > 0);

	xfi->idx = std::move(combined);
	xfi->stream_padding += padding_total;
	return false;
}

// --- Block headers and check values ----------------------------------------------------

void free_filter_options(lzma_filter *filters)
{
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		free(filters[i].options);
		filters[i].options = nullptr;
	}
}

// Reads and decodes the header of the block iter points at into bhi. Returns true on
// failure (reported).
bool parse_block_header(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
			kiv_file_info *xfi)
{
	const lzma_check check = iter_check(iter);
	const uint32_t check_size = lzma_check_size(check);

	// The index alone does not tie a block's size to its stream's check: a block too
	// small to hold the check would have us read outside it.
	if (iter.block.total_size <= check_size)
		return data_error(pair);
	const lzma_vli room = iter.block.total_size - check_size;
	const size_t size = room < LZMA_BLOCK_HEADER_SIZE_MAX ? room : LZMA_BLOCK_HEADER_SIZE_MAX;

	io_buf buf;
	if (io_pread(pair, &buf, size, static_cast<off_t>(iter.block.compressed_file_offset)))
		return true;

	if (buf.u8[0] == 0)
		return data_error(pair);

	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block{};
	block.version = 0;
	block.check = check;
	block.filters = filters;
	block.header_size = lzma_block_header_size_decode(buf.u8[0]);
	if (block.header_size > size)
		return data_error(pair);

	switch (lzma_block_header_decode(&block, nullptr, buf.u8)) {
	case LZMA_OK:
		break;
	case LZMA_OPTIONS_ERROR:
		return report(pair, LZMA_OPTIONS_ERROR);
	case LZMA_DATA_ERROR:
		return data_error(pair);
	case LZMA_MEM_ERROR:
		message_fatal("%s", message_strm(LZMA_MEM_ERROR));
	default:
		message_bug();
	}

	// Before lzma_block_compressed_size fills in a size the header did not store.
	bhi->flags[0] = block.compressed_size != LZMA_VLI_UNKNOWN ? 'c' : '-';
	bhi->flags[1] = block.uncompressed_size != LZMA_VLI_UNKNOWN ? 'u' : '-';
	bhi->flags[2] = '\0';
	if (block.compressed_size == LZMA_VLI_UNKNOWN ||
	    block.uncompressed_size == LZMA_VLI_UNKNOWN)
		xfi->all_have_sizes = false;

	switch (lzma_block_compressed_size(&block, iter.block.unpadded_size)) {
	case LZMA_OK:
		break;
	case LZMA_DATA_ERROR:
		free_filter_options(filters);
		return data_error(pair);
	default:
		message_bug();
	}

	bhi->header_size = block.header_size;
	bhi->compressed_size = block.compressed_size;
	bhi->memusage = lzma_raw_decoder_memusage(filters);
	if (xfi->memusage_max < bhi->memusage)
		xfi->memusage_max = bhi->memusage;

	message_filters_to_str(bhi->filter_chain, filters, false);
	free_filter_options(filters);
	return false;
}

uint64_t read_le(const uint8_t *p, size_t size)
{
	uint64_t v = 0;
	for (size_t i = size; i-- > 0;)
		v = (v << 8) | p[i];
	return v;
}

// Reads the stored check of the block iter points at into S.check_value. Returns true
// on failure (reported).
bool parse_check_value(file_pair *pair, const lzma_index_iter &iter)
{
	const lzma_check check = iter_check(iter);
	if (check == LZMA_CHECK_NONE) {
		snprintf(S.check_value, sizeof S.check_value, "---");
		return false;
	}

	const uint32_t size = lzma_check_size(check);
	const lzma_vli offset = iter.block.compressed_file_offset + iter.block.total_size - size;
	io_buf buf;
	if (io_pread(pair, &buf, size, static_cast<off_t>(offset)))
		return true;

	if (size == 4) {
		snprintf(S.check_value, sizeof S.check_value, "%08x",
			 static_cast<unsigned>(read_le(buf.u8, 4)));
	} else if (size == 8) {
		snprintf(S.check_value, sizeof S.check_value, "%016lx",
			 static_cast<unsigned long>(read_le(buf.u8, 8)));
	} else {
		char *p = S.check_value;
		size_t left = sizeof S.check_value;
		for (uint32_t i = 0; i < size; ++i)
			my_snprintf(&p, &left, "%02x", buf.u8[i]);
	}
	return false;
}

// The block header, then its check value. Returns true on failure (reported).
bool parse_details(file_pair *pair, const lzma_index_iter &iter, block_header_info *bhi,
		   kiv_file_info *xfi)
{
	return parse_block_header(pair, iter, bhi, xfi) || parse_check_value(pair, iter);
}

// --- Shared texts ----------------------------------------------------------------------

// Compressed to uncompressed; "---" when it says nothing. Valid until the next call.
const char *get_ratio(uint64_t compressed_size, uint64_t uncompressed_size)
{
	if (uncompressed_size == 0)
		return "---";
	const double ratio =
		static_cast<double>(compressed_size) / static_cast<double>(uncompressed_size);
	if (ratio > 9.999)
		return "---";
	snprintf(S.ratio, sizeof S.ratio, "%.3f", ratio);
	return S.ratio;
}

constexpr size_t check_names_size = 1024;

// The names of the checks whose bits are set, in ID order.
void get_check_names(char (&buf)[check_names_size], uint32_t checks, bool space_after_comma)
{
	char *pos = buf;
	size_t left = sizeof buf;
	buf[0] = '\0';
	const char *sep = space_after_comma ? ", " : ",";
	bool first = true;
	for (uint32_t id = 0; id <= LZMA_CHECK_ID_MAX; ++id) {
		if (!(checks & (UINT32_C(1) << id)))
			continue;
		my_snprintf(&pos, &left, "%s%s", first ? "" : sep, check_name(id, !opt_robot));
		first = false;
	}
}

int fw(const char *str, int columns_min)
{
	return ravlib_mbstr_fw(str, columns_min);
}

// --- Human-readable listing ------------------------------------------------------------

bool print_info_basic(const kiv_file_info *xfi, const file_pair *pair)
{
	const lzma_index *idx = xfi->idx.get();

	if (!S.headings_displayed) {
		S.headings_displayed = true;
		puts(_("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename"));
	}

	char checks[check_names_size];
	get_check_names(checks, lzma_index_checks(idx), false);

	const uint64_t comp = lzma_index_file_size(idx);
	const uint64_t uncomp = lzma_index_uncompressed_size(idx);
	const char *cols[] = {
		uint64_to_str(lzma_index_stream_count(idx), 0),
		uint64_to_str(lzma_index_block_count(idx), 1),
		uint64_to_nicestr(comp, NICESTR_B, NICESTR_TIB, false, 2),
		uint64_to_nicestr(uncomp, NICESTR_B, NICESTR_TIB, false, 3),
		get_ratio(comp, uncomp),
		checks,
	};

	printf("%*s %*s  %*s  %*s  %*s  %-*s %s\n", fw(cols[0], 5), cols[0], fw(cols[1], 7),
	       cols[1], fw(cols[2], 11), cols[2], fw(cols[3], 11), cols[3], fw(cols[4], 5), cols[4],
	       fw(cols[5], 7), cols[5], pair->src_name);
	return false;
}

void print_adv_helper(uint64_t stream_count, uint64_t block_count, uint64_t compressed_size,
		      uint64_t uncompressed_size, uint32_t checks, uint64_t stream_padding)
{
	char names[check_names_size];
	get_check_names(names, checks, true);

	printf(_("  Streams:            %s\n"), uint64_to_str(stream_count, 0));
	printf(_("  Blocks:             %s\n"), uint64_to_str(block_count, 0));
	printf(_("  Compressed size:    %s\n"),
	       uint64_to_nicestr(compressed_size, NICESTR_B, NICESTR_TIB, true, 0));
	printf(_("  Uncompressed size:  %s\n"),
	       uint64_to_nicestr(uncompressed_size, NICESTR_B, NICESTR_TIB, true, 0));
	printf(_("  Ratio:              %s\n"), get_ratio(compressed_size, uncompressed_size));
	printf(_("  Check:              %s\n"), names);
	printf(_("  Stream padding:     %s\n"),
	       uint64_to_nicestr(stream_padding, NICESTR_B, NICESTR_TIB, true, 0));
}

void print_memory_and_sizes(uint64_t memusage_max, bool all_have_sizes)
{
	printf(_("  Memory needed:      %s MiB\n"),
	       uint64_to_str(round_up_to_mib(memusage_max), 0));
	printf(_("  Sizes in headers:   %s\n"), all_have_sizes ? _("Yes") : _("No"));
}

bool print_info_adv(kiv_file_info *xfi, file_pair *pair)
{
	const lzma_index *idx = xfi->idx.get();

	print_adv_helper(lzma_index_stream_count(idx), lzma_index_block_count(idx),
			 lzma_index_file_size(idx), lzma_index_uncompressed_size(idx),
			 lzma_index_checks(idx), xfi->stream_padding);

	printf("%s\n", _("  Streams:\n    Stream    Blocks      CompOffset    UncompOffset"
			 "        CompSize      UncompSize  Ratio  Check      Padding"));

	uint32_t check_size_max = 0;
	lzma_index_iter iter;
	lzma_index_iter_init(&iter, idx);
	while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
		const char *cols1[] = {
			uint64_to_str(iter.stream.number, 0),
			uint64_to_str(iter.stream.block_count, 1),
			uint64_to_str(iter.stream.compressed_offset, 2),
			uint64_to_str(iter.stream.uncompressed_offset, 3),
		};
		printf("    %*s %*s %*s %*s ", fw(cols1[0], 6), cols1[0], fw(cols1[1], 9), cols1[1],
		       fw(cols1[2], 15), cols1[2], fw(cols1[3], 15), cols1[3]);

		const char *cols2[] = {
			uint64_to_str(iter.stream.compressed_size, 0),
			uint64_to_str(iter.stream.uncompressed_size, 1),
			get_ratio(iter.stream.compressed_size, iter.stream.uncompressed_size),
			check_name(iter_check(iter), true),
			uint64_to_str(iter.stream.padding, 2),
		};
		printf("%*s %*s  %*s  %-*s %*s\n", fw(cols2[0], 15), cols2[0], fw(cols2[1], 15),
		       cols2[1], fw(cols2[2], 5), cols2[2], fw(cols2[3], 10), cols2[3],
		       fw(cols2[4], 7), cols2[4]);

		const uint32_t check_size = lzma_check_size(iter_check(iter));
		if (check_size_max < check_size)
			check_size_max = check_size;
	}

	const bool detailed = message_verbosity_get() >= V_DEBUG;

	if (lzma_index_block_count(idx) > 0) {
		const int checkval_width = check_size_max * 2 > 8 ? check_size_max * 2 : 8;

		fputs(_("  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
			"       TotalSize      UncompSize  Ratio  Check"),
		      stdout);
		if (detailed)
			printf(_("      CheckVal %*s Header  Flags        CompSize    MemUsage  "
				 "Filters"),
			       checkval_width - 8, "");
		putchar('\n');

		block_header_info bhi;
		lzma_index_iter_init(&iter, idx);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
			if (detailed && parse_details(pair, iter, &bhi, xfi))
				return true;

			const char *cols1[] = {
				uint64_to_str(iter.stream.number, 0),
				uint64_to_str(iter.block.number_in_stream, 1),
				uint64_to_str(iter.block.compressed_file_offset, 2),
				uint64_to_str(iter.block.uncompressed_file_offset, 3),
			};
			printf("    %*s %*s %*s %*s ", fw(cols1[0], 6), cols1[0], fw(cols1[1], 9),
			       cols1[1], fw(cols1[2], 15), cols1[2], fw(cols1[3], 15), cols1[3]);

			const char *cols2[] = {
				uint64_to_str(iter.block.total_size, 0),
				uint64_to_str(iter.block.uncompressed_size, 1),
				get_ratio(iter.block.total_size, iter.block.uncompressed_size),
				check_name(iter_check(iter), true),
			};
			printf("%*s %*s  %*s  %-*s", fw(cols2[0], 15), cols2[0], fw(cols2[1], 15),
			       cols2[1], fw(cols2[2], 5), cols2[2], fw(cols2[3], detailed ? 11 : 1),
			       cols2[3]);

			if (detailed) {
				const lzma_vli compressed_size = iter.block.unpadded_size -
								 bhi.header_size -
								 lzma_check_size(iter_check(iter));
				const char *cols3[] = {
					uint64_to_str(bhi.header_size, 0),
					uint64_to_str(compressed_size, 1),
					uint64_to_str(round_up_to_mib(bhi.memusage), 2),
				};
				printf("%-*s  %*s  %-5s %*s %*s MiB  %s", checkval_width,
				       S.check_value, fw(cols3[0], 6), cols3[0], bhi.flags,
				       fw(cols3[1], 15), cols3[1], fw(cols3[2], 7), cols3[2],
				       bhi.filter_chain);
			}
			putchar('\n');
		}
	}

	if (detailed)
		print_memory_and_sizes(xfi->memusage_max, xfi->all_have_sizes);

	return false;
}

void print_totals_basic()
{
	const list_totals_record &t = S.totals;

	for (int i = 0; i < 79; ++i)
		putchar('-');
	putchar('\n');

	char checks[check_names_size];
	get_check_names(checks, t.checks, false);

	printf("%5s %7s  %11s  %11s  %5s  %-7s ", uint64_to_str(t.streams, 0),
	       uint64_to_str(t.blocks, 1),
	       uint64_to_nicestr(t.compressed_size, NICESTR_B, NICESTR_TIB, false, 2),
	       uint64_to_nicestr(t.uncompressed_size, NICESTR_B, NICESTR_TIB, false, 3),
	       get_ratio(t.compressed_size, t.uncompressed_size), checks);

	printf(ngettext("%s file\n", "%s files\n", t.files <= ULONG_MAX ? t.files : ULONG_MAX),
	       uint64_to_str(t.files, 0));
}

void print_totals_adv()
{
	const list_totals_record &t = S.totals;

	putchar('\n');
	puts(_("Totals:"));
	printf(_("  Number of files:    %s\n"), uint64_to_str(t.files, 0));
	print_adv_helper(t.streams, t.blocks, t.compressed_size, t.uncompressed_size, t.checks,
			 t.stream_padding);
	if (message_verbosity_get() >= V_DEBUG)
		print_memory_and_sizes(t.memusage_max, t.all_have_sizes);
}

// --- Machine-readable listing ----------------------------------------------------------

unsigned long ul(uint64_t v)
{
	return static_cast<unsigned long>(v);
}

bool print_info_robot(kiv_file_info *xfi, file_pair *pair)
{
	const lzma_index *idx = xfi->idx.get();

	char checks[check_names_size];
	get_check_names(checks, lzma_index_checks(idx), false);

	const uint64_t comp = lzma_index_file_size(idx);
	const uint64_t uncomp = lzma_index_uncompressed_size(idx);
	printf("name\t%s\n", pair->src_name);
	printf("file\t%lu\t%lu\t%lu\t%lu\t%s\t%s\t%lu\n", ul(lzma_index_stream_count(idx)),
	       ul(lzma_index_block_count(idx)), ul(comp), ul(uncomp), get_ratio(comp, uncomp),
	       checks, ul(xfi->stream_padding));

	const message_verbosity v = message_verbosity_get();

	if (v >= V_VERBOSE) {
		lzma_index_iter iter;
		lzma_index_iter_init(&iter, idx);
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
			printf("stream\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\t%s\t%lu\n",
			       ul(iter.stream.number), ul(iter.stream.block_count),
			       ul(iter.stream.compressed_offset),
			       ul(iter.stream.uncompressed_offset), ul(iter.stream.compressed_size),
			       ul(iter.stream.uncompressed_size),
			       get_ratio(iter.stream.compressed_size,
					 iter.stream.uncompressed_size),
			       check_name(iter_check(iter), false), ul(iter.stream.padding));

		lzma_index_iter_rewind(&iter);
		block_header_info bhi;
		while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
			if (v >= V_DEBUG && parse_details(pair, iter, &bhi, xfi))
				return true;

			printf("block\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s\t%s",
			       ul(iter.stream.number), ul(iter.block.number_in_stream),
			       ul(iter.block.number_in_file), ul(iter.block.compressed_file_offset),
			       ul(iter.block.uncompressed_file_offset), ul(iter.block.total_size),
			       ul(iter.block.uncompressed_size),
			       get_ratio(iter.block.total_size, iter.block.uncompressed_size),
			       check_name(iter_check(iter), false));
			if (v >= V_DEBUG)
				printf("\t%s\t%u\t%s\t%lu\t%lu\t%s", S.check_value, bhi.header_size,
				       bhi.flags, ul(bhi.compressed_size), ul(bhi.memusage),
				       bhi.filter_chain);
			putchar('\n');
		}
	}

	if (v >= V_DEBUG)
		printf("summary\t%lu\t%s\n", ul(xfi->memusage_max),
		       xfi->all_have_sizes ? "yes" : "no");

	return false;
}

void print_totals_robot()
{
	const list_totals_record &t = S.totals;

	char checks[check_names_size];
	get_check_names(checks, t.checks, false);

	printf("totals\t%lu\t%lu\t%lu\t%lu\t%s\t%s\t%lu\t%lu", ul(t.streams), ul(t.blocks),
	       ul(t.compressed_size), ul(t.uncompressed_size),
	       get_ratio(t.compressed_size, t.uncompressed_size), checks, ul(t.stream_padding),
	       ul(t.files));
	if (message_verbosity_get() >= V_DEBUG)
		printf("\t%lu\t%s", ul(t.memusage_max), t.all_have_sizes ? "yes" : "no");
	putchar('\n');
}

void update_totals(const kiv_file_info *xfi)
{
	const lzma_index *idx = xfi->idx.get();
	list_totals_record &t = S.totals;

	++t.files;
	t.streams += lzma_index_stream_count(idx);
	t.blocks += lzma_index_block_count(idx);
	t.compressed_size += lzma_index_file_size(idx);
	// Each index may claim up to 2^63 - 1 bytes, so a few files could wrap the sum.
	const uint64_t uncomp = lzma_index_uncompressed_size(idx);
	t.uncompressed_size = UINT64_MAX - t.uncompressed_size < uncomp
				      ? UINT64_MAX
				      : t.uncompressed_size + uncomp;
	t.stream_padding += xfi->stream_padding;
	t.checks |= lzma_index_checks(idx);
	if (t.memusage_max < xfi->memusage_max)
		t.memusage_max = xfi->memusage_max;
	t.all_have_sizes = t.all_have_sizes && xfi->all_have_sizes;
}

} // namespace

void list_file(const char *filename)
{
	if (opt_format != FORMAT_KIV && opt_format != FORMAT_AUTO)
		message_fatal(_("--list works only on .kiv files (--format=kiv or --format=auto)"));

	message_filename(filename);

	if (filename == stdin_filename) {
		message_error(_("--list does not support reading from standard input"));
		return;
	}

	// Only regular files, links followed: nothing is removed or created here, so the
	// refusals that protect a source about to be removed do not apply.
	opt_stdout = false;
	opt_force = true;
	file_pair *pair = io_open_src(filename);
	if (pair == nullptr)
		return;

	kiv_file_info xfi;
	if (!parse_indexes(&xfi, pair)) {
		bool fail;
		if (opt_robot)
			fail = print_info_robot(&xfi, pair);
		else if (message_verbosity_get() <= V_WARNING)
			fail = print_info_basic(&xfi, pair);
		else
			fail = print_info_adv(&xfi, pair);

		if (!fail)
			update_totals(&xfi);
	}

	io_close(pair, false);
}

void list_totals()
{
	if (opt_robot) {
		print_totals_robot();
	} else if (S.totals.files > 1) {
		if (message_verbosity_get() <= V_WARNING)
			print_totals_basic();
		else
			print_totals_adv();
	}
}
