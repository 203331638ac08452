#include "suffix.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "args.h"
#include "i18n.h"
#include "message.h"
#include "util.h"

namespace
{

struct suffix_pair {
	std::string_view compressed;
	std::string_view uncompressed;
};

// Tried in this order when decompressing.
constexpr std::array<suffix_pair, 4> suffixes = {{
	{".kiv", ""},
	{".tkiv", ".tar"},
	{".lzma", ""},
	{".tlz", ".tar"},
}};

// The suffixes each output format uses; the first is the one appended.
struct format_suffixes {
	format_type format;
	std::array<std::string_view, 2> list;
	size_t count;
};
constexpr std::array<format_suffixes, 3> all_suffixes = {{
	{FORMAT_KIV, {".kiv", ".tkiv"}, 2},
	{FORMAT_LZMA, {".lzma", ".tlz"}, 2},
	{FORMAT_RAW, {}, 0},
}};

char *custom_suffix = nullptr;

bool is_dir_sep(char c)
{
	return c == '/';
}

bool has_dir_sep(const char *str)
{
	return strchr(str, '/') != nullptr;
}

// Length of src_name without suffix, or 0 if it does not end with it behind at least one
// character of a base name.
size_t test_suffix(std::string_view suffix, const char *src_name, size_t src_len)
{
	const size_t suffix_len = suffix.size();
	if (src_len <= suffix_len || is_dir_sep(src_name[src_len - suffix_len - 1]))
		return 0;

	if (std::string_view(src_name + src_len - suffix_len, suffix_len) == suffix)
		return src_len - suffix_len;

	return 0;
}

char *concat(const char *head, size_t head_len, std::string_view tail)
{
	char *name = static_cast<char *>(xrealloc(nullptr, head_len + tail.size() + 1));
	memcpy(name, head, head_len);
	// A custom suffix that matched leaves an empty view whose data() is null.
	if (!tail.empty())
		memcpy(name + head_len, tail.data(), tail.size());
	name[head_len + tail.size()] = '\0';
	return name;
}

void raw_needs_suffix(const char *src_name, bool quiet)
{
	if (!quiet)
		message_error(_("%s: With --format=raw, --suffix=.SUF is required unless writing "
				"to stdout"),
			      src_name);
}

char *uncompressed_name(const char *src_name, size_t src_len, bool quiet)
{
	std::string_view new_suffix;
	size_t new_len = 0;

	if (opt_format == FORMAT_RAW) {
		if (custom_suffix == nullptr) {
			raw_needs_suffix(src_name, quiet);
			return nullptr;
		}
	} else {
		for (const suffix_pair &s : suffixes) {
			new_len = test_suffix(s.compressed, src_name, src_len);
			if (new_len != 0) {
				new_suffix = s.uncompressed;
				break;
			}
		}
	}

	if (new_len == 0 && custom_suffix != nullptr)
		new_len = test_suffix(custom_suffix, src_name, src_len);

	if (new_len == 0) {
		if (!quiet)
			message_warning(_("%s: Filename has an unknown suffix, skipping"),
					src_name);
		return nullptr;
	}

	return concat(src_name, new_len, new_suffix);
}

// The suffix of the output format, or the custom one, that src_name already has; null if
// none.
const char *compressed_suffix(const char *src_name, size_t src_len)
{
	const format_suffixes &fs = all_suffixes[opt_format - 1];
	for (size_t i = 0; i < fs.count; ++i)
		if (test_suffix(fs.list[i], src_name, src_len) != 0)
			return fs.list[i].data();

	if (custom_suffix != nullptr && test_suffix(custom_suffix, src_name, src_len) != 0)
		return custom_suffix;

	return nullptr;
}

char *compressed_name(const char *src_name, size_t src_len, bool quiet)
{
	const format_suffixes &fs = all_suffixes[opt_format - 1];

	if (const char *has = compressed_suffix(src_name, src_len)) {
		if (!quiet)
			message_warning(_("%s: File already has `%s' suffix, skipping"), src_name,
					has);
		return nullptr;
	}

	if (opt_format == FORMAT_RAW && custom_suffix == nullptr) {
		raw_needs_suffix(src_name, quiet);
		return nullptr;
	}

	const std::string_view suffix = custom_suffix != nullptr ? custom_suffix : fs.list[0];
	return concat(src_name, src_len, suffix);
}

// Whether a walk hands src_name on in a mode that removes suffixes: it has a suffix of the
// format being read (any of the table with auto; .kiv ones when listing) or the custom
// one. Raw data has no suffix but the custom one.
bool has_suffix_to_remove(const char *src_name, size_t src_len)
{
	if (custom_suffix != nullptr && test_suffix(custom_suffix, src_name, src_len) != 0)
		return true;
	if (opt_format == FORMAT_RAW)
		return custom_suffix == nullptr;

	const format_type format =
		opt_mode == MODE_LIST && opt_format == FORMAT_AUTO ? FORMAT_KIV : opt_format;
	if (format == FORMAT_AUTO) {
		for (const suffix_pair &s : suffixes)
			if (test_suffix(s.compressed, src_name, src_len) != 0)
				return true;
		return false;
	}

	const format_suffixes &fs = all_suffixes[format - 1];
	for (size_t i = 0; i < fs.count; ++i)
		if (test_suffix(fs.list[i], src_name, src_len) != 0)
			return true;
	return false;
}

} // namespace

bool suffix_walk_takes(const char *src_name)
{
	const size_t src_len = strlen(src_name);
	if (opt_mode == MODE_COMPRESS) {
		const char *has = compressed_suffix(src_name, src_len);
		if (has == nullptr)
			return true;
		message(V_VERBOSE, _("%s: File already has `%s' suffix, skipping"), src_name, has);
		return false;
	}

	if (has_suffix_to_remove(src_name, src_len))
		return true;
	message(V_VERBOSE, _("%s: Filename has an unknown suffix, skipping"), src_name);
	return false;
}

char *suffix_get_dest_name(const char *src_name, bool quiet)
{
	const size_t src_len = strlen(src_name);
	return opt_mode == MODE_COMPRESS ? compressed_name(src_name, src_len, quiet)
					 : uncompressed_name(src_name, src_len, quiet);
}

void suffix_set(const char *suffix)
{
	if (suffix[0] == '\0' || has_dir_sep(suffix))
		message_fatal(_("%s: Invalid filename suffix"), suffix);

	free(custom_suffix);
	custom_suffix = xstrdup(suffix);
}
