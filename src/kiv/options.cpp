#include "options.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "common/ravlib.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "util.h"

namespace
{

// One named value of a key.
struct name_id_map {
	std::string_view name;
	uint64_t id;
};

// One key. The names are literals, so their data() is a terminated C string for the
// messages. A key with a map takes only its names; a min of UINT64_MAX leaves the
// value text to the setter.
struct option_map {
	std::string_view name;
	std::span<const name_id_map> map;
	uint64_t min;
	uint64_t max;
};

// Receives each key as its position in the table, with the number (or map id) and the
// value text, which lives only for the call. Returns true on a value it refuses, after
// reporting it.
using option_setter = bool (*)(void *options, uint32_t key, uint64_t value, const char *valuestr);

constexpr uint64_t SETTER_PARSES = UINT64_MAX;

enum lzma_key : uint32_t {
	LZMA_KEY_PRESET,
	LZMA_KEY_DICT,
	LZMA_KEY_LC,
	LZMA_KEY_LP,
	LZMA_KEY_PB,
	LZMA_KEY_MODE,
	LZMA_KEY_NICE,
	LZMA_KEY_MF,
	LZMA_KEY_DEPTH,
};

constexpr std::array<name_id_map, 2> lzma_modes = {{
	{"fast", LZMA_MODE_FAST},
	{"normal", LZMA_MODE_NORMAL},
}};

constexpr std::array<name_id_map, 5> lzma_mfs = {{
	{"hc3", LZMA_MF_HC3},
	{"hc4", LZMA_MF_HC4},
	{"bt2", LZMA_MF_BT2},
	{"bt3", LZMA_MF_BT3},
	{"bt4", LZMA_MF_BT4},
}};

// In lzma_key order.
constexpr std::array<option_map, 9> lzma_opts = {{
	{"preset", {}, SETTER_PARSES, 0},
	{"dict", {}, LZMA_DICT_SIZE_MIN, UINT32_C(1536) << 20},
	{"lc", {}, LZMA_LCLP_MIN, LZMA_LCLP_MAX},
	{"lp", {}, LZMA_LCLP_MIN, LZMA_LCLP_MAX},
	{"pb", {}, LZMA_PB_MIN, LZMA_PB_MAX},
	{"mode", lzma_modes, 0, 0},
	{"nice", {}, 2, 273},
	{"mf", lzma_mfs, 0, 0},
	{"depth", {}, 0, UINT32_MAX},
}};

constexpr std::array<option_map, 1> bcj_opts = {{
	{"start", {}, 0, UINT32_MAX},
}};

constexpr std::array<option_map, 1> delta_opts = {{
	{"dist", {}, LZMA_DELTA_DIST_MIN, LZMA_DELTA_DIST_MAX},
}};

// Filters that liblzma added after 5.0, with the option that selects them and the version
// that brought them (literals: data() is a terminated string).
struct later_filter {
	lzma_vli id;
	std::string_view option;
	std::string_view since;
};
constexpr std::array<later_filter, 2> later_filters = {{
	{LZMA_FILTER_ARM64, "--arm64", "5.4.0"},
	{LZMA_FILTER_RISCV, "--riscv", "5.6.0"},
}};

// Applies the keys of str to filter_options. Returns true on anything invalid, after
// reporting it.
bool parse_options(const char *str, std::span<const option_map> opts, option_setter set,
		   void *filter_options)
{
	if (str == nullptr || str[0] == '\0')
		return false;

	const std::unique_ptr<char, decltype(&free)> s(xstrdup(str), &free);
	char *name = s.get();

	while (*name != '\0') {
		// Empty items: leading, trailing and doubled commas.
		if (*name == ',') {
			++name;
			continue;
		}

		char *split = strchr(name, ',');
		if (split != nullptr)
			*split = '\0';

		char *value = strchr(name, '=');
		if (value != nullptr)
			*value++ = '\0';

		if (value == nullptr || value[0] == '\0') {
			message(V_ERROR,
				_("%s: Options must be `name=value' pairs separated with commas"),
				str);
			return true;
		}

		uint32_t key = 0;
		const option_map *opt = nullptr;
		for (const option_map &o : opts) {
			if (o.name == name) {
				opt = &o;
				break;
			}
			++key;
		}
		if (opt == nullptr) {
			message(V_ERROR, _("%s: Invalid option name"), name);
			return true;
		}

		if (!opt->map.empty()) {
			const name_id_map *found = nullptr;
			for (const name_id_map &m : opt->map)
				if (m.name == value)
					found = &m;
			if (found == nullptr) {
				message(V_ERROR, _("%s: Invalid option value"), value);
				return true;
			}
			if (set(filter_options, key, found->id, value))
				return true;
		} else if (opt->min == SETTER_PARSES) {
			if (set(filter_options, key, 0, value))
				return true;
		} else {
			uint64_t number;
			if (str_to_uint64_try(opt->name.data(), value, opt->min, opt->max,
					      &number) ||
			    set(filter_options, key, number, value))
				return true;
		}

		if (split == nullptr)
			break;
		name = split + 1;
	}

	return false;
}

bool error_lzma_preset(const char *valuestr)
{
	message(V_ERROR, _("Unsupported LZMA1/LZMA2 preset: %s"), valuestr);
	return true;
}

bool set_lzma(void *options, uint32_t key, uint64_t value, const char *valuestr)
{
	auto *opt = static_cast<lzma_options_lzma *>(options);

	switch (key) {
	case LZMA_KEY_PRESET: {
		if (valuestr[0] < '0' || valuestr[0] > '9')
			return error_lzma_preset(valuestr);
		uint32_t preset = static_cast<uint32_t>(valuestr[0] - '0');

		if (valuestr[1] != '\0') {
			if (valuestr[1] != 'e' || valuestr[2] != '\0')
				return error_lzma_preset(valuestr);
			preset |= LZMA_PRESET_EXTREME;
		}

		if (lzma_lzma_preset(opt, preset))
			return error_lzma_preset(valuestr);
		break;
	}
	case LZMA_KEY_DICT:
		opt->dict_size = static_cast<uint32_t>(value);
		break;
	case LZMA_KEY_LC:
		opt->lc = static_cast<uint32_t>(value);
		break;
	case LZMA_KEY_LP:
		opt->lp = static_cast<uint32_t>(value);
		break;
	case LZMA_KEY_PB:
		opt->pb = static_cast<uint32_t>(value);
		break;
	case LZMA_KEY_MODE:
		opt->mode = static_cast<lzma_mode>(value);
		break;
	case LZMA_KEY_NICE:
		opt->nice_len = static_cast<uint32_t>(value);
		break;
	case LZMA_KEY_MF:
		opt->mf = static_cast<lzma_match_finder>(value);
		break;
	case LZMA_KEY_DEPTH:
		opt->depth = static_cast<uint32_t>(value);
		break;
	default:
		message_bug();
	}
	return false;
}

bool set_bcj(void *options, uint32_t key, uint64_t value, const char *)
{
	if (key != 0)
		message_bug();
	static_cast<lzma_options_bcj *>(options)->start_offset = static_cast<uint32_t>(value);
	return false;
}

bool set_delta(void *options, uint32_t key, uint64_t value, const char *)
{
	if (key != 0)
		message_bug();
	static_cast<lzma_options_delta *>(options)->dist = static_cast<uint32_t>(value);
	return false;
}

// A zeroed record from the ordinary allocator, so that the chain can free() it.
template <typename T> T *new_record()
{
	void *p = xrealloc(nullptr, sizeof(T));
	memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

// The record, or the end of the program when it is null (its fault has been reported).
template <typename T> T *or_exit(T *options)
{
	if (options == nullptr)
		ravlib_exit(E_ERROR, E_ERROR, false);
	return options;
}

} // namespace

lzma_options_lzma *options_lzma(const char *str)
{
	return or_exit(options_lzma_try(str));
}

lzma_options_bcj *options_bcj(const char *str)
{
	return or_exit(options_bcj_try(str));
}

lzma_options_delta *options_delta(const char *str)
{
	return or_exit(options_delta_try(str));
}

lzma_options_lzma *options_lzma_try(const char *str)
{
	auto *options = new_record<lzma_options_lzma>();
	if (lzma_lzma_preset(options, LZMA_PRESET_DEFAULT))
		message_bug();

	bool fault = parse_options(str, lzma_opts, &set_lzma, options);

	// Checked on the final values, so that later keys and presets may correct earlier
	// ones.
	if (!fault && options->lc + options->lp > LZMA_LCLP_MAX) {
		message(V_ERROR, _("The sum of lc and lp must not exceed 4"));
		fault = true;
	}

	// The low four bits of a match finder's id are the bytes it hashes.
	const uint32_t nice_len_min = static_cast<uint32_t>(options->mf) & 0x0F;
	if (!fault && options->nice_len < nice_len_min) {
		message(V_ERROR, _("The selected match finder requires at least nice=%u"),
			nice_len_min);
		fault = true;
	}

	if (fault) {
		free(options);
		return nullptr;
	}
	return options;
}

lzma_options_bcj *options_bcj_try(const char *str)
{
	auto *options = new_record<lzma_options_bcj>();
	options->start_offset = 0;
	if (parse_options(str, bcj_opts, &set_bcj, options)) {
		free(options);
		return nullptr;
	}
	return options;
}

lzma_options_delta *options_delta_try(const char *str)
{
	auto *options = new_record<lzma_options_delta>();
	options->type = LZMA_DELTA_TYPE_BYTE;
	options->dist = LZMA_DELTA_DIST_MIN;
	if (parse_options(str, delta_opts, &set_delta, options)) {
		free(options);
		return nullptr;
	}
	return options;
}

void options_check_supported(const lzma_filter *filters, bool encoding)
{
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
		const lzma_vli id = filters[i].id;
		if (encoding ? lzma_filter_encoder_is_supported(id)
			     : lzma_filter_decoder_is_supported(id))
			continue;
		for (const later_filter &f : later_filters)
			if (f.id == id)
				message_fatal(_("%s: This filter needs liblzma %s or later; kiv "
						"runs with liblzma %s"),
					      f.option.data(), f.since.data(),
					      lzma_version_string());
	}
}
