#include "main.h"

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "args.h"
#include "coder.h"
#include "common/ravlib.h"
#include "dest_place.h"
#include "file_io.h"
#include "hardware.h"
#include "i18n.h"
#include "list.h"
#include "message.h"
#include "signals.h"
#include "util.h"
#include "walk.h"

namespace
{

struct main_state {
	exit_status_type exit_status = E_SUCCESS;
	bool no_warn = false;
	void (*run)(const char *name) = nullptr; // the per-file operation of the mode
};
main_state S;

// One input name: the file itself, or with -r every file of the tree below it.
void run_name(const char *name)
{
	if (opt_recursive)
		walk_run(name, S.run);
	else
		S.run(name);
}

} // namespace

void set_exit_status(exit_status_type new_status)
{
	if (S.exit_status != E_ERROR)
		S.exit_status = new_status;
}

void set_exit_no_warn()
{
	S.no_warn = true;
}

int main(int argc, char **argv)
{
	ravlib_progname_init(argv);
	io_init();

	// The categories kiv uses: its messages, their characters, and the grouping of
	// numbers. Loading every one (LC_ALL) took a seventh of the time kiv needs to start.
	constexpr std::array categories = {LC_CTYPE, LC_MESSAGES, LC_NUMERIC};
	for (const int category : categories)
		setlocale(category, "");
	bindtextdomain("kiv", ravlib_localedir());
	textdomain("kiv");

	message_init();
	hardware_init();

	args_info args;
	args_parse(&args, argc, argv);

	// --salvage reports what it lost in records of its own.
	if (opt_mode != MODE_LIST && opt_robot && !opt_salvage)
		message_fatal(
			_("Compression and decompression with --robot are not supported yet."));

	// A walk hands on more files than the names it was given.
	message_set_files(args.files_name != nullptr || opt_recursive
				  ? 0
				  : static_cast<unsigned>(args.arg_count));

	if (opt_mode == MODE_COMPRESS &&
	    (opt_stdout || (args.arg_count == 1 && strcmp(args.arg_names[0], "-") == 0)) &&
	    is_tty_stdout()) {
		message_try_help();
		ravlib_exit(E_ERROR, E_ERROR, false);
	}

	if (opt_output_dir != nullptr)
		io_output_dir_open(opt_output_dir);

	if (opt_mode != MODE_LIST)
		signals_init();

	S.run = opt_mode == MODE_LIST ? &list_file : &coder_run;

	for (size_t i = 0; i < args.arg_count && !user_abort; ++i) {
		if (strcmp("-", args.arg_names[i]) == 0) {
			if (opt_mode == MODE_COMPRESS) {
				if (is_tty_stdout())
					continue;
			} else if (is_tty_stdin()) {
				continue;
			}

			if (args.files_name == stdin_filename) {
				message_error(_("Cannot read data from standard input when reading "
						"filenames from standard input"));
				continue;
			}

			args.arg_names[i] = stdin_filename;
		}

		run_name(args.arg_names[i]);
	}

	if (args.files_name != nullptr) {
		// A name from the list is never standard input: "-" is a file called "-".
		for (;;) {
			if (!args_names_buffered(&args))
				coder_run_wait_input(fileno(args.files_file));
			const char *name = args_read_name(&args);
			if (name == nullptr)
				break;
			run_name(name);
		}

		if (args.files_name != stdin_filename)
			(void)fclose(args.files_file);
	}

	if (opt_mode == MODE_LIST)
		list_totals();
	else
		coder_run_end();

	signals_exit();

	exit_status_type es = S.exit_status;
	if (es == E_WARNING && S.no_warn)
		es = E_SUCCESS;

	ravlib_exit(es, E_ERROR, message_verbosity_get() != V_SILENT);
}
