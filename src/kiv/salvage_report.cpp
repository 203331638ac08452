/*
 * Adds each region or intact block to the caller's salvage_totals and words it for the user, as a
 * message or, with opt_robot, as a tab-separated record. The summary only reads those totals, so
 * it has to come after the reports it sums up. Input without blocks goes through
 * salvage_has_kept_unblocked instead, which uses no totals and writes its records straight from
 * the decoder's byte counts.
 */
#include "salvage_report.h"

#include "salvage.h"

#include <array>
#include <string_view>

#include "args.h"
#include "container.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "util.h"

namespace
{

struct reason_word {
	lzma_ret ret;
	std::string_view word;
};

// The reasons in --robot records, in the order of their texts in message_strm.
constexpr std::array<reason_word, 6> reason_words = {{
	{LZMA_MEM_ERROR, "nomem"},
	{LZMA_MEMLIMIT_ERROR, "memlimit"},
	{LZMA_FORMAT_ERROR, "format"},
	{LZMA_OPTIONS_ERROR, "unsupported"},
	{LZMA_DATA_ERROR, "corrupt"},
	{LZMA_BUF_ERROR, "truncated"},
}};

// The literals end in a terminator.
const char *reason_word_of(lzma_ret ret)
{
	for (const reason_word &r : reason_words)
		if (r.ret == ret)
			return r.word.data();
	// A code outside the table, such as LZMA_PROG_ERROR, still gets a word, so the record's last
	// field is never empty.
	return "error";
}

// The record formats use %lu, and uint64_t need not be unsigned long on every platform.
unsigned long ul(uint64_t v)
{
	return static_cast<unsigned long>(v);
}

} // namespace

void salvage_report(salvage_totals *totals, const char *name, region_kind kind, uint64_t coff,
		    uint64_t clen, uint64_t uoff, uint64_t ulen, lzma_ret why, bool follows,
		    uint64_t memusage)
{
	// Counting comes before the split into record and message, so both forms lead to the same
	// summary. A region of unknown length adds nothing to lost_bytes.
	switch (kind) {
	case REGION_LOST:
		++totals->lost_blocks;
		totals->lost_bytes += ulen;
		break;
	case REGION_UNKNOWN:
		++totals->unknown;
		break;
	case REGION_DAMAGED:
	case REGION_UNVERIFIABLE:
		++totals->damaged;
		break;
	}

	if (opt_robot) {
		// The fields keep their places in all three records: compressed offset and length,
		// uncompressed offset, lost length, reason. The lost length is the word unknown where it
		// cannot be told, and 0 where only structure was damaged.
		if (kind == REGION_LOST)
			message_record("lost\t%lu\t%lu\t%lu\t%lu\t%s\n", ul(coff), ul(clen),
				       ul(uoff), ul(ulen), reason_word_of(why));
		else if (kind == REGION_UNKNOWN)
			message_record("lost\t%lu\t%lu\t%lu\tunknown\t%s\n", ul(coff), ul(clen),
				       ul(uoff), reason_word_of(why));
		else
			message_record("damaged\t%lu\t%lu\t%lu\t0\t%s\n", ul(coff), ul(clen),
				       ul(uoff), reason_word_of(why));
		// This path returns before any message_error or message_warning below, so the exit status
		// is set here: an error if data was lost, otherwise a warning.
		set_exit_status(kind == REGION_LOST || kind == REGION_UNKNOWN ? E_ERROR
									      : E_WARNING);
		return;
	}

	switch (kind) {
	case REGION_LOST:
		// Each number in a message takes its own slot, since a second uint64_to_str call on a slot
		// overwrites the text of the first.
		message_error(
			_("%s: Lost %s bytes at uncompressed offset %s (compressed offset %s, "
			  "%s bytes): %s"),
			name, uint64_to_str(ulen, 0), uint64_to_str(uoff, 1),
			uint64_to_str(coff, 2), uint64_to_str(clen, 3), message_strm(why));
		break;
	case REGION_UNKNOWN:
		// Nothing stands in for data of unknown length, so later output moves forward; that is
		// worth saying only if something follows.
		if (follows)
			message_error(
				_("%s: Lost data of unknown length at uncompressed offset %s "
				  "(compressed offset %s, %s bytes): %s; the offsets after it "
				  "are shifted"),
				name, uint64_to_str(uoff, 0), uint64_to_str(coff, 1),
				uint64_to_str(clen, 2), message_strm(why));
		else
			message_error(_("%s: Lost data of unknown length at uncompressed offset %s "
					"(compressed offset %s, %s bytes): %s"),
				      name, uint64_to_str(uoff, 0), uint64_to_str(coff, 1),
				      uint64_to_str(clen, 2), message_strm(why));
		break;
	case REGION_DAMAGED:
		message_warning(
			_("%s: Damaged data at compressed offset %s (%s bytes), but nothing "
			  "is lost: %s"),
			name, uint64_to_str(coff, 0), uint64_to_str(clen, 1), message_strm(why));
		break;
	case REGION_UNVERIFIABLE:
		// Its blocks are errors of their own.
		message_warning(_("%s: Damaged stream header at compressed offset %s: the "
				  "integrity check of its stream is unknown, so none of its "
				  "blocks can be verified"),
				name, uint64_to_str(coff, 0));
		break;
	}
	// Without a limit, a block lost for memory is one too large to hold back.
	if (why == LZMA_MEMLIMIT_ERROR && memusage != 0 &&
	    hardware_memlimit_get(MODE_DECOMPRESS) != UINT64_MAX)
		message_mem_needed(V_ERROR, memusage);
}

