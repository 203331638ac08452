// The benchmark's helpers: deterministic test data, and one timed run of a program.
//
//   benchtool text BYTES            text-like data on standard output
//   benchtool sparse BYTES          mostly zeros: 64 KiB of text at the start of every MiB
//   benchtool repeat BYTES          the first 64 KiB of text over and over: data that
//                                   decodes about as fast as any
//   benchtool files DIR COUNT [MIN MAX]
//                                   COUNT files of 1 to 8 KiB of text in DIR (MIN to MAX
//                                   bytes)
//   benchtool time RESULT CMD ARG...
//           runs CMD with this process's descriptors, appends "wall cpu maxrss rchar
//           status instructions" to RESULT (elapsed and user + system seconds, peak
//           resident KiB, bytes CMD got from read calls, exit status or 128 + the signal
//           that ended it, instructions it executed, 0 where the system does not count
//           them), and exits with that status
//   benchtool starts RESULT COUNT STDIN CMD ARG...
//           runs CMD COUNT times, each with standard input from the file STDIN (opened
//           anew each time) and standard output to /dev/null, and appends one line as
//           time does: the times and instructions of all the runs added up, their
//           largest peak, the first status other than 0; for start-up times
//   benchtool counters              what the instruction counts of time cover here, and
//           why not more, on one line
//
// The data depends only on the sizes asked for, so every run of the benchmark codes the
// same bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "benchtool: %s: %s\n", what, strerror(errno));
	exit(1);
}

uint64_t parse_size(const char *text)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long long value = strtoull(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0') {
		fprintf(stderr, "benchtool: %s: not a number\n", text);
		exit(1);
	}
	return value;
}

// xoshiro256**, seeded through splitmix64: fast, and the same sequence everywhere.
struct rng {
	std::array<uint64_t, 4> s{};

	explicit rng(uint64_t seed)
	{
		for (auto &word : s) {
			seed += 0x9e3779b97f4a7c15;
			uint64_t z = seed;
			z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
			z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
			word = z ^ (z >> 31);
		}
	}

	uint64_t next()
	{
		const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
		const uint64_t t = s[1] << 17;
		s[2] ^= s[0];
		s[3] ^= s[1];
		s[1] ^= s[2];
		s[0] ^= s[3];
		s[2] ^= t;
		s[3] = std::rotl(s[3], 45);
		return result;
	}

	// Uniform in [0, n).
	uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }
	bool chance(uint32_t percent) { return below(100) < percent; }
};

