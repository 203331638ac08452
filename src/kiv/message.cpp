#include "message.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "config.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "options.h"
#include "signals.h"
#include "util.h"

const int message_progress_sigs[3] = {SIGALRM, SIGUSR1, 0};

namespace
{

// What the run shares; only the main thread changes it once files are coded.
struct message_state {
	message_verbosity verbosity = V_WARNING;
	uint32_t files_pos = 0;
	uint32_t files_total = 0;
	bool first_filename_printed = false;
	bool progress_automatic = false;
	void (*output_hook)(void *arg) = nullptr; // writes the output coded before a line
	bool once_said[MESSAGE_ONCE_KEYS] = {};
};
message_state S;

// Set by SIGALRM and SIGUSR1; read by the progress indicator. Lock-free, so a handler may
// set it.
std::atomic<int> progress_needs_updating = false;

void progress_signal_handler(int)
{
	progress_needs_updating = true;
}

// The main thread's own file, and the file the calling thread's lines are about.
message_file main_file;
thread_local message_file *current = &main_file;

message_progress &P()
{
	return current->progress;
}

std::atomic<int> &update_wanted()
{
	return current->update_wanted != nullptr ? *current->update_wanted
						 : progress_needs_updating;
}

void write_output()
{
	if (S.output_hook != nullptr)
		S.output_hook(current->output_arg);
}

// The calling thread's file's text for stream: written now, or put in its sink.
void put_text(FILE *stream, std::string_view text, message_piece piece = MESSAGE_TEXT)
{
	if (current->sink != nullptr)
		current->sink->put(current->sink->arg, piece, text);
	else
		fwrite(text.data(), 1, text.size(), stream);
}

std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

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

void put_printf(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void put_printf(FILE *stream, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (current->sink != nullptr)
		put_text(stream, vformat(fmt, ap));
	else
		vfprintf(stream, fmt, ap);
	va_end(ap);
}

void record_status(exit_status_type status)
{
	if (current->sink != nullptr) {
		const char byte = static_cast<char>(status);
		current->sink->put(current->sink->arg, MESSAGE_STATUS, {&byte, 1});
	} else {
		set_exit_status(status);
	}
}

// Completes an automatic line, or writes the pending summary, before anything else.
void progress_flush(bool finished);

void vmessage(message_verbosity v, const char *fmt, va_list ap)
	__attribute__((format(printf, 2, 0)));

void vmessage(message_verbosity v, const char *fmt, va_list ap)
{
	if (v > S.verbosity)
		return;

	// The text first: the line that progress_flush completes is formed in the number
	// texts' buffers, which the arguments may point into.
	const std::string text = vformat(fmt, ap);

	write_output();
	signals_block();
	progress_flush(false);
	if (current->sink != nullptr) {
		std::string line = _("%s: ");
		line.replace(line.find("%s"), 2, ravlib_progname);
		put_text(stderr, line + text + '\n');
	} else {
		fprintf(stderr, _("%s: "), ravlib_progname);
		fputs(text.c_str(), stderr);
		fputc('\n', stderr);
	}
	signals_unblock();
}

void print_filename()
{
	if (opt_robot || (S.files_total == 1 && current->name == stdin_filename))
		return;

	current->name_printed = true;
	if (current->sink != nullptr) {
		char line[64];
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

} // namespace

// The progress indicator: the running line, the final line and the summary of a file.
namespace
{

struct progress_positions {
	uint64_t in;
	uint64_t compressed;
	uint64_t uncompressed;
};

uint64_t my_time()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

// A wall clock set back during a file would otherwise make the elapsed time wrap to
// centuries.
uint64_t progress_elapsed()
{
	const uint64_t now = my_time();
	return now > P().start_time ? now - P().start_time : 0;
}

bool progress_is_automatic()
{
	return S.verbosity >= V_VERBOSE && S.progress_automatic;
}

// With running, what liblzma's threads have coded rather than what has been handed over
// and out; otherwise the stream's totals.
progress_positions progress_pos(bool running)
{
	uint64_t in = P().strm->total_in;
	uint64_t out = P().strm->total_out;
	if (running && P().by_liblzma)
		lzma_get_progress(P().strm, &in, &out);
	if (opt_mode == MODE_COMPRESS)
		return {in, out, in};
	return {in, in, out};
}

const char *progress_percentage(uint64_t in_pos)
{
	if (P().expected_in_size == 0 || in_pos > P().expected_in_size)
		return "--- %";

	// 99.9: a running line never claims to be done.
	snprintf(P().percentage, sizeof P().percentage, "%.1f %%",
		 static_cast<double>(in_pos) / static_cast<double>(P().expected_in_size) * 99.9);
	return P().percentage;
}

const char *progress_sizes(uint64_t compressed_pos, uint64_t uncompressed_pos, bool final)
{
	char *pos = P().sizes;
	size_t left = sizeof P().sizes;
	const nicestr_unit unit_min = final ? NICESTR_B : NICESTR_MIB;

	my_snprintf(&pos, &left, "%s / %s",
		    uint64_to_nicestr(compressed_pos, unit_min, NICESTR_TIB, false, 0),
		    uint64_to_nicestr(uncompressed_pos, unit_min, NICESTR_TIB, false, 1));

	const double ratio = uncompressed_pos > 0 ? static_cast<double>(compressed_pos) /
							    static_cast<double>(uncompressed_pos)
						  : 16.0;
	if (ratio > 9.999)
		my_snprintf(&pos, &left, " > %.3f", 9.999);
	else
		my_snprintf(&pos, &left, " = %.3f", ratio);

	return P().sizes;
}

const char *progress_speed(uint64_t uncompressed_pos, uint64_t elapsed)
{
	if (elapsed < 3000000)
		return "";

	constexpr const char *units[] = {"KiB/s", "MiB/s", "GiB/s"};
	size_t unit_index = 0;

	double speed = static_cast<double>(uncompressed_pos) /
		       (static_cast<double>(elapsed) * 1024.0 / 1000000.0);
	while (speed > 999.0) {
		speed /= 1024.0;
		if (++unit_index == std::size(units))
			return "";
	}

	snprintf(P().speed, sizeof P().speed, "%.*f %s", speed > 9.9 ? 0 : 1, speed,
		 units[unit_index]);
	return P().speed;
}

const char *progress_time(uint64_t useconds)
{
	// Compared before narrowing, so that an absurd time cannot wrap to a small one.
	const uint64_t total = useconds / 1000000;
	if (total == 0 || total > 35999999)
		return "";

	uint32_t seconds = static_cast<uint32_t>(total);
	const uint32_t minutes = seconds / 60;
	seconds %= 60;

	if (minutes >= 60)
		snprintf(P().elapsed, sizeof P().elapsed, "%u:%02u:%02u", minutes / 60,
			 minutes % 60, seconds);
	else
		snprintf(P().elapsed, sizeof P().elapsed, "%u:%02u", minutes, seconds);
	return P().elapsed;
}

const char *progress_remaining(uint64_t in_pos, uint64_t elapsed)
{
	if (P().expected_in_size == 0 || in_pos > P().expected_in_size ||
	    in_pos < (UINT64_C(1) << 19) || elapsed < 8000000)
		return "";

	// The rest of the input is assumed to go at the average rate so far.
	const double estimate = static_cast<double>(P().expected_in_size - in_pos) *
				(static_cast<double>(elapsed) / 1000000.0) /
				static_cast<double>(in_pos);
	if (!(estimate <= static_cast<double>(UINT32_MAX)))
		return "";

	uint32_t remaining = static_cast<uint32_t>(estimate);
	if (remaining == 0)
		remaining = 1;

	char *buf = P().remaining;
	const size_t size = sizeof P().remaining;

	if (remaining <= 10) {
		snprintf(buf, size, "%u s", remaining);
	} else if (remaining <= 50) {
		remaining = (remaining + 4) / 5 * 5;
		snprintf(buf, size, "%u s", remaining);
	} else if (remaining <= 590) {
		remaining = (remaining + 9) / 10 * 10;
		snprintf(buf, size, "%u min %u s", remaining / 60, remaining % 60);
	} else if (remaining <= 59 * 60) {
		snprintf(buf, size, "%u min", (remaining + 59) / 60);
	} else if (remaining <= 9 * 3600 + 50 * 60) {
		const uint32_t minutes = (remaining + 599) / 600 * 10;
		snprintf(buf, size, "%u h %u min", minutes / 60, minutes % 60);
	} else if (remaining <= 23 * 3600) {
		snprintf(buf, size, "%u h", (remaining + 3599) / 3600);
	} else if (remaining <= 9 * 24 * 3600 + 23 * 3600) {
		const uint32_t hours = (remaining + 3599) / 3600;
		snprintf(buf, size, "%u d %u h", hours / 24, hours % 24);
	} else if (remaining <= 999 * 24 * 3600) {
		snprintf(buf, size, "%u d", (remaining + 86399) / 86400);
	} else {
		return "";
	}

	return buf;
}

void progress_flush(bool finished)
{
	if (!P().started || S.verbosity < V_VERBOSE)
		return;

	// A statement about the output: what was written, not what the threads hold.
	const progress_positions pos = progress_pos(false);

	// Nothing worth reporting yet: an error at the very start of a file comes alone.
	if (!finished && !P().active && (pos.compressed == 0 || pos.uncompressed == 0))
		return;

	P().active = false;
	const uint64_t elapsed = progress_elapsed();

	signals_block();

	if (S.progress_automatic) {
		const char *percentage = finished ? "100 %" : progress_percentage(pos.in);
		const char *sizes = progress_sizes(pos.compressed, pos.uncompressed, true);
		const char *speed = progress_speed(pos.uncompressed, elapsed);
		const char *remaining = finished ? "" : progress_remaining(pos.in, elapsed);
		put_printf(stderr, "\r %*s %*s   %*s %10s   %10s\n", ravlib_mbstr_fw(percentage, 6),
			   percentage, ravlib_mbstr_fw(sizes, 35), sizes, ravlib_mbstr_fw(speed, 9),
			   speed, progress_time(elapsed), remaining);
	} else {
		// One piece: the summary is a line of its own.
		std::string line = current->name;
		line += ": ";

		if (!finished) {
			const char *percentage = progress_percentage(pos.in);
			if (percentage[0] != '-')
				(line += percentage) += ", ";
		}

		line += progress_sizes(pos.compressed, pos.uncompressed, true);

		const char *speed = progress_speed(pos.uncompressed, elapsed);
		if (speed[0] != '\0')
			(line += ", ") += speed;

		const char *time = progress_time(elapsed);
		if (time[0] != '\0')
			(line += ", ") += time;

		line += '\n';
		put_text(stderr, line);
	}

	signals_unblock();
}

} // namespace

void message_progress_start(lzma_stream *strm, uint64_t in_size, bool by_liblzma)
{
	P().strm = strm;
	P().by_liblzma = by_liblzma;
	P().start_time = my_time();
	P().expected_in_size = in_size;
	P().started = true;

	// Without the timer a request that came in before this file stays pending. With a
	// sink the main thread keeps the timer for the file it shows.
	if (progress_is_automatic() && current->sink == nullptr) {
		alarm(0);
		progress_needs_updating = false;
		alarm(1);
	}
}

void message_progress_coder(bool by_liblzma)
{
	P().by_liblzma = by_liblzma;
}

void message_progress_update()
{
	std::atomic<int> &wanted = update_wanted();
	if (!wanted.load(std::memory_order_relaxed) || !P().started)
		return;

	write_output();
	const uint64_t elapsed = progress_elapsed();
	const progress_positions pos = progress_pos(true);

	signals_block();

	if (!current->name_printed)
		print_filename();

	const char *percentage = progress_percentage(pos.in);
	const char *sizes = progress_sizes(pos.compressed, pos.uncompressed, false);
	const char *speed = progress_speed(pos.uncompressed, elapsed);
	const bool automatic = progress_is_automatic();
	char line[256];
	snprintf(line, sizeof line, "\r %*s %*s   %*s %10s   %10s\r%s",
		 ravlib_mbstr_fw(percentage, 6), percentage, ravlib_mbstr_fw(sizes, 35), sizes,
		 ravlib_mbstr_fw(speed, 9), speed, progress_time(elapsed),
		 progress_remaining(pos.in, elapsed), automatic ? "" : "\n");
	if (current->sink != nullptr)
		put_text(stderr, line, MESSAGE_PROGRESS);
	else
		fputs(line, stderr);

	// Cleared before the timer is armed again, so that its next request is not lost.
	wanted = false;

	if (automatic) {
		P().active = true;
		// With a sink the main thread arms it once it has written the line.
		if (current->sink == nullptr)
			alarm(1);
	}

	signals_unblock();
}

void message_progress_end(bool success)
{
	write_output();
	progress_flush(success);
	P().started = false;
}

void message_set_output_hook(void (*hook)(void *arg))
{
	S.output_hook = hook;
}

void message_set_file(message_file *file)
{
	current = file != nullptr ? file : &main_file;
}

void message_set_output(void *arg)
{
	current->output_arg = arg;
}

void message_replay(message_piece piece, std::string_view bytes)
{
	signals_block();
	switch (piece) {
	case MESSAGE_TEXT:
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		break;
	case MESSAGE_PROGRESS:
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		if (progress_is_automatic())
			alarm(1);
		break;
	case MESSAGE_NAME:
		if (S.first_filename_printed)
			fputc('\n', stderr);
		S.first_filename_printed = true;
		fwrite(bytes.data(), 1, bytes.size(), stderr);
		break;
	case MESSAGE_ONCE: {
		const auto key = static_cast<uint8_t>(bytes[0]);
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

bool message_progress_is_automatic()
{
	return progress_is_automatic();
}

std::atomic<int> &message_progress_request()
{
	return progress_needs_updating;
}

void message_init()
{
	S.progress_automatic = isatty(STDERR_FILENO);

	struct sigaction sa;
	sa.sa_handler = &progress_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	for (const int *sig = message_progress_sigs; *sig != 0; ++sig)
		if (sigaction(*sig, &sa, nullptr) != 0)
			message_signal_handler();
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
	current->pos = ++S.files_pos;
	current->name = src_name;

	if (S.verbosity >= V_VERBOSE && (S.progress_automatic || opt_mode == MODE_LIST))
		print_filename();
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
		std::string piece(1, static_cast<char>(key));
		piece += line + vformat(fmt, ap) + '\n';
		write_output();
		progress_flush(false);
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

void message_record(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	signals_block();
	// Only a line on the screen: a summary waits for the end of the file, and records
	// are not its occasion.
	if (P().active)
		progress_flush(false);
	if (current->sink != nullptr)
		put_text(stderr, vformat(fmt, ap));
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
	default:
		return _("Internal error (bug)");
	}
}

void message_mem_needed(message_verbosity v, uint64_t memusage)
{
	if (v > S.verbosity)
		return;

	memusage = round_up_to_mib(memusage);
	const uint64_t memlimit = hardware_memlimit_get(opt_mode);

	if (memlimit == UINT64_MAX) {
		message(v, _("%s MiB of memory is required. The limiter is disabled."),
			uint64_to_str(memusage, 0));
		return;
	}

	char memlimitstr[128];
	if (memlimit < (UINT32_C(1) << 20))
		snprintf(memlimitstr, sizeof memlimitstr, "%s B", uint64_to_str(memlimit, 1));
	else
		snprintf(memlimitstr, sizeof memlimitstr, "%s MiB",
			 uint64_to_str(round_up_to_mib(memlimit), 1));

	message(v, _("%s MiB of memory is required. The limit is %s."), uint64_to_str(memusage, 0),
		memlimitstr);
}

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

const char *uint32_to_optstr(uint32_t num)
{
	static char buf[16];

	if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "MiB", num >> 20);
	else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
		snprintf(buf, sizeof buf, "%" PRIu32 "KiB", num >> 10);
	else
		snprintf(buf, sizeof buf, "%" PRIu32, num);

	return buf;
}

void message_filters_to_str(char buf[FILTERS_STR_SIZE], const lzma_filter *filters, bool all_known)
{
	char *pos = buf;
	size_t left = FILTERS_STR_SIZE;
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
			const std::string_view name = bcj_names[id - LZMA_FILTER_X86];
			my_snprintf(&pos, &left, "%.*s", static_cast<int>(name.size()),
				    name.data());
			const auto *opt = static_cast<const lzma_options_bcj *>(filters[i].options);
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
	if (v > S.verbosity)
		return;

	char buf[FILTERS_STR_SIZE];
	message_filters_to_str(buf, filters, true);
	fprintf(stderr, _("%s: Filter chain: %s\n"), ravlib_progname, buf);
}

void message_try_help()
{
	message(V_WARNING, _("Try `%s --help' for more information."), ravlib_progname);
}

void message_version()
{
	if (opt_robot) {
		printf("KIV_VERSION=%u\nLIBLZMA_VERSION=%u\n", 50000042U,
		       static_cast<unsigned>(lzma_version_number()));
	} else {
		printf("kiv (" PACKAGE_NAME ") " PACKAGE_VERSION "\n");
		printf("liblzma %s\n", lzma_version_string());
	}
	ravlib_exit(E_SUCCESS, E_ERROR, S.verbosity != V_SILENT);
}

namespace
{

enum help_shown { HELP_ALWAYS, HELP_LONG, HELP_SHORT };

struct help_piece {
	help_shown shown;
	const char *text; // written with puts, so it gains one newline
};

// The help text between the usage line and the closing lines, in order.
constexpr help_piece help_pieces[] = {
	{HELP_LONG,
	 N_("Mandatory arguments to long options are mandatory for short options too.\n")},
	{HELP_LONG, N_(" Operation mode:\n")},
	{HELP_ALWAYS, N_("  -z, --compress      force compression\n"
			 "  -d, --decompress    force decompression\n"
			 "  -t, --test          test compressed file integrity\n"
			 "  -l, --list          list information about .kiv files")},
	{HELP_LONG, N_("\n Operation modifiers:\n")},
	{HELP_ALWAYS,
	 N_("  -k, --keep          keep (don't delete) input files\n"
	    "  -f, --force         force overwrite of output file and (de)compress links\n"
	    "  -c, --stdout        write to standard output and don't delete input files")},
	{HELP_LONG,
	 N_("      --no-sparse     do not create sparse files when decompressing\n"
	    "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
	    "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
	    "                      omitted, filenames are read from the standard input;\n"
	    "                      filenames must be terminated with the newline character\n"
	    "      --files0[=FILE] like --files but use the null character as terminator")},
	{HELP_LONG,
	 N_("  -r, --recursive     operate recursively on directories: handle every regular\n"
	    "                      file below them whose name the operation takes\n"
	    "      --output-dir=DIR\n"
	    "                      write output files into DIR instead of beside the input\n"
	    "                      files; with -r, keep the paths below each directory")},
	{HELP_LONG,
	 N_("      --salvage       decompress or test a damaged .kiv file block by block:\n"
	    "                      every intact block, zeros for lost ones, and a report")},
	{HELP_LONG, N_("\n Basic file format and compression options:\n")},
	{HELP_LONG,
	 N_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
	    "                      `auto' (default), `kiv', `lzma', and `raw'\n"
	    "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
	    "                      `crc32', `crc64' (default), or `sha256'")},
	{HELP_ALWAYS,
	 N_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
	    "                      decompressor memory usage into account before using 7-9!")},
	{HELP_ALWAYS,
	 N_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
	    "                      does not affect decompressor memory requirements")},
	{HELP_LONG,
	 N_("  -T, --threads=NUM   code .kiv files with up to NUM threads; 0 means one per\n"
	    "                      processor core; the default, 1, codes as without -T")},
	{HELP_LONG,
	 N_("                      with several files, up to NUM of them are coded at once,\n"
	    "                      each as alone, their output and messages in their order")},
	{HELP_LONG,
	 N_("      --block-size=SIZE\n"
	    "                      compress .kiv files in blocks of SIZE bytes, which\n"
	    "                      threads can decompress in parallel; 0 means the size\n"
	    "                      threaded compression takes by default")},
	{HELP_LONG,
	 N_("      --rsyncable     end .kiv blocks where the data says, so that a small\n"
	    "                      change to the input changes only a few blocks of the\n"
	    "                      output (for rsync and backups); --block-size sets their\n"
	    "                      average, by default the LZMA2 dictionary size")},
	{HELP_LONG,
	 // Written as it is, not as a format: the "%" is a character.
	 // xgettext:no-c-format
	 N_("      --memlimit-compress=LIMIT\n"
	    "      --memlimit-decompress=LIMIT\n"
	    "  -M, --memlimit=LIMIT\n"
	    "                      set memory usage limit for compression, decompression,\n"
	    "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults")},
	{HELP_LONG,
	 N_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
	    "                      give an error instead of adjusting the settings downwards")},
	{HELP_LONG, N_("\n Custom filter chain for compression (alternative for using presets):")},
	{HELP_LONG,
	 N_("\n  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n"
	    "  --lzma2[=OPTS]      more of the following options (valid values; default):\n"
	    "                        preset=PRE reset options to a preset (0-9[e])\n"
	    "                        dict=NUM   dictionary size (4KiB - 1536MiB; 8MiB)\n"
	    "                        lc=NUM     number of literal context bits (0-4; 3)\n"
	    "                        lp=NUM     number of literal position bits (0-4; 0)\n"
	    "                        pb=NUM     number of position bits (0-4; 2)\n"
	    "                        mode=MODE  compression mode (fast, normal; normal)\n"
	    "                        nice=NUM   nice length of a match (2-273; 64)\n"
	    "                        mf=NAME    match finder (hc3, hc4, bt2, bt3, bt4; bt4)\n"
	    "                        depth=NUM  maximum search depth; 0=automatic (default)")},
	{HELP_LONG,
	 N_("\n  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n"
	    "  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)\n"
	    "  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter\n"
	    "  --arm[=OPTS]        ARM BCJ filter (little endian only)\n"
	    "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
	    "  --sparc[=OPTS]      SPARC BCJ filter\n"
	    "  --arm64[=OPTS]      ARM64 BCJ filter\n"
	    "  --riscv[=OPTS]      RISC-V BCJ filter\n"
	    "                      Valid OPTS for all BCJ filters:\n"
	    "                        start=NUM  start offset for conversions (default=0)")},
	{HELP_LONG,
	 N_("\n  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
	    "                        dist=NUM   distance between bytes being subtracted\n"
	    "                                   from each other (1-256; 1)")},
	{HELP_LONG, N_("\n Other options:\n")},
	{HELP_ALWAYS,
	 N_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
	    "  -v, --verbose       be verbose; specify twice for even more verbose")},
	{HELP_LONG, N_("  -Q, --no-warn       make warnings not affect the exit status")},
	{HELP_LONG, N_("      --robot         use machine-parsable messages (useful for scripts)")},
	{HELP_LONG, ""}, // an empty line, not translated
	{HELP_LONG,
	 N_("      --info-memory   display the total amount of RAM and the currently active\n"
	    "                      memory usage limits, and exit")},
	{HELP_LONG,
	 N_("  -h, --help          display the short help (lists only the basic options)\n"
	    "  -H, --long-help     display this long help and exit")},
	{HELP_SHORT,
	 N_("  -h, --help          display this short help and exit\n"
	    "  -H, --long-help     display the long help (lists also the advanced options)")},
	{HELP_ALWAYS, N_("  -V, --version       display the version number and exit")},
	{HELP_ALWAYS, N_("\nWith no FILE, or when FILE is -, read standard input.\n")},
};

} // namespace

void message_help(bool long_help)
{
	printf(_("Usage: %s [OPTION]... [FILE]...\n"
		 "Compress or decompress FILEs in the .kiv format.\n\n"),
	       ravlib_progname);

	for (const help_piece &piece : help_pieces) {
		if (piece.shown == (long_help ? HELP_SHORT : HELP_LONG))
			continue;
		puts(piece.text[0] == '\0' ? piece.text : _(piece.text));
	}

	printf(_("Report bugs to <%s> (in English or Finnish).\n"), PACKAGE_BUGREPORT);
	printf(_("%s home page: <%s>\n"), PACKAGE_NAME, PACKAGE_URL);

	ravlib_exit(E_SUCCESS, E_ERROR, S.verbosity != V_SILENT);
}
