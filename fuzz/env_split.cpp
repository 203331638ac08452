// Fuzz driver for the splitting of KIV_DEFAULTS and KIV_OPT into words: the input, up to
// a null byte (an environment variable cannot hold one), is the variable's value. The
// option parser's splitter must give the program name, then exactly the maximal runs of
// bytes that are not white space, in order, each a terminated copy in place, then a null
// pointer; and the value's other bytes must be left alone or be the terminators. The
// first byte picks the locale the bytes are classified in: the C locale or, if the system
// has one, a UTF-8 locale.

#include <cctype>
#include <clocale>
#include <locale.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "driver.h"

namespace
{

struct env_split_state {
	char argv0[4] = "kiv";
	locale_t utf8 = nullptr; // null if the system has no UTF-8 locale
};
env_split_state S;

} // namespace

int driver_init(int, char **argv)
{
	driver_kiv_init(argv);
	// Switched to per input with uselocale, which is cheap, unlike setlocale.
	S.utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
	return 1;
}

int driver_run(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool utf8 = S.utf8 != nullptr && (data[0] & 1) != 0;
	const auto *begin = reinterpret_cast<const char *>(data + 1);
	const std::string value(begin, strnlen(begin, size - 1));
	const locale_t before = utf8 ? uselocale(S.utf8) : nullptr;

	// The words, found another way: the starts and ends of the runs.
	std::vector<std::pair<size_t, size_t>> runs;
	for (size_t i = 0; i < value.size();) {
		while (i < value.size() && isspace(static_cast<unsigned char>(value[i])))
			++i;
		const size_t start = i;
		while (i < value.size() && !isspace(static_cast<unsigned char>(value[i])))
			++i;
		if (i > start)
			runs.emplace_back(start, i);
	}

	std::string copy = value;
	int argc = 0;
	char **argv = args_split_environment(copy.data(), S.argv0, "KIV_OPT", &argc);
	if (utf8)
		uselocale(before);

	const std::string what = "\"" + value + "\"";
	if (argc < 1 || static_cast<size_t>(argc) != runs.size() + 1)
		driver_fail("the word count differs", what);
	if (argv[0] != S.argv0 || argv[argc] != nullptr)
		driver_fail("the vector is not the program name, the words and a null pointer",
			    what);
	for (size_t w = 0; w < runs.size(); ++w) {
		const auto [start, end] = runs[w];
		if (argv[w + 1] != copy.data() + start || strlen(argv[w + 1]) != end - start)
			driver_fail("a word is not its run of the value", what);
	}
	std::vector<bool> in_word(value.size(), false);
	for (const auto &[start, end] : runs)
		for (size_t i = start; i < end; ++i)
			in_word[i] = true;
	for (size_t i = 0; i < value.size(); ++i)
		if (copy[i] != value[i] && (in_word[i] || copy[i] != '\0'))
			driver_fail("the split changed a byte other than a word's end", what);
	free(argv);
	return driver_kiv_status();
}
