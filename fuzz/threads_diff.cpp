// Differential fuzz driver of the threaded decoder:
//   fuzz_threads_diff ARGS... FILE
// runs kiv ARGS -T4 FILE and kiv ARGS -T1 FILE. Both must end with the same status,
// write the same messages and the same bytes to standard output: with more threads kiv
// only works faster. Any difference, like a crash of either, is a finding.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spawn.h"

namespace
{

std::string outcome(const proc::Result &r)
{
	return "status " + std::to_string(r.status) + ", " + std::to_string(r.out.size()) +
	       " bytes out, messages:\n" + r.err;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s KIV_ARGUMENTS... FILE\n", argv[0]);
		return 2;
	}
	const std::vector<std::string> args = spawn_args(argc, argv);
	spawn_ready();

	std::vector<std::string> threaded = args;
	threaded.insert(threaded.end() - 1, "-T4");
	std::vector<std::string> single = args;
	single.insert(single.end() - 1, "-T1");

	const proc::Result t = proc::run(spawn_kiv_options(threaded));
	spawn_check(t, "kiv -T4");
	const proc::Result s = proc::run(spawn_kiv_options(single));
	spawn_check(s, "kiv -T1");

	if (t.status != s.status || t.err != s.err || t.out != s.out) {
		size_t first = 0;
		while (first < t.out.size() && first < s.out.size() && t.out[first] == s.out[first])
			++first;
		fprintf(stderr, "-T4 and -T1 differ (output from byte %zu on)\n-T4: %s\n-T1: %s",
			first, outcome(t).c_str(), outcome(s).c_str());
		abort();
	}
	return t.status;
}
