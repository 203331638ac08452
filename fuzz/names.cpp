// Fuzz driver for the reader of the --files and --files0 name lists (args_read_name): the
// input is the list, read as kiv reads it from standard input after the driver's option
// (--files or --files0, given on its command line as to kiv). The reader must give
// exactly the non-empty runs of bytes between the delimiters, in order, and end with an
// error where the list does: at a null byte in a --files list, and at a last name without
// its delimiter, which it does not give.

#include <string>
#include <vector>

#include "args.h"
#include "common/ravlib.h"
#include "driver.h"

namespace
{

args_info list;

// What the list holds, worked out another way: its names, and the error that ends it
// ("" for none).
std::vector<std::string> expected_names(const uint8_t *data, size_t size, std::string *error)
{
	std::vector<std::string> names;
	std::string name;
	for (size_t i = 0; i < size; ++i) {
		const char c = static_cast<char>(data[i]);
		if (c == list.files_delim) {
			if (!name.empty())
				names.push_back(name);
			name.clear();
		} else if (c == '\0') {
			*error = ": Null character found when reading filenames; maybe you meant "
				 "to use `--files0' instead of `--files'?";
			return names;
		} else {
			name += c;
		}
	}
	if (!name.empty())
		*error = ": Unexpected end of input when reading filenames";
	return names;
}

} // namespace

int driver_init(int argc, char **argv)
{
	const int first = driver_kiv_options(argc, argv, &list);
	if (list.files_name == nullptr)
		driver_fail("no name list", "give --files or --files0");
	return first;
}

int driver_run(const uint8_t *data, size_t size)
{
	args_info args = list;
	args.files_file = driver_open_input(data, size);

	std::vector<std::string> names;
	driver_capture capture(false);
	while (const char *name = args_read_name(&args))
		names.push_back(name);
	capture.end();
	fclose(args.files_file);

	std::string error;
	const std::vector<std::string> want = expected_names(data, size, &error);
	if (names != want)
		driver_fail("names read otherwise than the list holds them",
			    std::to_string(names.size()) + " names, not " +
				    std::to_string(want.size()));
	const std::string messages = capture.messages();
	const std::string want_messages = error.empty() ? ""
							: std::string(ravlib_progname) + ": " +
								  args.files_name + error + "\n";
	if (messages != want_messages)
		driver_fail("messages", messages);

	const int status = driver_kiv_status();
	if (status != (error.empty() ? 0 : 1))
		driver_fail("exit status", std::to_string(status));
	return status;
}