void salvage_report_intact(salvage_totals *totals, uint64_t coff, uint64_t clen, uint64_t uoff,
			   uint64_t ulen, lzma_check check)
{
	// Counted even when no record is written, as the summary needs every intact block.
	++totals->intact_blocks;
	totals->intact_bytes += ulen;
	if (opt_robot && message_verbosity_get() >= V_VERBOSE)
		message_record("intact\t%lu\t%lu\t%lu\t%lu\t%s\n", ul(coff), ul(clen), ul(uoff),
			       ul(ulen), container_check_name(check, false));
}

void salvage_report_summary(const salvage_totals &t, const char *name)
{
	if (opt_robot) {
		message_record("summary\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\n", ul(t.intact_blocks),
			       ul(t.lost_blocks), ul(t.intact_bytes), ul(t.lost_bytes),
			       ul(t.unknown), ul(t.damaged));
		return;
	}
	if (t.lost_blocks == 0 && t.unknown == 0 && t.damaged == 0)
		return;

	// With only damage that lost nothing, the summary is as quiet as its warnings.
	const message_verbosity v = t.lost_blocks + t.unknown > 0 ? V_ERROR : V_WARNING;
	// Regions of unknown length are not among the lost blocks: with 2 intact blocks and 1 such
	// region the text says 0 lost blocks, and only its ending tells of the loss.
	message(v,
		t.unknown > 0 ? _("%s: Intact blocks: %s, lost blocks: %s; intact bytes: %s, lost "
				  "bytes: %s and data of unknown length")
			      : _("%s: Intact blocks: %s, lost blocks: %s; intact bytes: %s, lost "
				  "bytes: %s"),
		name, uint64_to_str(t.intact_blocks, 0), uint64_to_str(t.lost_blocks, 1),
		uint64_to_str(t.intact_bytes, 2), uint64_to_str(t.lost_bytes, 3));
}

void salvage_report_stream(const char *name, lzma_check check)
{
	if (!lzma_check_is_supported(check))
		message_warning("%s: %s", name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

bool salvage_has_kept_unblocked(file_pair *pair, const lzma_stream *strm, lzma_ret ret, bool raw)
{
	// These four codes blame the input. Any other failure, such as LZMA_MEM_ERROR, returns false
	// with nothing reported, just as a clean end returns false, so the caller must look at ret to
	// tell them apart.
	const bool damage = ret == LZMA_DATA_ERROR || ret == LZMA_BUF_ERROR ||
			    ret == LZMA_FORMAT_ERROR || ret == LZMA_OPTIONS_ERROR;
	if (ret != LZMA_STREAM_END && !damage)
		return false;

	if (opt_robot) {
		message_record("name\t%s\n", pair->src_name);
		if (damage) {
			// A size that is not positive counts as 0, and the subtraction is made only if it
			// cannot wrap: 1000 bytes with 400 read give 600, size 0 with 400 read gives 0.
			const uint64_t size = static_cast<uint64_t>(
				pair->src_st.st_size > 0 ? pair->src_st.st_size : 0);
			message_record("lost\t%lu\t%lu\t%lu\tunknown\t%s\n", ul(strm->total_in),
				       ul(size > strm->total_in ? size - strm->total_in : 0),
				       ul(strm->total_out), reason_word_of(ret));
		}
		// Without blocks both block counts are 0. All output counts as intact bytes, and damage as
		// one region of unknown length.
		message_record("summary\t0\t0\t%lu\t0\t%u\t0\n", ul(strm->total_out),
			       damage ? 1U : 0U);
	} else if (damage) {
		message(V_ERROR,
			raw ? _("%s: Raw data has no blocks: nothing after the damage can be "
				"recovered")
			    : _("%s: A .lzma file has no blocks: nothing after the damage can be "
				"recovered"),
			pair->src_name);
	}

	// Set with records and messages alike; without damage the flag stays as it was.
	if (damage)
		pair->keep_src = true;
	return damage;
}
