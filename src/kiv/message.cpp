// The message layer of kiv: verbosity, warnings and errors, file-name lines, liblzma
// texts, and the lines of files coded side by side, kept in their sinks and replayed in
// input order.
#include "message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "args.h"
#include "common/ravlib.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message_shared.h"
#include "progress.h"
#include "signals.h"
#include "util.h"

namespace
{

// What the run shares; only the main thread changes it once files are coded.
struct message_state {
	// A line is shown when its level is not above this, so the default shows errors and warnings
	// and drops V_VERBOSE and V_DEBUG.
	message_verbosity verbosity = V_WARNING;
	uint32_t files_pos = 0;
	uint32_t files_total = 0;
	// Puts an empty line before every name line but the first. Direct printing and message_replay
	// share it, so the spacing follows the order of writing.
	bool first_filename_printed = false;
	void (*output_hook)(void *arg) = nullptr; // writes the output coded before a line
	bool once_said[MESSAGE_ONCE_KEYS] = {};
};
message_state S;

// The main thread's own file, and the file the calling thread's lines are about.
message_file main_file;
// Every thread starts out on main_file. A thread coding beside others has to call message_set_file
// first, or its lines are written at once under the main thread's file.
thread_local message_file *current = &main_file;

std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Formats in two passes: the first only measures, on a copy, because a va_list cannot be walked
// twice. The second writes size + 1 bytes, its final null landing on the string's own terminator.
// A format that fails or comes out empty gives an empty string.
std::string vformat(const char *fmt, va_list ap)
{
	va_list copy;
	va_copy(copy, ap);
	const int size = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
	if (size > 0)
		vsnprintf(text.data(), text.size() + 1, fmt, ap);
	return text;
}

// With a sink the status travels as a one-byte piece and reaches set_exit_status only in
// message_replay. The exit status has no lock, so a coding thread must not touch it directly.
void record_status(exit_status_type status)
{
	if (current->sink != nullptr) {
		const char byte = static_cast<char>(status);
		current->sink->put(current->sink->arg, MESSAGE_STATUS, {&byte, 1});
	} else {
		set_exit_status(status);
	}
}

void vmessage(message_verbosity v, const char *fmt, va_list ap)
	__attribute__((format(printf, 2, 0)));

void vmessage(message_verbosity v, const char *fmt, va_list ap)
{
	if (v > S.verbosity)
		return;

	// The text first: the line that message_progress_flush completes is formed in the
	// number texts' buffers, which the arguments may point into.
	const std::string text = vformat(fmt, ap);

	// Order matters: output coded earlier first, then the unfinished progress line is completed,
	// then the message, which would otherwise land in the middle of that line.
	message_write_output();
	signals_block();
	message_progress_flush(false);
	if (current->sink != nullptr) {
		std::string line = _("%s: ");
		// The name goes in by hand because the whole line must be one piece for the sink. A
		// translation has to keep the %s: replace throws when find gives npos.
		line.replace(line.find("%s"), 2, ravlib_progname);
		message_put(line + text + '\n');
	} else {
		fprintf(stderr, _("%s: "), ravlib_progname);
		fputs(text.c_str(), stderr);
		fputc('\n', stderr);
	}
	signals_unblock();
}

} // namespace

message_file &message_current()
{
	return *current;
}

void message_write_output()
{
	if (S.output_hook != nullptr)
		S.output_hook(current->output_arg);
}

// The kind of piece matters only to a sink; without one the bytes go straight to standard error.
void message_put(std::string_view text, message_piece piece)
{
	if (current->sink != nullptr)
		current->sink->put(current->sink->arg, piece, text);
	else
		fwrite(text.data(), 1, text.size(), stderr);
}

void message_put_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (current->sink != nullptr)
		message_put(vformat(fmt, ap));
	else
		vfprintf(stderr, fmt, ap);
	va_end(ap);
}