// Text with the redundancy of real files: a vocabulary of made-up words used with Zipf
// frequencies, in prose paragraphs, program-like lines and log lines, with phrases that
// come back. Preset 6 makes it a fifth of its size, between prose and C headers.
struct text_source {
	text_source() : r(42)
	{
		constexpr auto onsets = std::to_array<std::string_view>(
			{"b",  "c",  "d",  "f",  "g",  "h", "k",  "l",  "m",  "n",
			 "p",  "r",  "s",  "t",  "v",  "w", "st", "tr", "pl", "ch",
			 "sh", "br", "gr", "th", "qu", "",  "",   ""});
		constexpr auto nuclei = std::to_array<std::string_view>(
			{"a", "e", "i", "o", "u", "y", "ea", "ou", "ai", "io", "ee", "a"});
		constexpr auto codas = std::to_array<std::string_view>(
			{"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "m", "ck", "x"});
		words.reserve(vocabulary);
		double total = 0;
		for (size_t i = 0; i < vocabulary; ++i) {
			std::string w;
			const uint32_t syllables = 1 + r.below(i < 100 ? 2 : 4);
			for (uint32_t k = 0; k < syllables; ++k) {
				w += onsets[r.below(onsets.size())];
				w += nuclei[r.below(nuclei.size())];
				w += codas[r.below(codas.size())];
			}
			words.push_back(std::move(w));
			total += 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
			cumulative.push_back(total);
		}
		for (auto &c : cumulative)
			c /= total;
	}

	// Appends at least one line to out.
	void line(std::string &out)
	{
		if (lines_left == 0) {
			kind = r.below(100);
			lines_left = 3 + r.below(20);
			if (kind >= 85)
				out += '\n';
		}
		--lines_left;

		if (kind < 55)
			prose_line(out);
		else if (kind < 85)
			code_line(out);
		else
			log_line(out);
	}

	static constexpr size_t vocabulary = 6000;
	rng r;
	std::vector<std::string> words;
	std::vector<double> cumulative;
	std::array<std::string, 64> phrases; // recent phrases, used again now and then
	uint32_t lines_left = 0;
	uint32_t kind = 0;
	uint64_t clock = 1700000000;
	uint32_t indent = 1;

	const std::string &word()
	{
		const double u = static_cast<double>(r.next() >> 11) * 0x1.0p-53;
		const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u);
		return words[std::min<size_t>(it - cumulative.begin(), vocabulary - 1)];
	}

	void phrase(std::string &out, uint32_t min_words, uint32_t spread)
	{
		std::string &slot = phrases[r.below(phrases.size())];
		if (!slot.empty() && r.chance(30)) {
			out += slot;
			return;
		}
		const size_t start = out.size();
		const uint32_t n = min_words + r.below(spread);
		for (uint32_t i = 0; i < n; ++i) {
			if (i != 0)
				out += ' ';
			out += word();
		}
		slot.assign(out, start);
	}

	void prose_line(std::string &out)
	{
		const uint32_t sentences = 1 + r.below(3);
		for (uint32_t s = 0; s < sentences; ++s) {
			const size_t start = out.size();
			phrase(out, 3, 8);
			if (r.chance(40)) {
				out += ", ";
				phrase(out, 2, 6);
			}
			out[start] =
				static_cast<char>(toupper(static_cast<unsigned char>(out[start])));
			out += r.chance(90) ? ". " : "? ";
		}
		out.back() = '\n';
		if (lines_left == 0)
			out += '\n';
	}

	void identifier(std::string &out)
	{
		out += word();
		if (r.chance(50)) {
			out += '_';
			out += word();
		}
	}

	void code_line(std::string &out)
	{
		if (indent > 1 && r.chance(20)) {
			--indent;
			out.append(indent, '\t');
			out += "}\n";
			return;
		}
		out.append(indent, '\t');
		switch (r.below(6)) {
		case 0:
			out += "if (";
			identifier(out);
			out += r.chance(50) ? " == " : " < ";
			out += std::to_string(r.below(r.chance(70) ? 16 : 65536));
			out += ") {\n";
			if (indent < 6)
				++indent;
			break;
		case 1:
			out += "return ";
			identifier(out);
			out += ";\n";
			break;
		case 2:
			out += "// ";
			phrase(out, 3, 9);
			out += '\n';
			break;
		default:
			identifier(out);
			out += " = ";
			identifier(out);
			out += '(';
			identifier(out);
			if (r.chance(50)) {
				out += ", ";
				out += std::to_string(r.below(1024));
			}
			out += ");\n";
			break;
		}
	}

	void log_line(std::string &out)
	{
		constexpr auto levels =
			std::to_array<std::string_view>({"INFO", "INFO", "INFO", "DEBUG", "WARN"});
		clock += r.below(5);
		char stamp[64];
		snprintf(stamp, sizeof stamp, "%llu.%03u [%s] ",
			 static_cast<unsigned long long>(clock), r.below(1000),
			 levels[r.below(levels.size())].data());
		out += stamp;
		identifier(out);
		out += ": ";
		phrase(out, 2, 6);
		out += " id=";
		out += std::to_string(r.below(100000));
		out += '\n';
	}
};

void write_all(int fd, const char *buf, size_t size)
{
	for (size_t done = 0; done < size;) {
		const ssize_t w = write(fd, buf + done, size - done);
		if (w < 0)
			die("write");
		done += static_cast<size_t>(w);
	}
}

// Writes exactly size bytes of text to fd.
void write_text(text_source &text, int fd, uint64_t size)
{
	std::string chunk;
	while (size > 0) {
		chunk.clear();
		while (chunk.size() < 65536)
			text.line(chunk);
		const size_t n = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
		write_all(fd, chunk.data(), n);
		size -= n;
	}
}

// Writes size bytes: what write_text gives of 64 KiB, again and again.
void write_repeated(text_source &text, uint64_t size)
{
	std::string piece;
	while (piece.size() < 65536)
		text.line(piece);
	piece.resize(65536);
	for (uint64_t left = size; left > 0;) {
		const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
		write_all(STDOUT_FILENO, piece.data(), n);
		left -= n;
	}
}

void write_sparse(text_source &text, uint64_t size)
{
	constexpr uint64_t period = 1 << 20;
	constexpr uint64_t data = 64 << 10;
	static const std::vector<char> zeros(period - data);
	for (uint64_t pos = 0; pos < size; pos += period) {
		const uint64_t n = std::min(size - pos, period);
		write_text(text, STDOUT_FILENO, std::min(n, data));
		if (n > data)
			write_all(STDOUT_FILENO, zeros.data(), static_cast<size_t>(n - data));
	}
}

void write_files(text_source &text, const char *dir, uint64_t count, uint64_t min = 1024,
		 uint64_t max = 8 * 1024)
{
	rng sizes(7);
	for (uint64_t i = 0; i < count; ++i) {
		char name[64];
		snprintf(name, sizeof name, "f%05llu", static_cast<unsigned long long>(i));
		const std::string path = std::string(dir) + "/" + name;
		const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0)
			die(path.c_str());
		write_text(text, fd, min + sizes.below(static_cast<uint32_t>(max - min + 1)));
		if (close(fd) != 0)
			die(path.c_str());
	}
}

