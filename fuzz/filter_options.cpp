// Fuzz driver for the filter option strings: each line of the input is one filter option
// as on kiv's command line ("lzma2=dict=8MiB,lc=4", "x86", "--delta=dist=2"), at most
// as many as a chain takes. The lines are parsed by the options module; the chain's
// description must parse back to the same records; then the chain is built, checked and
// sized against a 64 MiB limit as for compressing (to .lzma when the chain has LZMA1).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "coder_settings.h"
#include "driver.h"
#include "hardware.h"
#include "filter_text.h"
#include "message.h"
#include "options.h"

namespace
{

// As many filters as the coder takes.
constexpr size_t FILTERS_MAX = 4;

struct filter_name {
	std::string_view name;
	lzma_vli id;
};

constexpr std::array<filter_name, 11> filter_names = {{
	{"lzma1", LZMA_FILTER_LZMA1},
	{"lzma2", LZMA_FILTER_LZMA2},
	{"x86", LZMA_FILTER_X86},
	{"powerpc", LZMA_FILTER_POWERPC},
	{"ia64", LZMA_FILTER_IA64},
	{"arm", LZMA_FILTER_ARM},
	{"armthumb", LZMA_FILTER_ARMTHUMB},
	{"sparc", LZMA_FILTER_SPARC},
	{"arm64", LZMA_FILTER_ARM64},
	{"riscv", LZMA_FILTER_RISCV},
	{"delta", LZMA_FILTER_DELTA},
}};

// One filter option ("name" or "name=options", with or without "--") to a filter,
// through the options module, as the option parser would. A null record if the options
// module refuses the string (it has said why), or if the name is no filter's.
lzma_filter parse_filter(std::string_view text)
{
	if (text.starts_with("--"))
		text.remove_prefix(2);
	const size_t eq = text.find('=');
	const std::string_view name = text.substr(0, eq);
	// As getopt_long passes it: no "=" is no argument, "name=" an empty one.
	const std::string arg(eq == std::string_view::npos ? "" : text.substr(eq + 1));
	const char *optarg = eq == std::string_view::npos ? nullptr : arg.c_str();

	for (const filter_name &f : filter_names) {
		if (f.name != name)
			continue;
		if (f.id == LZMA_FILTER_LZMA1 || f.id == LZMA_FILTER_LZMA2)
			return {f.id, options_lzma_try(optarg)};
		if (f.id == LZMA_FILTER_DELTA)
			return {f.id, options_delta_try(optarg)};
		return {f.id, options_bcj_try(optarg)};
	}
	return {LZMA_VLI_UNKNOWN, nullptr};
}

bool same_options(const lzma_filter &a, const lzma_filter &b)
{
	if (a.id != b.id)
		return false;
	if (a.id == LZMA_FILTER_LZMA1 || a.id == LZMA_FILTER_LZMA2) {
		const auto *x = static_cast<const lzma_options_lzma *>(a.options);
		const auto *y = static_cast<const lzma_options_lzma *>(b.options);
		return x->dict_size == y->dict_size && x->lc == y->lc && x->lp == y->lp &&
		       x->pb == y->pb && x->mode == y->mode && x->nice_len == y->nice_len &&
		       x->mf == y->mf && x->depth == y->depth && x->preset_dict == nullptr &&
		       y->preset_dict == nullptr;
	}
	if (a.id == LZMA_FILTER_DELTA) {
		const auto *x = static_cast<const lzma_options_delta *>(a.options);
		const auto *y = static_cast<const lzma_options_delta *>(b.options);
		return x->type == y->type && x->dist == y->dist;
	}
	const auto *x = static_cast<const lzma_options_bcj *>(a.options);
	const auto *y = static_cast<const lzma_options_bcj *>(b.options);
	return x->start_offset == y->start_offset;
}

// The description -vv prints must say everything the options module took in.
void check_description(const std::vector<lzma_filter> &chain)
{
	std::vector<lzma_filter> terminated = chain;
	terminated.push_back({LZMA_VLI_UNKNOWN, nullptr});
	char text[FILTERS_STR_SIZE];
	message_filters_to_str(text, terminated.data(), true);
	const std::string_view desc = text;
	if (desc.size() + 1 >= FILTERS_STR_SIZE)
		driver_fail("description may be cut", text);

	size_t i = 0;
	size_t pos = 0;
	while (pos < desc.size()) {
		size_t end = desc.find(' ', pos);
		if (end == std::string_view::npos)
			end = desc.size();
		if (i == chain.size())
			driver_fail("description has more filters than the chain", text);
		const lzma_filter again = parse_filter(desc.substr(pos, end - pos));
		if (again.options == nullptr)
			driver_fail("the options module refuses the chain's own description", text);
		if (!same_options(chain[i], again))
			driver_fail("description parses to other options", text);
		free(again.options);
		++i;
		pos = end + 1;
	}
	if (i != chain.size())
		driver_fail("description has fewer filters than the chain", text);
}

} // namespace

int driver_init(int, char **argv)
{
	driver_kiv_init(argv);
	hardware_memlimit_set(UINT64_C(64) << 20, true, true, false);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	// A preset drops the chain of the input before, as -0 ... -9 do.
	coder_set_preset(LZMA_PRESET_DEFAULT);
	opt_mode = MODE_COMPRESS;

	// Option strings come from a command line, which cannot hold a null byte.
	const auto *begin = reinterpret_cast<const char *>(data);
	const std::string_view in(begin, strnlen(begin, size));

	std::vector<lzma_filter> chain;
	size_t pos = 0;
	while (pos < in.size()) {
		size_t end = in.find('\n', pos);
		if (end == std::string_view::npos)
			end = in.size();
		if (end > pos) {
			const lzma_filter f = parse_filter(in.substr(pos, end - pos));
			if (f.options == nullptr)
				return 1; // refused, as kiv's option parser would
			if (chain.size() == FILTERS_MAX) {
				free(f.options);
				return 1; // "Maximum number of filters is four"
			}
			// The chain owns the options from here.
			coder_add_filter(f.id, f.options);
			chain.push_back(f);
		}
		pos = end + 1;
	}
	if (chain.empty())
		return 0;

	check_description(chain);

	// As with --format=lzma when the chain has LZMA1, --format=kiv otherwise. What
	// the coder refuses here ends the program in kiv (driver_exit here).
	opt_format = FORMAT_KIV;
	for (const lzma_filter &f : chain)
		if (f.id == LZMA_FILTER_LZMA1)
			opt_format = FORMAT_LZMA;
	coder_set_compression_settings();
	return driver_kiv_status();
}
