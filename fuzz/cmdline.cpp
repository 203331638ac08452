// Fuzz driver of kiv's whole command line:
//   fuzz_cmdline FILE
// Each line of the input is one word of the command line, except for the lines
//   argv0=NAME              the name kiv is invoked under (default kiv)
//   KIV_OPT=VALUE           the option variables
//   KIV_DEFAULTS=VALUE
//   stdin=NAME              the file on standard input (default a.kiv)
// kiv runs on them in a fresh directory that holds a fixed set of files (files_table
// below: .kiv and .lzma files, sound and damaged, text, an empty file, name lists, a
// directory), which is removed afterwards. Besides a crash or a sanitizer report, a
// finding is a source removed without a destination that holds its data: a new file
// that decodes to it, or that it decodes to (with the raw format, any new file). kiv's
// messages are copied to standard error.
//
// kiv must touch nothing outside that directory, so a command line with a "/" or ".."
// anywhere (a word, a variable, the name) is not run, and every file in the directory,
// read as a name list (--files=NAME, or --files with a file on standard input), names
// only plain names in it: none holds a "/" or "..".

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "spawn.h"

namespace
{

namespace fs = std::filesystem;

// Words beyond these are not passed on: a command line that long only takes time.
constexpr size_t MAX_WORDS = 48;

struct cmdline {
	std::string argv0 = "kiv";
	std::map<std::string, std::string> env;
	std::string stdin_name = "a.kiv";
	std::vector<std::string> words;
};

bool safe(std::string_view s)
{
	return s.find('/') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

// False for a command line that could name something outside the directory.
bool parse(std::string_view in, cmdline *c)
{
	size_t pos = 0;
	while (pos <= in.size() && c->words.size() < MAX_WORDS) {
		size_t end = in.find('\n', pos);
		if (end == std::string_view::npos)
			end = in.size();
		// A command line's words end at a null byte.
		std::string_view line = in.substr(pos, end - pos);
		line = line.substr(0, line.find('\0'));
		pos = end + 1;
		if (end == in.size() && line.empty())
			break;
		if (!safe(line))
			return false;

		if (line.starts_with("argv0=") && line.size() > 6)
			c->argv0 = line.substr(6);
		else if (line.starts_with("KIV_OPT="))
			c->env["KIV_OPT"] = line.substr(8);
		else if (line.starts_with("KIV_DEFAULTS="))
			c->env["KIV_DEFAULTS"] = line.substr(13);
		else if (line.starts_with("stdin="))
			c->stdin_name = line.substr(6);
		else
			c->words.emplace_back(line);
	}
	return true;
}

struct file_entry {
	std::string name;
	std::string data;
};

struct cmdline_state {
	std::vector<file_entry> files; // at the top of the directory
	file_entry in_sub;             // in the directory "sub"
};
cmdline_state S;

// The fixed files, made with the first seed whose compressed files hold neither "/" nor
// "..". Their data is text without either.
void make_files()
{
	for (unsigned seed = 1;; ++seed) {
		// Preset 0 and small dictionaries: the encoders' memory is what takes the
		// time here, under the sanitizers, in every run of the test suite's replay.
		const std::string t = fixture::text_data(700, seed);
		const auto kiv = [](std::string_view data) {
			return fixture::kiv(data, LZMA_CHECK_CRC64, 0);
		};
		std::vector<file_entry> f = {
			{"a.kiv", kiv(t.substr(0, 300))},
			{"b.lzma", fixture::lzma_alone(t.substr(300, 200), 1u << 16)},
			{"c.txt", t.substr(0, 500)},
			{"d.kiv",
			 kiv(t.substr(0, 100)) + std::string(4, '\0') + kiv(t.substr(100, 150))},
			{"e", ""},
			{"f.kiv", kiv(t.substr(200, 300))},
			{"names", "c.txt\na.kiv\n\nb.lzma\n"},
			{"names0", std::string("d.kiv\0e\0c.txt\0", 14)},
		};
		// Damage in the middle of f.kiv's block.
		f[5].data[f[5].data.size() / 2] ^= 0x20;
		const file_entry sub = {"g.kiv", kiv(t.substr(500, 100))};

		bool clean = safe(sub.data);
		for (const file_entry &e : f)
			clean = clean && safe(e.data);
		if (clean) {
			S.files = f;
			S.in_sub = sub;
			return;
		}
	}
}

void write(const fs::path &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary);
	out.write(data.data(), static_cast<std::streamsize>(data.size()));
	if (!out) {
		perror(path.c_str());
		abort();
	}
}

std::string read(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What liblzma decodes data to, or false if it is no sound .kiv or .lzma data.
bool decoded(const std::string &data, std::string *out)
{
	try {
		*out = fixture::decode(data);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

// Every fixed file that kiv removed must have a new file (or one it rewrote) that holds
// its data. Returns the name of one that has not, or nothing.
std::string lost_source(const fs::path &dir, const cmdline &c)
{
	std::map<std::string, std::string> fixed;
	for (const file_entry &e : S.files)
		fixed[e.name] = e.data;
	std::vector<std::string> written;
	for (const auto &entry : fs::directory_iterator(dir)) {
		if (!entry.is_regular_file())
			continue;
		const auto it = fixed.find(entry.path().filename());
		std::string data = read(entry.path());
		if (it == fixed.end() || it->second != data)
			written.push_back(std::move(data));
	}

	bool raw = false;
	for (const std::string &w : c.words)
		raw = raw || w.find("raw") != std::string::npos;
	for (const auto &[name, value] : c.env)
		raw = raw || value.find("raw") != std::string::npos;

	for (const file_entry &e : S.files) {
		if (fs::exists(fs::symlink_status(dir / e.name)))
			continue;
		std::string from_source;
		const bool source_decodes = decoded(e.data, &from_source);
		bool kept = false;
		for (const std::string &data : written) {
			std::string from_new;
			kept = kept || raw || (source_decodes && data == from_source) ||
			       (decoded(data, &from_new) && from_new == e.data);
		}
		if (!kept)
			return e.name;
	}
	return "";
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE\n", argv[0]);
		return 2;
	}
	make_files();
	spawn_ready();

	cmdline c;
	const std::string in = read(argv[1]);
	if (!parse(in, &c))
		return 0;

	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
			   "/kiv-fuzz-cmdline-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr) {
		perror(tmpl.c_str());
		abort();
	}
	const fs::path dir = tmpl;
	for (const file_entry &e : S.files)
		write(dir / e.name, e.data);
	fs::create_directory(dir / "sub");
	write(dir / "sub" / S.in_sub.name, S.in_sub.data);

	proc::Options o = spawn_kiv_options(c.words);
	o.argv0 = c.argv0;
	o.cwd = dir;
	for (const auto &[name, value] : c.env)
		o.env[name] = value;
	const int in_fd = open((dir / c.stdin_name).c_str(), O_RDONLY | O_CLOEXEC);
	o.stdin_fd = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);

	const proc::Result r = proc::run(o);
	close(o.stdin_fd);
	fwrite(r.err.data(), 1, r.err.size(), stderr);
	const std::string lost = lost_source(dir, c);
	fs::remove_all(dir);
	spawn_check(r, "kiv");
	if (!lost.empty()) {
		fprintf(stderr, "%s was removed, and no file holds its data\n%s", lost.c_str(),
			r.err.c_str());
		abort();
	}
	return r.status;
}
