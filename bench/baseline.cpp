// The benchmark's baseline: the same liblzma coding kiv does, with nothing around it and
// with large buffers. What kiv costs beyond this is the cost of kiv itself.
//
//   baseline -z [-0..-9] [-e] [-T N] [--block-size=BYTES]     (preset 6 by default)
//           compresses standard input to standard output as a .kiv stream (CRC64 check);
//           -T N uses liblzma's multi-threaded encoder with N threads (0: one per
//           processor), --block-size starts a new block every BYTES of input (with or
//           without -T)
//   baseline -z [-0..-9] [-e] [-T N] FILE...
//           compresses each FILE to FILE.kiv, one stream reused for all
//   baseline -d [-T N] [--out-room=BYTES]
//           decompresses concatenated .kiv streams from standard input to standard
//           output (-T: liblzma's multi-threaded decoder); a regular file as output gets
//           holes where whole 8 KiB pieces at multiples of 8 KiB are zero, as kiv makes
//           them; --out-room gives liblzma room for at most BYTES of output in each call,
//           as kiv's coder gives it 8192, though the output is still written in large
//           buffers
//   baseline -l FILE
//           reads the indexes of FILE and prints "streams blocks compressed
//           uncompressed"
//
// Any failure prints one line and exits 1.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <lzma.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t BUF_SIZE = 1 << 18;
constexpr size_t HOLE_UNIT = 8192;

struct baseline_state {
	lzma_stream strm = LZMA_STREAM_INIT;
	uint8_t in[BUF_SIZE];
	uint8_t out[BUF_SIZE];
	uint32_t preset = 6;
	bool threaded = false; // -T: liblzma's multi-threaded coders
	uint32_t threads = 1;
	uint64_t block_size = 0;
	size_t out_room = BUF_SIZE; // --out-room: room for output in one call
	bool sparse = false;
	off_t pending_hole = 0;
};
baseline_state S;

[[noreturn]] void fail(const char *what, const char *why)
{
	fprintf(stderr, "baseline: %s: %s\n", what, why);
	exit(1);
}

[[noreturn]] void fail_errno(const char *what)
{
	fail(what, strerror(errno));
}

[[noreturn]] void fail_lzma(const char *what, lzma_ret ret)
{
	fprintf(stderr, "baseline: %s: liblzma error %d\n", what, static_cast<int>(ret));
	exit(1);
}

void write_all(int fd, const uint8_t *buf, size_t size)
{
	while (size > 0) {
		const ssize_t n = write(fd, buf, size);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail_errno("write");
		}
		buf += n;
		size -= static_cast<size_t>(n);
	}
}

bool is_zero(const uint8_t *p)
{
	uint64_t word;
	for (size_t i = 0; i < HOLE_UNIT; i += sizeof word) {
		memcpy(&word, p + i, sizeof word);
		if (word != 0)
			return false;
	}
	return true;
}

// Writes out size bytes; with sparse output, zero pieces become a pending hole and each
// run of data between holes is one write.
void emit(int fd, const uint8_t *buf, size_t size)
{
	if (!S.sparse) {
		write_all(fd, buf, size);
		return;
	}
	size_t pos = 0;
	while (pos < size) {
		if (size - pos >= HOLE_UNIT && is_zero(buf + pos)) {
			S.pending_hole += HOLE_UNIT;
			pos += HOLE_UNIT;
			continue;
		}
		size_t end = pos + HOLE_UNIT;
		while (end < size && !(size - end >= HOLE_UNIT && is_zero(buf + end)))
			end += HOLE_UNIT;
		end = std::min(end, size);
		if (S.pending_hole > 0) {
			if (lseek(fd, S.pending_hole, SEEK_CUR) < 0)
				fail_errno("lseek");
			S.pending_hole = 0;
		}
		write_all(fd, buf + pos, end - pos);
		pos = end;
	}
}

void finish_holes(int fd)
{
	if (S.pending_hole > 0) {
		if (lseek(fd, S.pending_hole - 1, SEEK_CUR) < 0)
			fail_errno("lseek");
		write_all(fd, reinterpret_cast<const uint8_t *>(""), 1);
		S.pending_hole = 0;
	}
}

