#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "args.h"
#include "common/ravlib.h"
#include "driver.h"
#include "file_io.h"
#include "hardware.h"
#include "main.h"
#include "message.h"
#include "util.h"

namespace
{

struct driver_kiv_state {
	exit_status_type exit_status = E_SUCCESS;
	// Files in memory, made on first use: the input, and what the code under test
	// writes to standard output and standard error.
	int in = -1;
	int out = -1;
	int err = -1;
	char in_name[32] = "";
	size_t in_size = 0;
	// The driver's own standard output and error, while a capture has them elsewhere.
	int saved_out = -1;
	int saved_err = -1;
};
driver_kiv_state S;

int memory_file(const char *name)
{
	const int fd = memfd_create(name, MFD_CLOEXEC);
	if (fd == -1)
		driver_fail("memfd_create", strerror(errno));
	return fd;
}

// Empties a file written from its start on (its offset is its end), unless it is empty.
void empty(int fd)
{
	const off_t end = lseek(fd, 0, SEEK_CUR);
	if (end != 0 && (end == -1 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0))
		driver_fail("emptying a file in memory", strerror(errno));
}

void make_files()
{
	if (S.in != -1)
		return;
	S.in = memory_file("input");
	S.out = memory_file("stdout");
	S.err = memory_file("stderr");
	snprintf(S.in_name, sizeof S.in_name, "/proc/self/fd/%d", S.in);
	S.saved_out = dup(STDOUT_FILENO);
	S.saved_err = dup(STDERR_FILENO);
	if (S.saved_out == -1 || S.saved_err == -1)
		driver_fail("dup", strerror(errno));
}

void redirect(int from, int to)
{
	if (dup2(from, to) == -1)
		driver_fail("dup2", strerror(errno));
}

} // namespace

// kiv's main owns these; the modules call them.
void set_exit_status(exit_status_type new_status)
{
	if (S.exit_status != E_ERROR)
		S.exit_status = new_status;
}

void set_exit_no_warn() {}

void ravlib_exit(int status, int, int)
{
	// The input ends here: its record goes with it.
	S.exit_status = E_SUCCESS;
	throw driver_exit{status};
}

void driver_kiv_init(char **argv)
{
	ravlib_progname_init(argv);
	io_init();
	setlocale(LC_ALL, "C");
	message_init();
	hardware_init();
	// The number texts find out once whether printf groups digits; not in the first run.
	uint64_to_str(0, 0);
}

int driver_kiv_options(int argc, char **argv, args_info *args)
{
	driver_kiv_init(argv);
	args_info info;
	args_parse(args != nullptr ? args : &info, argc, argv);
	return optind;
}

int driver_kiv_status()
{
	const int status = S.exit_status;
	S.exit_status = E_SUCCESS;
	return status;
}

const char *driver_kiv_input_file(const uint8_t *data, size_t size)
{
	make_files();
	for (size_t done = 0; done < size;) {
		const ssize_t n = pwrite(S.in, data + done, size - done, static_cast<off_t>(done));
		if (n <= 0)
			driver_fail("writing the input", strerror(errno));
		done += static_cast<size_t>(n);
	}
	if (size < S.in_size && ftruncate(S.in, static_cast<off_t>(size)) != 0)
		driver_fail("writing the input", strerror(errno));
	S.in_size = size;
	return S.in_name;
}

driver_stdin::driver_stdin() : saved_(dup(STDIN_FILENO))
{
	make_files();
	if (lseek(S.in, 0, SEEK_SET) != 0)
		driver_fail("lseek", strerror(errno));
	redirect(S.in, STDIN_FILENO);
}

driver_stdin::~driver_stdin()
{
	if (saved_ != -1) {
		dup2(saved_, STDIN_FILENO);
		close(saved_);
	} else {
		close(STDIN_FILENO);
	}
}

// A pipe, and a thread that copies what comes out of it into a file, made once: a thread
// started for each input would cost more than most inputs (the sanitizer reads the
// process's maps for each new thread). Once the code under test is done, drain() has the
// thread copy what is still in the pipe and waits for it.
class pipe_copier
{
      public:
	explicit pipe_copier(int to) : to_(to)
	{
		request_ = eventfd(0, EFD_CLOEXEC);
		done_ = eventfd(0, EFD_CLOEXEC);
		if (pipe2(ends_, O_CLOEXEC) != 0 || request_ == -1 || done_ == -1 ||
		    fcntl(ends_[0], F_SETFL, O_NONBLOCK) != 0)
			driver_fail("pipe", strerror(errno));
		std::thread([this] { copy(); }).detach();
	}

	int input() const { return ends_[1]; }

	// After every write to the pipe has returned.
	void drain()
	{
		if (eventfd_write(request_, 1) != 0)
			driver_fail("eventfd_write", strerror(errno));
		eventfd_t v;
		while (eventfd_read(done_, &v) != 0)
			if (errno != EINTR)
				driver_fail("eventfd_read", strerror(errno));
	}