void message_print_filename()
{
	// The name is compared by address, not by text, so only the stdin_filename pointer itself
	// counts as standard input.
	if (opt_robot || (S.files_total == 1 && current->name == stdin_filename))
		return;

	current->name_printed = true;
	if (current->sink != nullptr) {
		char line[64];
		// The third of ten files gives "name (3/10)", or "name (3)" when the total is unknown. The
		// empty line before it is left to message_replay, which alone knows whether a name line
		// came earlier.
		const std::string name = current->name;
		if (S.files_total == 0)
			snprintf(line, sizeof line, " (%u)\n", current->pos);
		else
			snprintf(line, sizeof line, " (%u/%u)\n", current->pos, S.files_total);
		current->sink->put(current->sink->arg, MESSAGE_NAME, name + line);
		return;
	}

	signals_block();
	FILE *file = opt_mode == MODE_LIST ? stdout : stderr;
	if (S.first_filename_printed)
		fputc('\n', file);
	S.first_filename_printed = true;

	if (S.files_total == 0)
		fprintf(file, "%s (%u)\n", current->name, current->pos);
	else
		fprintf(file, "%s (%u/%u)\n", current->name, current->pos, S.files_total);
	signals_unblock();
}

void message_set_output_hook(void (*hook)(void *arg))
{
	S.output_hook = hook;
}

void message_set_file(message_file *file)
{
	current = file != nullptr ? file : &main_file;
}

// Stored in the thread's current file, so message_set_file has to come before it.
void message_set_output(void *arg)
{
	current->output_arg = arg;
}

// MESSAGE_ONCE and MESSAGE_STATUS pieces must hold at least one byte, since bytes[0] is read
// unchecked.
void message_replay(message_piece piece, std::string_view bytes)
{
	signals_block();
	switch (piece) {
	case MESSAGE_TEXT:
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		break;
	case MESSAGE_PROGRESS:
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		message_progress_shown();
		break;
	case MESSAGE_NAME:
		if (S.first_filename_printed)
			fputc('\n', stderr);
		S.first_filename_printed = true;
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		break;
	case MESSAGE_ONCE: {
		const auto key = static_cast<uint8_t>(bytes[0]);
		// When two files both put MESSAGE_ONCE_THREADS (key 0), the first one replayed sets
		// once_said[0] and is written; the second is dropped.
		if (key < MESSAGE_ONCE_KEYS && !S.once_said[key]) {
			S.once_said[key] = true;
			fwrite(bytes.data() + 1, 1, bytes.size() - 1, stderr);
		}
		break;
	}
	case MESSAGE_STATUS:
		set_exit_status(static_cast<exit_status_type>(bytes[0]));
		break;
	}
	signals_unblock();
}

void message_init()
{
	message_progress_init();
}

void message_verbosity_increase()
{
	if (S.verbosity < V_DEBUG)
		S.verbosity = static_cast<message_verbosity>(S.verbosity + 1);
}

void message_verbosity_decrease()
{
	if (S.verbosity > V_SILENT)
		S.verbosity = static_cast<message_verbosity>(S.verbosity - 1);
}

message_verbosity message_verbosity_get()
{
	return S.verbosity;
}

void message_set_files(unsigned files)
{
	S.files_total = files;
	S.files_pos = 0;
	S.first_filename_printed = false;
}

unsigned message_files_get()
{
	return S.files_total;
}

void message_filename(const char *src_name)
{
	// Positions start at 1. The counter is shared and not atomic, so calls must not overlap
	// between threads. Only the pointer to the name is kept, so the name has to outlive the
	// messages about this file.
	current->pos = ++S.files_pos;
	current->name = src_name;

	if (message_progress_is_automatic() || (S.verbosity >= V_VERBOSE && opt_mode == MODE_LIST))
		message_print_filename();
	else
		current->name_printed = false;
}

void message(message_verbosity v, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(v, fmt, ap);
	va_end(ap);
}

