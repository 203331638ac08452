/*
 * Lists what the lzma_index of a file records (streams, blocks, sizes, checks, ratios) and adds it
 * up over several files. list_file opens one file, has parse_indexes fill a kiv_file_info, and
 * hands it to one of three printers: robot, basic or advanced. A printer returns true on failure,
 * and only a file that was printed to its end goes through update_totals into S. list_totals then
 * reads those sums, so it belongs after the last list_file, and list_reset before an independent
 * listing. S is shared without a lock, so calls must not overlap.
 */
#include "list.h"

#include <climits>
#include <cstdio>
#include <lzma.h>

#include "args.h"
#include "common/ravlib.h"
#include "container_read.h"
#include "file_io.h"
#include "i18n.h"
#include "message.h"
#include "util.h"

namespace
{

// Sums over the files listed so far. The initial values are the neutral ones for how update_totals
// combines each field: 0 for sums, the maximum and the OR of check bits, true for the AND.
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

// What lasts from one list_file call to the next; list_reset puts back the initial values.
struct list_state {
	list_totals_record totals;
	bool headings_displayed = false;
	// get_ratio's only buffer. The longest text written to it is "9.999", six bytes with the
	// terminator.
	char ratio[16] = "";
};
list_state S;

lzma_check iter_check(const lzma_index_iter &iter)
{
	return iter.stream.flags->check;
}

// --- Shared texts ----------------------------------------------------------------------

// Compressed to uncompressed; "---" when it says nothing. Valid until the next call.
const char *get_ratio(uint64_t compressed_size, uint64_t uncompressed_size)
{
	// An empty file has no ratio, and the division below would be by zero.
	if (uncompressed_size == 0)
		return "---";
	const double ratio =
		static_cast<double>(compressed_size) / static_cast<double>(uncompressed_size);
	// A larger value would not fit the five characters of the Ratio column. 500 bytes for 2000
	// give "0.250", while 50 bytes for 4 would be 12.5 and give "---".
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
	// With no bit set the loop writes nothing, and the callers still print buf as a string.
	buf[0] = '\0';
	const char *sep = space_after_comma ? ", " : ",";
	bool first = true;
	// Bit n stands for check ID n: checks of 0x12 has bits 1 and 4 set, so the names of IDs 1 and
	// 4 come out with one separator between them.
	for (uint32_t id = 0; id <= LZMA_CHECK_ID_MAX; ++id) {
		if (!(checks & (UINT32_C(1) << id)))
			continue;
		// pos and left go in by address, so that each name continues where the one before it
		// ended.
		my_snprintf(&pos, &left, "%s%s", first ? "" : sep,
			    container_check_name(id, !opt_robot));
		first = false;
	}
}

int fw(const char *str, int columns_min)
{
	// The result is used as the "*" width in printf, which counts bytes; a text with multibyte
	// characters needs another number than columns_min to fill the same columns.
	return ravlib_mbstr_fw(str, columns_min);
}

// --- Human-readable listing ------------------------------------------------------------

bool print_info_basic(const kiv_file_info *xfi, const file_pair *pair)
{
	// Borrowed from xfi, which must outlive every use of idx here.
	const lzma_index *idx = xfi->idx.get();

	// Printed with the first file whose indexes could be parsed, so a run in which all files fail
	// shows no headings.
	if (!S.headings_displayed) {
		S.headings_displayed = true;
		puts(_("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename"));
	}

	char checks[check_names_size];
	get_check_names(checks, lzma_index_checks(idx), false);

	const uint64_t comp = lzma_index_file_size(idx);
	const uint64_t uncomp = lzma_index_uncompressed_size(idx);
	// The second argument of the number calls differs within one row, 0 to 3 here; the rows below
	// start again at 0 only once the previous group has been printed.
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
	// Everything came from the index already in memory, so there is no failure to report; the bool
	// matches the other two printers.
	return false;
}

// Shared by one file's summary and the totals, so both show the same lines in the same order.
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

// Prints the summary, a table of streams and a table of blocks. From V_DEBUG on, each block's
// details are read from the file too, which can fail midway: the rows already printed stay, and
// the true returned keeps the file out of the totals.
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
	// lzma_index_iter_next returns true when nothing is left, hence the negation.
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
			container_check_name(iter_check(iter), true),
			uint64_to_str(iter.stream.padding, 2),
		};
		printf("%*s %*s  %*s  %-*s %*s\n", fw(cols2[0], 15), cols2[0], fw(cols2[1], 15),
		       cols2[1], fw(cols2[2], 5), cols2[2], fw(cols2[3], 10), cols2[3],
		       fw(cols2[4], 7), cols2[4]);

		// The block table needs one CheckVal width for all its rows, so the largest check of any
		// stream is found during this pass.
		const uint32_t check_size = lzma_check_size(iter_check(iter));
		if (check_size_max < check_size)
			check_size_max = check_size;
	}

	const bool detailed = message_verbosity_get() >= V_DEBUG;

	if (lzma_index_block_count(idx) > 0) {
		// Two hex digits for each check byte, and at least the 8 letters of "CheckVal". An 8-byte
		// check gives 16, so the heading gets 8 spaces after it; a 4-byte check or none gives 8
		// and no spaces.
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
			// bhi is filled only here, so its fields may be read only under detailed.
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
				container_check_name(iter_check(iter), true),
			};
			// Check is the last column without details, and width 1 then adds no trailing spaces.
			// With them, 11 is the heading's "Check" and the six spaces before "CheckVal".
			printf("%*s %*s  %*s  %-*s", fw(cols2[0], 15), cols2[0], fw(cols2[1], 15),
			       cols2[1], fw(cols2[2], 5), cols2[2], fw(cols2[3], detailed ? 11 : 1),
			       cols2[3]);

			if (detailed) {
				// The unpadded size counts the block header, the compressed data and the check:
				// 100 bytes with a 12-byte header and a 4-byte check leave 84.
				const lzma_vli compressed_size = iter.block.unpadded_size -
								 bhi.header_size -
								 lzma_check_size(iter_check(iter));
				const char *cols3[] = {
					uint64_to_str(bhi.header_size, 0),
					uint64_to_str(compressed_size, 1),
					uint64_to_str(round_up_to_mib(bhi.memusage), 2),
				};
				// check_value takes no argument, so it must follow the parse_details call for this
				// same block.
				printf("%-*s  %*s  %-5s %*s %*s MiB  %s", checkval_width,
				       check_value(), fw(cols3[0], 6), cols3[0], bhi.flags,
				       fw(cols3[1], 15), cols3[1], fw(cols3[2], 7), cols3[2],
				       bhi.filter_chain);
			}
			putchar('\n');
		}
	}

	// Kept after the block loop, since parse_details is handed xfi for each block before these two
	// fields are read.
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

	// The widths 5, 7, 11, 11, 5 and 7 repeat those of print_info_basic, so the sums stand under
	// its columns.
	printf("%5s %7s  %11s  %11s  %5s  %-7s ", uint64_to_str(t.streams, 0),
	       uint64_to_str(t.blocks, 1),
	       uint64_to_nicestr(t.compressed_size, NICESTR_B, NICESTR_TIB, false, 2),
	       uint64_to_nicestr(t.uncompressed_size, NICESTR_B, NICESTR_TIB, false, 3),
	       get_ratio(t.compressed_size, t.uncompressed_size), checks);

	// ngettext takes an unsigned long. Where that has 32 bits, 2^32 + 1 files would be cut to 1
	// and choose the singular; the clamp keeps the plural.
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
	// "%lu" needs exactly this type, and printf's variable arguments are not converted to it;
	// uint64_t is a different type on some platforms.
	return static_cast<unsigned long>(v);
}