void init_encoder()
{
	lzma_ret ret;
	if (!S.threaded) {
		ret = lzma_easy_encoder(&S.strm, S.preset, LZMA_CHECK_CRC64);
	} else {
		lzma_mt mt{};
		mt.threads = S.threads;
		mt.block_size = S.block_size;
		mt.preset = S.preset;
		mt.check = LZMA_CHECK_CRC64;
		ret = lzma_stream_encoder_mt(&S.strm, &mt);
	}
	if (ret != LZMA_OK)
		fail_lzma("encoder", ret);
}

void init_decoder()
{
	lzma_ret ret;
	if (!S.threaded) {
		ret = lzma_stream_decoder(&S.strm, UINT64_MAX, LZMA_CONCATENATED);
	} else {
		lzma_mt mt{};
		mt.flags = LZMA_CONCATENATED;
		mt.threads = S.threads;
		mt.memlimit_threading = lzma_physmem() / 4;
		mt.memlimit_stop = UINT64_MAX;
		ret = lzma_stream_decoder_mt(&S.strm, &mt);
	}
	if (ret != LZMA_OK)
		fail_lzma("decoder", ret);
}

// Codes everything from in_fd to out_fd through the initialised stream. A single-threaded
// encoder with a block size is flushed into a new block every block_size bytes.
void code(int in_fd, int out_fd, bool encoding)
{
	const bool flush_blocks = encoding && !S.threaded && S.block_size != 0;
	uint64_t block_left = S.block_size;
	bool eof = false;
	size_t held = 0; // read but not yet handed to the coder: the rest is for the next block
	const uint8_t *held_at = S.in;

	S.strm.next_out = S.out;
	S.strm.avail_out = BUF_SIZE;

	for (;;) {
		const bool flushing = flush_blocks && block_left == 0;
		if (!flushing && S.strm.avail_in == 0 && held == 0 && !eof) {
			const ssize_t n = read(in_fd, S.in, BUF_SIZE);
			if (n < 0) {
				if (errno == EINTR)
					continue;
				fail_errno("read");
			}
			eof = n == 0;
			held = static_cast<size_t>(n);
			held_at = S.in;
		}
		if (!flushing && S.strm.avail_in == 0 && held > 0) {
			size_t take = held;
			if (flush_blocks && take > block_left)
				take = static_cast<size_t>(block_left);
			S.strm.next_in = held_at;
			S.strm.avail_in = take;
			held_at += take;
			held -= take;
			if (flush_blocks)
				block_left -= take;
		}

		lzma_action action = LZMA_RUN;
		if (flush_blocks && block_left == 0)
			action = LZMA_FULL_FLUSH;
		else if (eof && held == 0)
			action = LZMA_FINISH;

		// Room for out_room bytes of output in this call: the rest of the buffer waits.
		const size_t later = S.strm.avail_out - std::min(S.strm.avail_out, S.out_room);
		S.strm.avail_out -= later;
		const lzma_ret ret = lzma_code(&S.strm, action);
		S.strm.avail_out += later;
		const bool done = ret == LZMA_STREAM_END && action == LZMA_FINISH;

		if (S.strm.avail_out == 0 || done) {
			emit(out_fd, S.out, BUF_SIZE - S.strm.avail_out);
			S.strm.next_out = S.out;
			S.strm.avail_out = BUF_SIZE;
		}

		if (done)
			return;
		if (ret == LZMA_STREAM_END && action == LZMA_FULL_FLUSH)
			block_left = S.block_size;
		else if (ret != LZMA_OK)
			fail_lzma(encoding ? "compressing" : "decompressing", ret);
	}
}

void compress_file(const char *name)
{
	const int in_fd = open(name, O_RDONLY);
	if (in_fd < 0)
		fail_errno(name);
	const std::string out_name = std::string(name) + ".kiv";
	const int out_fd = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (out_fd < 0)
		fail_errno(out_name.c_str());
	init_encoder();
	code(in_fd, out_fd, true);
	if (close(out_fd) != 0)
		fail_errno(out_name.c_str());
	close(in_fd);
}