void message_once(message_once_key key, message_verbosity v, const char *fmt, ...)
{
	// A line hidden by the verbosity does not mark its key as said.
	if (v > S.verbosity)
		return;
	va_list ap;
	va_start(ap, fmt);
	if (current->sink == nullptr) {
		if (!S.once_said[key]) {
			S.once_said[key] = true;
			vmessage(v, fmt, ap);
		}
	} else {
		// Whether it is the first is known only in order, when it is replayed.
		std::string line = _("%s: ");
		line.replace(line.find("%s"), 2, ravlib_progname);
		// The key leads the piece as one byte, where message_replay looks for it. The text is
		// formatted before the flush for the same reason as in vmessage.
		std::string piece(1, static_cast<char>(key));
		piece += line + vformat(fmt, ap) + '\n';
		message_write_output();
		message_progress_flush(false);
		current->sink->put(current->sink->arg, MESSAGE_ONCE, piece);
	}
	va_end(ap);
}

void message_warning(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_WARNING, fmt, ap);
	va_end(ap);
	// Recorded even when the verbosity hid the line, so a silent run still ends with status 2.
	record_status(E_WARNING);
}

void message_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	record_status(E_ERROR);
}

// There is no verbosity check, and no newline is added: the format has to bring its own.
void message_record(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	signals_block();
	// Only a line on the screen: a summary waits for the end of the file, and records
	// are not its occasion.
	if (message_progress_is_active())
		message_progress_flush(false);
	if (current->sink != nullptr)
		message_put(vformat(fmt, ap));
	else
		vfprintf(stderr, fmt, ap);
	signals_unblock();
	va_end(ap);
}

void message_fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(V_ERROR, fmt, ap);
	va_end(ap);
	// With a sink, the status is queued behind the error's line and the sink's fatal takes over.
	// If that returned, the exit below would end the whole program before earlier files' lines
	// were replayed.
	if (current->sink != nullptr) {
		record_status(E_ERROR);
		current->sink->fatal(current->sink->arg);
	}
	ravlib_exit(E_ERROR, E_ERROR, false);
}

void message_bug()
{
	message_fatal("%s", _("Internal error (bug)"));
}

void message_signal_handler()
{
	message_fatal("%s", _("Cannot establish signal handlers"));
}

const char *message_strm(lzma_ret code)
{
	switch (code) {
	case LZMA_NO_CHECK:
		return _("No integrity check; not verifying file integrity");
	case LZMA_UNSUPPORTED_CHECK:
		return _("Unsupported type of integrity check; not verifying file integrity");
	case LZMA_MEM_ERROR:
		return strerror(ENOMEM);
	case LZMA_MEMLIMIT_ERROR:
		return _("Memory usage limit reached");
	case LZMA_FORMAT_ERROR:
		return _("File format not recognized");
	case LZMA_OPTIONS_ERROR:
		return _("Unsupported options");
	case LZMA_DATA_ERROR:
		return _("Compressed data is corrupt");
	case LZMA_BUF_ERROR:
		return _("Unexpected end of input");
	// Also reached by LZMA_OK and LZMA_STREAM_END, so only real failures should be passed in.
	default:
		return _("Internal error (bug)");
	}
}

void message_mem_needed(message_verbosity v, uint64_t memusage)
{
	if (v > S.verbosity)
		return;

	// Rounded up so that the figure is never too low: one byte over 64 MiB is shown as 65.
	memusage = round_up_to_mib(memusage);
	const uint64_t memlimit = hardware_memlimit_get(opt_mode);

	if (memlimit == UINT64_MAX) {
		message(v, _("%s MiB of memory is required. The limiter is disabled."),
			uint64_to_str(memusage, 0));
		return;
	}

	char memlimitstr[128];
	// Below 1 MiB the limit is shown in bytes, because rounding up would turn 1000 B into 1 MiB.
	if (memlimit < (UINT32_C(1) << 20))
		snprintf(memlimitstr, sizeof memlimitstr, "%s B", uint64_to_str(memlimit, 1));
	else
		snprintf(memlimitstr, sizeof memlimitstr, "%s MiB",
			 uint64_to_str(round_up_to_mib(memlimit), 1));

	message(v, _("%s MiB of memory is required. The limit is %s."), uint64_to_str(memusage, 0),
		memlimitstr);
}

void message_try_help()
{
	message(V_WARNING, _("Try `%s --help' for more information."), ravlib_progname);
}
