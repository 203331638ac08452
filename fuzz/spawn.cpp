/*
 * Runs the kiv in the driver's own directory and turns its failures into an abort of the driver. A
 * driver takes its arguments from spawn_args, calls spawn_ready before its first child, gives the
 * result of spawn_kiv_options to proc::run and passes what comes back to spawn_check.
 */
#include "spawn.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

// AFL++'s fork server talks to afl-fuzz on these two.
constexpr int FORKSRV_FD = 198;

std::string kiv_path()
{
	// readlink adds no terminating null: the string is built from the length it returns.
	char self[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0) {
		perror("/proc/self/exe");
		abort();
	}
	std::string path(self, static_cast<size_t>(n));
	// The + 1 keeps the slash, so /a/b/driver becomes /a/b/kiv.
	return path.substr(0, path.rfind('/') + 1) + "kiv";
}

} // namespace

void spawn_ready()
{
#ifdef __AFL_HAVE_MANUAL_CONTROL
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wcast-qual"
	__AFL_INIT();
#pragma clang diagnostic pop
#endif
}

proc::Options spawn_kiv_options(const std::vector<std::string> &args)
{
	proc::Options o;
	o.argv = {kiv_path()};
	o.argv.insert(o.argv.end(), args.begin(), args.end());
	o.argv0 = "kiv";
	o.env = {{"LC_ALL", "C"}};
	o.unset_env = {"KIV_OPT", "KIV_DEFAULTS"};
	o.timeout_seconds = 20;
	o.in_child = [] {
		close(FORKSRV_FD);
		close(FORKSRV_FD + 1);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
	};
	return o;
}

bool spawn_sanitizer_report(const std::string &err)
{
	size_t pos = 0;
	while (pos < err.size()) {
		size_t end = err.find('\n', pos);
		if (end == std::string::npos)
			end = err.size();
		const std::string_view line(err.data() + pos, end - pos);
		// Judged line by line: a refused allocation's notice excuses its own line and no other.
		if (line.find("runtime error:") != std::string_view::npos ||
		    (line.find("Sanitizer") != std::string_view::npos &&
		     line.find("failed to allocate") == std::string_view::npos))
			return true;
		pos = end + 1;
	}
	return false;
}

void spawn_check(const proc::Result &r, const std::string &what)
{
	// The first match names the failure: a time-out goes before a signal, a signal before a
	// report.
	const char *how = r.timed_out                     ? "took too long"
			  : r.signal != 0                 ? "died of a signal"
			  : spawn_sanitizer_report(r.err) ? "had a sanitizer report"
							  : nullptr;
	if (how == nullptr)
		return;
	fprintf(stderr, "%s: %s (%d)\n%s", what.c_str(), how, r.signal, r.err.c_str());
	abort();
}

std::vector<std::string> spawn_args(int argc, char **argv)
{
	return std::vector<std::string>(argv + 1, argv + argc);
}
