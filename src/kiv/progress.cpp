// The progress indicator of kiv: the running line on the terminal, the final line and the
// summary of a file, and the timer and signals that ask for a line.
#include "progress.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "message.h"
#include "message_shared.h"
#include "signals.h"
#include "util.h"

const int message_progress_sigs[3] = {SIGALRM, SIGUSR1, 0};

namespace
{

// Standard error is a terminal, where lines may be redrawn in place.
bool stderr_is_terminal = false;

// Set by SIGALRM and SIGUSR1; read by the progress indicator. Lock-free, so a handler may
// set it.
std::atomic<int> progress_needs_updating = false;

void progress_signal_handler(int)
{
	progress_needs_updating = true;
}

message_progress &P()
{
	return message_current().progress;
}

std::atomic<int> &update_wanted()
{
	std::atomic<int> *wanted = message_current().update_wanted;
	return wanted != nullptr ? *wanted : progress_needs_updating;
}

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
	return message_verbosity_get() >= V_VERBOSE && stderr_is_terminal;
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

} // namespace

void message_progress_flush(bool finished)
{
	if (!P().started || message_verbosity_get() < V_VERBOSE)
		return;

	// A statement about the output: what was written, not what the threads hold.
	const progress_positions pos = progress_pos(false);

	// Nothing worth reporting yet: an error at the very start of a file comes alone.
	if (!finished && !P().active && (pos.compressed == 0 || pos.uncompressed == 0))
		return;

	P().active = false;
	const uint64_t elapsed = progress_elapsed();

	signals_block();

	if (stderr_is_terminal) {
		const char *percentage = finished ? "100 %" : progress_percentage(pos.in);
		const char *sizes = progress_sizes(pos.compressed, pos.uncompressed, true);
		const char *speed = progress_speed(pos.uncompressed, elapsed);
		const char *remaining = finished ? "" : progress_remaining(pos.in, elapsed);
		message_put_printf("\r %*s %*s   %*s %10s   %10s\n", ravlib_mbstr_fw(percentage, 6),
				   percentage, ravlib_mbstr_fw(sizes, 35), sizes,
				   ravlib_mbstr_fw(speed, 9), speed, progress_time(elapsed),
				   remaining);
	} else {
		// One piece: the summary is a line of its own.
		std::string line = message_current().name;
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
		message_put(line);
	}

	signals_unblock();
}

void message_progress_start(lzma_stream *strm, uint64_t in_size, bool by_liblzma)
{
	P().strm = strm;
	P().by_liblzma = by_liblzma;
	P().start_time = my_time();
	P().expected_in_size = in_size;
	P().started = true;

	// Without the timer a request that came in before this file stays pending. With a
	// sink the main thread keeps the timer for the file it shows.
	if (progress_is_automatic() && message_current().sink == nullptr) {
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

	message_write_output();
	const uint64_t elapsed = progress_elapsed();
	const progress_positions pos = progress_pos(true);

	signals_block();

	if (!message_current().name_printed)
		message_print_filename();

	const char *percentage = progress_percentage(pos.in);
	const char *sizes = progress_sizes(pos.compressed, pos.uncompressed, false);
	const char *speed = progress_speed(pos.uncompressed, elapsed);
	const bool automatic = progress_is_automatic();
	char line[256];
	snprintf(line, sizeof line, "\r %*s %*s   %*s %10s   %10s\r%s",
		 ravlib_mbstr_fw(percentage, 6), percentage, ravlib_mbstr_fw(sizes, 35), sizes,
		 ravlib_mbstr_fw(speed, 9), speed, progress_time(elapsed),
		 progress_remaining(pos.in, elapsed), automatic ? "" : "\n");
	if (message_current().sink != nullptr)
		message_put(line, MESSAGE_PROGRESS);
	else
		fputs(line, stderr);

	// Cleared before the timer is armed again, so that its next request is not lost.
	wanted = false;

	if (automatic) {
		P().active = true;
		// With a sink the main thread arms it once it has written the line.
		if (message_current().sink == nullptr)
			alarm(1);
	}

	signals_unblock();
}

void message_progress_end(bool success)
{
	message_write_output();
	message_progress_flush(success);
	P().started = false;
}

bool message_progress_is_automatic()
{
	return progress_is_automatic();
}

std::atomic<int> &message_progress_request()
{
	return progress_needs_updating;
}

void message_progress_init()
{
	stderr_is_terminal = isatty(STDERR_FILENO);

	struct sigaction sa;
	sa.sa_handler = &progress_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	for (const int *sig = message_progress_sigs; *sig != 0; ++sig)
		if (sigaction(*sig, &sa, nullptr) != 0)
			message_signal_handler();
}

bool message_progress_is_active()
{
	return P().active;
}

void message_progress_shown()
{
	if (progress_is_automatic())
		alarm(1);
}