// liblzma's own reader of a file's indexes, with positioned reads of 8 KiB: the job
// kiv --list does.
void list_file(const char *name)
{
	const int fd = open(name, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		fail_errno(name);

	lzma_index *idx = nullptr;
	lzma_ret ret = lzma_file_info_decoder(&S.strm, &idx, UINT64_MAX,
					      static_cast<uint64_t>(st.st_size));
	if (ret != LZMA_OK)
		fail_lzma(name, ret);

	constexpr size_t list_buf = 8192;
	for (;;) {
		if (S.strm.avail_in == 0) {
			const ssize_t n = read(fd, S.in, list_buf);
			if (n < 0)
				fail_errno(name);
			S.strm.next_in = S.in;
			S.strm.avail_in = static_cast<size_t>(n);
		}
		ret = lzma_code(&S.strm, LZMA_RUN);
		if (ret == LZMA_STREAM_END)
			break;
		if (ret == LZMA_SEEK_NEEDED) {
			if (lseek(fd, static_cast<off_t>(S.strm.seek_pos), SEEK_SET) < 0)
				fail_errno(name);
			S.strm.avail_in = 0;
			continue;
		}
		if (ret != LZMA_OK)
			fail_lzma(name, ret);
	}

	printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
	       static_cast<uint64_t>(lzma_index_stream_count(idx)),
	       static_cast<uint64_t>(lzma_index_block_count(idx)), lzma_index_file_size(idx),
	       lzma_index_uncompressed_size(idx));
	lzma_index_end(idx, nullptr);
	close(fd);
}

uint64_t parse_number(const char *text)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long long value = strtoull(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0')
		fail(text, "not a number");
	return value;
}

[[noreturn]] void usage()
{
	fputs("usage: baseline -z [-0..-9] [-e] [-T N] [--block-size=BYTES] [FILE]...\n"
	      "       baseline -d [-T N] [--out-room=BYTES]\n"
	      "       baseline -l FILE\n"
	      "       baseline --version\n",
	      stderr);
	exit(1);
}

} // namespace

int main(int argc, char **argv)
{
	static const option longopts[] = {{"block-size", required_argument, nullptr, 'B'},
					  {"out-room", required_argument, nullptr, 'R'},
					  {"version", no_argument, nullptr, 'V'},
					  {nullptr, 0, nullptr, 0}};
	char mode = 0;
	bool extreme = false;
	int c;
	while ((c = getopt_long(argc, argv, "zdl0123456789eT:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'z':
		case 'd':
		case 'l':
			mode = static_cast<char>(c);
			break;
		case 'e':
			extreme = true;
			break;
		case 'T':
			S.threaded = true;
			S.threads = static_cast<uint32_t>(parse_number(optarg));
			if (S.threads == 0)
				S.threads = lzma_cputhreads();
			break;
		case 'B':
			S.block_size = parse_number(optarg);
			break;
		case 'R':
			S.out_room = static_cast<size_t>(
				std::clamp<uint64_t>(parse_number(optarg), 1, BUF_SIZE));
			break;
		case 'V':
			// Two lines, as kiv --version writes: the start-up row's work.
			printf("baseline\nliblzma %s\n", lzma_version_string());
			return fclose(stdout) != 0;
		default:
			if (c >= '0' && c <= '9') {
				S.preset = static_cast<uint32_t>(c - '0');
				break;
			}
			usage();
		}
	}
	if (extreme)
		S.preset |= LZMA_PRESET_EXTREME;

	if (mode == 'l') {
		if (optind + 1 != argc)
			usage();
		list_file(argv[optind]);
	} else if (mode == 'z' && optind < argc) {
		for (int i = optind; i < argc; ++i)
			compress_file(argv[i]);
	} else if (mode == 'z' || mode == 'd') {
		if (optind != argc)
			usage();
		if (mode == 'z') {
			init_encoder();
		} else {
			init_decoder();
			// Holes as kiv makes them: only into a regular file written from its end.
			struct stat st;
			S.sparse = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
				   lseek(STDOUT_FILENO, 0, SEEK_CUR) == st.st_size;
		}
		code(STDIN_FILENO, STDOUT_FILENO, mode == 'z');
		finish_holes(STDOUT_FILENO);
	} else {
		usage();
	}

	if (fclose(stdout) != 0)
		fail_errno("standard output");
	return 0;
}