double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The rchar line of /proc/PID/io: every byte the process got from read calls.
unsigned long long read_bytes(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/io";
	FILE *f = fopen(path.c_str(), "r");
	if (f == nullptr)
		return 0;
	unsigned long long value = 0;
	char key[32];
	unsigned long long v;
	while (fscanf(f, "%31[^:]: %llu\n", key, &v) == 2)
		if (std::string_view(key) == "rchar")
			value = v;
	fclose(f);
	return value;
}

// A counter of the instructions that pid and the threads and processes it starts will
// execute, enabled when it calls exec; user_only leaves out the kernel's.
long open_counter(pid_t pid, bool user_only)
{
	perf_event_attr attr{};
	attr.size = sizeof attr;
	attr.type = PERF_TYPE_HARDWARE;
	attr.config = PERF_COUNT_HW_INSTRUCTIONS;
	attr.disabled = 1;
	attr.enable_on_exec = 1;
	attr.inherit = 1;
	attr.exclude_hv = 1;
	attr.exclude_kernel = user_only;
	return syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

// The counter for pid, in the kernel too where that may be counted. Returns -1 where
// there is no counter to be had.
int open_instruction_counter(pid_t pid)
{
	for (const bool user_only : {false, true}) {
		const long fd = open_counter(pid, user_only);
		if (fd >= 0)
			return static_cast<int>(fd);
	}
	return -1;
}

// Says on one line what open_instruction_counter gets here, and why not more.
int report_counters()
{
	const std::string paranoid = [] {
		FILE *f = fopen("/proc/sys/kernel/perf_event_paranoid", "r");
		int value = 0;
		const bool known = f != nullptr && fscanf(f, "%d", &value) == 1;
		if (f != nullptr)
			fclose(f);
		return known ? "kernel.perf_event_paranoid is " + std::to_string(value)
			     : std::string("no kernel.perf_event_paranoid");
	}();

	long fd = open_counter(0, false);
	if (fd >= 0) {
		close(static_cast<int>(fd));
		puts("instructions counted in user space and in the kernel");
		return 0;
	}
	const int kernel_errno = errno;
	fd = open_counter(0, true);
	if (fd >= 0) {
		close(static_cast<int>(fd));
		printf("instructions counted in user space only: the kernel's are refused (%s; "
		       "%s)\n",
		       strerror(kernel_errno), paranoid.c_str());
		return 0;
	}
	const int e = errno;
	const char *why = e == ENOENT || e == EOPNOTSUPP ? "this processor has no such counter "
							   "here (a virtual machine?)"
			  : e == ENOSYS                  ? "the kernel has no perf events"
							 : paranoid.c_str();
	printf("instructions not counted: perf_event_open: %s (%s)\n", strerror(e), why);
	return 0;
}

// What one run of a program took.
struct run_record {
	double wall = 0;
	double cpu = 0;  // user + system seconds
	long maxrss = 0; // KiB
	unsigned long long rchar = 0;
	int status = 0; // exit status, or 128 + the signal that ended it
	uint64_t instructions = 0;
};

// Runs argv once, with standard input from in_path when it is not null (opened anew for
// the run), and standard output to /dev/null when quiet.
run_record run_child(char **argv, const char *in_path, bool quiet)
{
	// The child waits for its counter before it calls exec.
	int go[2];
	if (pipe(go) != 0)
		die("pipe");

	const double start = now();
	const pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		close(go[1]);
		char c;
		while (read(go[0], &c, 1) < 0 && errno == EINTR) {
		}
		close(go[0]);
		const auto redirect = [](const char *path, int flags, int fd) {
			const int opened = open(path, flags);
			if (opened < 0 || dup2(opened, fd) < 0) {
				fprintf(stderr, "benchtool: %s: %s\n", path, strerror(errno));
				_exit(127);
			}
			close(opened);
		};
		if (in_path != nullptr)
			redirect(in_path, O_RDONLY, STDIN_FILENO);
		if (quiet)
			redirect("/dev/null", O_WRONLY, STDOUT_FILENO);
		execvp(argv[0], argv);
		fprintf(stderr, "benchtool: %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	close(go[0]);
	const int counter = open_instruction_counter(pid);
	close(go[1]);

	// Waited for without reaping first, so that its counters can still be read.
	siginfo_t info;
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
		if (errno != EINTR)
			die("waitid");
	run_record r;
	r.wall = now() - start;
	r.rchar = read_bytes(pid);
	if (counter >= 0) {
		if (read(counter, &r.instructions, sizeof r.instructions) != sizeof r.instructions)
			r.instructions = 0;
		close(counter);
	}

	int status;
	struct rusage usage;
	while (wait4(pid, &status, 0, &usage) < 0)
		if (errno != EINTR)
			die("wait4");

	r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
	const auto seconds = [](const timeval &tv) {
		return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
	};
	r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
	r.maxrss = usage.ru_maxrss;
	return r;
}

void append_record(const char *result, const run_record &r)
{
	FILE *out = fopen(result, "a");
	if (out == nullptr)
		die(result);
	fprintf(out, "%.6f %.6f %ld %llu %d %llu\n", r.wall, r.cpu, r.maxrss, r.rchar, r.status,
		static_cast<unsigned long long>(r.instructions));
	if (fclose(out) != 0)
		die(result);
}

int run_timed(const char *result, char **argv)
{
	const run_record r = run_child(argv, nullptr, false);
	append_record(result, r);
	return r.status;
}

// count starts of argv as one record: the times and instructions of all of them added
// up, the largest peak, the first status other than 0.
int run_starts(const char *result, uint64_t count, const char *in_path, char **argv)
{
	run_record all;
	for (uint64_t i = 0; i < count; ++i) {
		const run_record r = run_child(argv, in_path, true);
		all.wall += r.wall;
		all.cpu += r.cpu;
		all.maxrss = std::max(all.maxrss, r.maxrss);
		all.rchar += r.rchar;
		all.instructions = r.instructions != 0 && (i == 0 || all.instructions != 0)
					   ? all.instructions + r.instructions
					   : 0;
		if (all.status == 0)
			all.status = r.status;
	}
	append_record(result, all);
	return all.status;
}

[[noreturn]] void usage()
{
	fputs("usage: benchtool text BYTES | sparse BYTES | repeat BYTES |"
	      " files DIR COUNT [MIN MAX] |"
	      " time RESULT CMD [ARG]... | starts RESULT COUNT STDIN CMD [ARG]... |"
	      " counters\n",
	      stderr);
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || (argc < 3 && std::string_view(argv[1]) != "counters"))
		usage();
	const std::string_view what = argv[1];

	if (what == "time" && argc >= 4)
		return run_timed(argv[2], argv + 3);
	if (what == "starts" && argc >= 6)
		return run_starts(argv[2], parse_size(argv[3]), argv[4], argv + 5);
	if (what == "counters")
		return report_counters();

	text_source text;
	if (what == "text" && argc == 3)
		write_text(text, STDOUT_FILENO, parse_size(argv[2]));
	else if (what == "sparse" && argc == 3)
		write_sparse(text, parse_size(argv[2]));
	else if (what == "repeat" && argc == 3)
		write_repeated(text, parse_size(argv[2]));
	else if (what == "files" && argc == 4)
		write_files(text, argv[2], parse_size(argv[3]));
	else if (what == "files" && argc == 6 && parse_size(argv[4]) <= parse_size(argv[5]))
		write_files(text, argv[2], parse_size(argv[3]), parse_size(argv[4]),
			    parse_size(argv[5]));
	else
		usage();
	return 0;
}
