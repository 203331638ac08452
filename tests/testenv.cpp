/*
 * Backs the tests with path lookup, scans of the source tree, a scratch directory per test, and
 * file and pipe helpers. Program and source paths are built from two directories fixed at compile
 * time, so they don't depend on the working directory. The fixture creates its directory in SetUp,
 * which has to run before path() or link_program() gives a usable result. Setup problems are
 * mostly thrown as runtime_error, while the pipe helpers just return.
 */
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef KIV_BUILD_DIR
#error "KIV_BUILD_DIR must name the directory that holds the programs"
#endif
#ifndef KIV_SOURCE_DIR
#error "KIV_SOURCE_DIR must name the top of the source tree"
#endif

namespace testenv
{

std::string program(const std::string &name)
{
	return std::string(KIV_BUILD_DIR) + "/" + name;
}

std::string source(const std::string &relative)
{
	return std::string(KIV_SOURCE_DIR) + "/" + relative;
}

std::string tool(const std::string &name)
{
	// PATH is not consulted; the first directory in this order with an executable entry wins.
	for (const char *dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
		const std::string path = std::string(dir) + "/" + name;
		if (access(path.c_str(), X_OK) == 0)
			return path;
	}
	return "";
}

std::vector<std::string> manual_pages()
{
	namespace fs = std::filesystem;
	// Has to match the whole file name: "kiv.1" passes, "kiv.10" and "README.1" do not.
	static const std::regex page_name(R"([a-z][a-z0-9_-]*\.[1-9])");
	const fs::path top(KIV_SOURCE_DIR);
	std::vector<std::string> pages;
	for (auto it = fs::recursive_directory_iterator(top);
	     it != fs::recursive_directory_iterator(); ++it) {
		const std::string name = it->path().filename().string();
		// Version control, build trees (whatever their names: one that CMake
		// configured holds its cache) and the package build's staging directories
		// under debian/ are not part of the sources.
		if (it->is_directory() && (name.starts_with(".") || name.starts_with("build") ||
					   fs::exists(it->path() / "CMakeCache.txt") ||
					   (name == "debian" && it.depth() == 0))) {
			// The continue alone would skip only the directory's own entry; this call keeps the
			// iterator from descending into it.
			it.disable_recursion_pending();
			continue;
		}
		if (it->is_regular_file() && std::regex_match(name, page_name))
			pages.push_back(fs::relative(it->path(), top).string());
	}
	std::sort(pages.begin(), pages.end());
	return pages;
}

std::vector<std::string> long_options(const std::string &relative)
{
	// Works on the raw text, so spacing matters: {"help", no_argument yields "help". An unreadable
	// file yields an empty list, because read_file's placeholder text has no such row.
	static const std::regex entry(
		R"re(\{"([a-z0-9][a-z0-9-]*)", (no|required|optional)_argument)re");
	const std::string text = read_file(source(relative));
	std::vector<std::string> names;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
	     it != std::sregex_iterator(); ++it)
		names.push_back((*it)[1]);
	return names;
}

void TempDirTest::SetUp()
{
	const char *base = getenv("TMPDIR");
	// An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, hence the writable
	// string.
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivtest-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	dir_ = tmpl;
}

void TempDirTest::TearDown()
{
	if (HasFailure()) {
		std::cerr << "kept test directory: " << dir_ << "\n";
		return;
	}
	// Make everything removable first: tests drop permissions on purpose.
	proc::run({"/bin/chmod", "-R", "u+rwx", dir_});
	proc::run({"/bin/rm", "-rf", dir_});
}

std::string TempDirTest::link_program(const std::string &program_name, const std::string &link_name)
{
	const std::string link = path(link_name);
	if (symlink(program(program_name).c_str(), link.c_str()) != 0)
		throw std::runtime_error("symlink failed: " + link);
	return link;
}

void write_file(const std::string &path, const std::string &data, mode_t mode)
{
	// Unlinking first gives a fresh file: an existing symlink is replaced, not written through,
	// and an old read-only mode doesn't block the open.
	unlink(path.c_str());
	{
		std::ofstream f(path, std::ios::binary);
		if (!f)
			throw std::runtime_error("cannot write " + path);
		f.write(data.data(), static_cast<std::streamsize>(data.size()));
	}
	// Runs after the inner scope has closed the stream, and sets the exact mode whatever the
	// umask.
	chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return "<cannot read " + path + ">";
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

bool exists(const std::string &path)
{
	struct stat st;
	// A dangling symlink therefore exists.
	return lstat(path.c_str(), &st) == 0;
}

struct stat stat_of(const std::string &path)
{
	struct stat st {
	};
	if (lstat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + path);
	return st;
}

void write_all(int fd, const std::string &data)
{
	for (size_t done = 0; done < data.size();) {
		// A pipe may accept only part of the data, so each pass resumes at the first unwritten
		// byte.
		const ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

void wait_drained(int fd)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// Starting pending at 1 forces at least one query of the unread byte count.
	for (int pending = 1; pending > 0 && std::chrono::steady_clock::now() < deadline;) {
		if (ioctl(fd, FIONREAD, &pending) != 0)
			return;
		if (pending > 0)
			usleep(500);
	}
}

} // namespace testenv