      private:
	int ends_[2];
	int to_;
	int request_;
	int done_;

	// Copies what the pipe holds now; false if it holds nothing.
	bool copy_some()
	{
		std::array<char, 65536> buf;
		const ssize_t n = read(ends_[0], buf.data(), buf.size());
		if (n <= 0)
			return false;
		for (ssize_t done = 0; done < n;) {
			const ssize_t w =
				write(to_, buf.data() + done, static_cast<size_t>(n - done));
			if (w <= 0)
				abort();
			done += w;
		}
		return true;
	}

	[[noreturn]] void copy()
	{
		for (;;) {
			std::array<pollfd, 2> p = {{{ends_[0], POLLIN, 0}, {request_, POLLIN, 0}}};
			if (poll(p.data(), p.size(), -1) < 0)
				continue;
			while (copy_some()) {
			}
			if ((p[1].revents & POLLIN) != 0) {
				eventfd_t v;
				(void)eventfd_read(request_, &v);
				while (copy_some()) {
				}
				(void)eventfd_write(done_, 1);
			}
		}
	}
};

driver_capture::driver_capture(bool to_pipe)
{
	make_files();
	fflush(stdout);
	fflush(stderr);
	empty(S.out);
	empty(S.err);
	static pipe_copier *copier = nullptr;
	if (to_pipe && copier == nullptr)
		copier = new pipe_copier(S.out);
	copier_ = to_pipe ? copier : nullptr;
	redirect(to_pipe ? copier_->input() : S.out, STDOUT_FILENO);
	redirect(S.err, STDERR_FILENO);
}

driver_capture::~driver_capture()
{
	end();
}

void driver_capture::end()
{
	if (ended_)
		return;
	ended_ = true;
	fflush(stdout);
	fflush(stderr);
	redirect(S.saved_out, STDOUT_FILENO);
	redirect(S.saved_err, STDERR_FILENO);
	if (copier_ != nullptr)
		copier_->drain();
}

int driver_capture::out() const
{
	return S.out;
}

uint64_t driver_capture::out_size() const
{
	struct stat st;
	if (fstat(S.out, &st) != 0)
		driver_fail("fstat", strerror(errno));
	return static_cast<uint64_t>(st.st_size);
}

std::string driver_capture::messages() const
{
	std::string s;
	std::array<char, 65536> buf;
	for (off_t at = 0;;) {
		const ssize_t n = pread(S.err, buf.data(), buf.size(), at);
		if (n <= 0)
			break;
		s.append(buf.data(), static_cast<size_t>(n));
		at += n;
	}
	// The sanitizer's notice of an allocation it refused under the fuzzer's cap is the
	// sanitizer's, not the program's.
	std::string messages;
	for (size_t from = 0; from < s.size();) {
		const size_t end = std::min(s.find('\n', from), s.size() - 1) + 1;
		const std::string_view line(s.data() + from, end - from);
		if (!(line.starts_with("==") &&
		      line.find("AddressSanitizer failed to allocate") != std::string_view::npos))
			messages += line;
		from = end;
	}
	return messages;
}

void driver_expect_bytes(int fd, uint64_t size, uint64_t at, const uint8_t *want, size_t n,
			 const char *what)
{
	std::array<uint8_t, 65536> got;
	for (size_t done = 0; done < n;) {
		const size_t part = std::min(n - done, got.size());
		if (at + done + part > size ||
		    pread(fd, got.data(), part, static_cast<off_t>(at + done)) !=
			    static_cast<ssize_t>(part) ||
		    memcmp(got.data(), want + done, part) != 0)
			driver_fail(what, "at output offset " + std::to_string(at + done));
		done += part;
	}
}

void driver_kiv_file(void (*run)(const char *), const char *name, driver_capture *capture)
{
	try {
		run(name);
	} catch (const driver_exit &) {
		capture->end();
		driver_fail("kiv ended the program in the middle of a file", capture->messages());
	}
}

lzma_index *driver_liblzma_indexes(const uint8_t *data, size_t size)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_index *idx = nullptr;
	lzma_ret ret = lzma_file_info_decoder(&strm, &idx, hardware_memlimit_get(MODE_LIST), size);
	strm.next_in = data;
	strm.avail_in = size;
	while (ret == LZMA_OK) {
		ret = lzma_code(&strm, LZMA_RUN);
		if (ret == LZMA_SEEK_NEEDED) {
			if (strm.seek_pos > size)
				break;
			strm.next_in = data + strm.seek_pos;
			strm.avail_in = size - strm.seek_pos;
			ret = LZMA_OK;
		} else if (ret == LZMA_OK && strm.avail_in == 0) {
			break; // it wants more than the file has
		}
	}
	lzma_end(&strm);
	if (ret == LZMA_STREAM_END)
		return idx;
	lzma_index_end(idx, nullptr);
	return nullptr;
}