// One tab-separated line per record, its first field naming the kind. The name and file lines
// always come, stream and block lines from V_VERBOSE on, and the extra block fields and the
// summary line from V_DEBUG on.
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
			       container_check_name(iter_check(iter), false),
			       ul(iter.stream.padding));

		// The stream pass left the iterator at the end; without the rewind no block would be
		// found.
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
			       container_check_name(iter_check(iter), false));
			if (v >= V_DEBUG)
				printf("\t%s\t%u\t%s\t%lu\t%lu\t%s", check_value(), bhi.header_size,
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

// The fields follow the order of the "file" line, with the number of files added at the end.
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

// Call once for each file, after its printer succeeded: with details shown, the printer has by
// then passed xfi through parse_details.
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
	// The room left is compared before adding, as the sum itself could wrap. Two files of 2^63 - 1
	// bytes make 2^64 - 2, which leaves room for 1; a third file of 2 bytes or more sets the total
	// to UINT64_MAX, where it stays.
	t.uncompressed_size = UINT64_MAX - t.uncompressed_size < uncomp
				      ? UINT64_MAX
				      : t.uncompressed_size + uncomp;
	t.stream_padding += xfi->stream_padding;
	t.checks |= lzma_index_checks(idx);
	// A maximum and not a sum: the total tells what the most demanding file needs.
	if (t.memusage_max < xfi->memusage_max)
		t.memusage_max = xfi->memusage_max;
	t.all_have_sizes = t.all_have_sizes && xfi->all_have_sizes;
}

} // namespace

void list_file(const char *filename)
{
	message_filename(filename);

	if (filename == stdin_filename) {
		message_error(_("--list does not support reading from standard input"));
		return;
	}

	// Only regular files, links followed: nothing is removed or created here, so the
	// refusals that protect a source about to be removed do not apply.
	opt_stdout = false;
	opt_force = true;
	file_pair file;
	file_pair *pair = &file;
	// True means failure: the file is neither closed here nor counted.
	if (io_open_src(pair, filename, false))
		return;

	kiv_file_info xfi;
	// Also true on failure; nothing is printed then, but the file still reaches io_close below.
	if (!parse_indexes(&xfi, pair)) {
		bool fail;
		if (opt_robot)
			fail = print_info_robot(&xfi, pair);
		else if (message_verbosity_get() <= V_WARNING)
			fail = print_info_basic(&xfi, pair);
		else
			fail = print_info_adv(&xfi, pair);

		// A file whose details failed midway is left out, so the totals cover only complete
		// listings.
		if (!fail)
			update_totals(&xfi);
	}

	io_close(pair, false);
}

void list_totals()
{
	// Robot output gets its totals line even for one file or none. For a reader, the totals of a
	// single file would only repeat its listing, so they need at least two.
	if (opt_robot) {
		print_totals_robot();
	} else if (S.totals.files > 1) {
		if (message_verbosity_get() <= V_WARNING)
			print_totals_basic();
		else
			print_totals_adv();
	}
}

void list_reset()
{
	// Replaces the whole state, so the next listing prints its headings again and counts from
	// zero.
	S = list_state{};
}
