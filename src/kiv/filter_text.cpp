// The text form of a filter chain, written as the command line's filter options.
#include "filter_text.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "common/ravlib.h"
#include "i18n.h"
#include "message.h"
#include "options.h"
#include "util.h"

namespace
{

// Indexed by id - LZMA_FILTER_X86.
constexpr std::array<std::string_view, 8> bcj_names = {
	"x86", "powerpc", "ia64", "arm", "armthumb", "sparc", "arm64", "riscv",
};

const char *lzma_mode_name(lzma_mode mode)
{
	switch (mode) {
	case LZMA_MODE_FAST:
		return "fast";
	case LZMA_MODE_NORMAL:
		return "normal";
	}
	// Reached only by a value that matches no enumerator above, so the caller gets a printable
	// string and not a null pointer.
	return "UNKNOWN";
}

const char *lzma_mf_name(lzma_match_finder mf)
{
	switch (mf) {
	case LZMA_MF_HC3:
		return "hc3";
	case LZMA_MF_HC4:
		return "hc4";
	case LZMA_MF_BT2:
		return "bt2";
	case LZMA_MF_BT3:
		return "bt3";
	case LZMA_MF_BT4:
		return "bt4";
	}
	return "UNKNOWN";
}

} // namespace

// The MiB test comes first because a multiple of 1 MiB also passes the KiB one: 8388608 gives
// "8MiB", 1572864 gives "1536KiB" and 1000 stays "1000". Zero passes the first test and gives
// "0MiB".
const char *uint32_to_optstr(uint32_t num)
{
	// The longest results have ten characters, such as "4294967295" or "4194303KiB", so they fit
	// with the terminator.
	static char buf[16];

	if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "MiB", num >> 20);
	else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "KiB", num >> 10);
	else
		snprintf(buf, sizeof buf, "%" PRIu32, num);

	return buf;
}

// Each filter becomes one option, in chain order, appended through pos and left: x86 followed by
// LZMA2 with an 8 MiB dictionary reads "--x86 --lzma2=dict=8MiB" when all_known is false.
void message_filters_to_str(char buf[FILTERS_STR_SIZE], const lzma_filter *filters, bool all_known)
{
	char *pos = buf;
	size_t left = FILTERS_STR_SIZE;
	// A chain that holds only the terminator thus gives an empty string.
	buf[0] = '\0';

	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");

		const lzma_vli id = filters[i].id;
		switch (id) {
		case LZMA_FILTER_LZMA1:
		case LZMA_FILTER_LZMA2: {
			const char digit = id == LZMA_FILTER_LZMA2 ? '2' : '1';
			const auto *opt =
				static_cast<const lzma_options_lzma *>(filters[i].options);
			// A chain built elsewhere may lack the record; the name still helps.
			if (opt == nullptr) {
				my_snprintf(&pos, &left, "lzma%c", digit);
				// Leaves the switch, not the loop: the filters after this one are still written.
				break;
			}

			my_snprintf(&pos, &left, "lzma%c=dict=%s", digit,
				    uint32_to_optstr(opt->dict_size));
			if (all_known)
				my_snprintf(&pos, &left,
					    ",lc=%" PRIu32 ",lp=%" PRIu32 ",pb=%" PRIu32
					    ",mode=%s,nice=%" PRIu32 ",mf=%s,depth=%" PRIu32,
					    opt->lc, opt->lp, opt->pb, lzma_mode_name(opt->mode),
					    opt->nice_len, lzma_mf_name(opt->mf), opt->depth);
			break;
		}

		case LZMA_FILTER_X86:
		case LZMA_FILTER_POWERPC:
		case LZMA_FILTER_IA64:
		case LZMA_FILTER_ARM:
		case LZMA_FILTER_ARMTHUMB:
		case LZMA_FILTER_SPARC:
		case LZMA_FILTER_ARM64:
		case LZMA_FILTER_RISCV: {
			// The case labels are eight consecutive ids, which keeps the index within 0 to 7;
			// ARM64 is 0x0A and x86 0x04, so index 6 gives "arm64". A new label needs its name at
			// the matching place.
			const std::string_view name = bcj_names[id - LZMA_FILTER_X86];
			my_snprintf(&pos, &left, "%.*s", static_cast<int>(name.size()),
				    name.data());
			const auto *opt = static_cast<const lzma_options_bcj *>(filters[i].options);
			// A start offset of zero is the default, so it is left out just as absent options are.
			if (opt != nullptr && opt->start_offset != 0)
				my_snprintf(&pos, &left, "=start=%" PRIu32, opt->start_offset);
			break;
		}

		case LZMA_FILTER_DELTA: {
			const auto *opt =
				static_cast<const lzma_options_delta *>(filters[i].options);
			if (opt == nullptr)
				my_snprintf(&pos, &left, "delta");
			else
				my_snprintf(&pos, &left, "delta=dist=%" PRIu32, opt->dist);
			break;
		}

		default:
			my_snprintf(&pos, &left, "UNKNOWN");
			break;
		}
	}
}

void message_filters_show(message_verbosity v, const lzma_filter *filters)
{
	// Tested first, so that no text is built for a line that would not be shown.
	if (v > message_verbosity_get())
		return;

	char buf[FILTERS_STR_SIZE];
	message_filters_to_str(buf, filters, true);
	fprintf(stderr, _("%s: Filter chain: %s\n"), ravlib_progname, buf);
}
