#include "inflight.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "args.h"
#include "coder.h"
#include "coder_settings.h"
#include "common/ravlib.h"
#include "dest_place.h"
#include "file_io.h"
#include "file_write.h"
#include "hardware.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "progress.h"
#include "signals.h"
#include "util.h"

namespace
{

// With -c, the output that a file may hold in memory while the files before it are
// unfinished; with more it waits. Counted in the memory of the files in flight.
constexpr size_t HOLD_BOUND = 8 << 20;

// The kind of a piece of output among a file's message pieces.
constexpr uint8_t PIECE_DATA = 0xFF;

// Ends the work on a file after its fatal error, on whichever thread met it; the main
// thread ends the run once the files before it are finished.
struct file_fatal {
};

struct worker;

// One name of the file loop, from when it is taken to when it is finished, in order.
struct file {
	uint64_t seq = 0;            // its place in the input order
	io_names names;              // where it and its destination are, in runs that write them
	file_pair pair;              // open once opened is set
	bool opened = false;         // its source is open and it is to be coded
	bool gap = false;            // not a file: the lines the main thread said between files
	message_file msg;            // its lines
	message_sink sink;           // which go to pieces
	io_sink out;                 // with -c its output too
	coder_lease lease;           // what it is lent
	std::atomic<int> cancel = 0; // rolled back: its coder is to stop
	std::atomic<int> update_wanted = 0; // a progress line is asked of it

	// Under S.lock.
	worker *by = nullptr;    // the worker coding it
	uint32_t threads = 0;    // thread slots it holds while it is coded
	std::string pieces;      // what it said and wrote and the main thread has not replayed
	size_t data_held = 0;    // of which output bytes
	bool out_failed = false; // the main thread could not write its output
	bool passed = false;     // the memory queue has gone on past it
	bool coding = false;     // a worker has it
	bool done = false;       // its coder (or its opening) has ended
	bool success = false;    // and succeeded, the destination complete and closed
	bool aborted = false;    // and failed with a termination signal there
	bool fatal = false;      // and ended by a fatal error
	int signal = 0;          // a termination signal that came to its thread alone
};

// A thread that codes files, one after the other.
struct worker {
	coder_worker *coder = nullptr;
	std::thread thread;
	uint64_t held = 0;  // the memory its coder keeps: what its last file reserved
	file *on = nullptr; // the file it codes
	bool shed = false;  // asked to free what its coder keeps
};

struct sched_state {
	bool decided = false;
	bool active = false; // files are coded side by side
	uint32_t slots = 1;  // the threads of all files together
	uint64_t budget = 0; // the memory of all files together
	size_t window = 0;   // the most files taken and not finished
	bool writes = false; // destinations are written: files can meet
	uint64_t next_seq = 0;
	uint64_t taken = 0;   // names taken, for the -vv line
	message_file between; // the main thread's lines between files
	message_sink between_sink;
	int wake_fd[2] = {-1, -1}; // a worker's word to the main thread
	std::atomic<int> wake_pending = 0;
	bool saw_abort = false; // the main thread has passed the signal on
	std::string replaying;  // the head's pieces being replayed; its room goes back

	std::mutex lock;
	std::condition_variable work;            // idle workers wait on it for a file
	std::condition_variable changed;         // coding workers wait on it: memory, turns, room
	std::deque<std::unique_ptr<file>> files; // taken and not finished, in order
	std::deque<file *> ready;                // opened, to be coded in this order
	std::vector<std::unique_ptr<worker>> workers;
	uint32_t used_slots = 0;
	uint64_t ticket = 0;   // the file whose memory is reserved next
	bool stopping = false; // a file met a fatal error or a signal: no more are taken
	bool quit = false;
};
sched_state S;

void wake_main()
{
	if (S.wake_pending.exchange(1) == 0)
		(void)!write(S.wake_fd[1], "", 1);
}

// Under S.lock.
bool is_head(const file *f)
{
	return !S.files.empty() && S.files.front().get() == f;
}

bool is_stopped(const file *f)
{
	return user_abort || f->cancel.load(std::memory_order_relaxed);
}

// Under S.lock.
void put_piece(file *f, uint8_t kind, std::string_view bytes)
{
	const auto size = static_cast<uint32_t>(bytes.size());
	f->pieces += static_cast<char>(kind);
	f->pieces.append(reinterpret_cast<const char *>(&size), sizeof size);
	f->pieces.append(bytes);
	if (is_head(f))
		wake_main();
}

void file_put(void *arg, message_piece piece, std::string_view bytes)
{
	std::lock_guard guard(S.lock);
	put_piece(static_cast<file *>(arg), piece, bytes);
}

[[noreturn]] void file_fatal_hook(void *)
{
	throw file_fatal{};
}

// -c: the file's output, held until its turn, and for at most HOLD_BOUND bytes.
bool file_write(void *arg, const uint8_t *buf, size_t size)
{
	auto *f = static_cast<file *>(arg);
	std::unique_lock guard(S.lock);
	S.changed.wait(guard,
		       [f] { return f->data_held < HOLD_BOUND || f->out_failed || is_stopped(f); });
	if (f->out_failed || is_stopped(f))
		return true;
	put_piece(f, PIECE_DATA, {reinterpret_cast<const char *>(buf), size});
	f->data_held += size;
	return false;
}

// Under S.lock: the memory queue goes past f, and on past those behind it that have gone.
void pass(file *f)
{
	f->passed = true;
	for (const auto &x : S.files) {
		if (x->seq < S.ticket)
			continue;
		if (x->seq != S.ticket || !x->passed)
			break;
		++S.ticket;
	}
	S.changed.notify_all();
}

// Under S.lock, on the worker's thread: frees what its coder keeps.
void shed(worker *w, std::unique_lock<std::mutex> &guard)
{
	w->shed = false;
	if (w->held == 0)
		return;
	guard.unlock();
	coder_worker_shed(w->coder);
	guard.lock();
	w->held = 0;
	S.changed.notify_all();
}

// The files' memory in input order: a file waits until every file before it has reserved
// and its bytes fit beside what the others hold, or until nothing else holds any (a file
// that does not fit beside others is coded alone, as without them).
uint64_t lease_reserve(void *arg, uint64_t bytes, bool threads)
{
	auto *f = static_cast<file *>(arg);
	std::unique_lock guard(S.lock);
	worker *w = f->by;
	uint64_t grant = bytes;
	for (;;) {
		if (is_stopped(f))
			break;
		if (w->shed) {
			shed(w, guard);
			continue;
		}
		if (S.ticket != f->seq) {
			S.changed.wait(guard);
			continue;
		}
		uint64_t others = 0;
		for (const auto &o : S.workers)
			if (o.get() != w)
				others += o->held;
		for (const auto &x : S.files)
			if (x->seq < f->seq)
				others += x->data_held;
		const uint64_t room = S.budget > others ? S.budget - others : 0;
		if (bytes <= room || others == 0) {
			// Threads take what is free of what they could have alone.
			if (threads)
				grant = std::max(
					bytes, std::min(room, hardware_memlimit_threading_get(
								      opt_mode == MODE_COMPRESS
									      ? MODE_COMPRESS
									      : MODE_DECOMPRESS)));
			break;
		}
		// What coders keep of earlier files goes before anyone waits for it: those
		// without a file, and those whose file is behind this one.
		bool asked = false;
		for (const auto &o : S.workers) {
			if (o.get() != w && o->held > 0 && (o->on == nullptr || !o->on->passed)) {
				o->shed = true;
				asked = true;
			}
		}
		if (asked) {
			S.work.notify_all();
			S.changed.notify_all();
		}
		S.changed.wait(guard);
	}
	w->held = grant;
	if (!f->passed)
		pass(f);
	return grant;
}

// A decoder's threads: as many of those wanted as are free now, with its own.
uint32_t lease_allow(void *arg, uint32_t wanted)
{
	auto *f = static_cast<file *>(arg);
	std::lock_guard guard(S.lock);
	const uint32_t free = S.slots - std::min(S.slots, S.used_slots);
	const uint32_t more = std::min(wanted - 1, free);
	S.used_slots += more;
	f->threads += more;
	return 1 + more;
}

// Codes f on the calling thread, through w's coder, up to its closed destination.
void code_file(worker *w, file *f)
{
	bool success = false;
	bool fatal = false;
	message_set_file(&f->msg);
	try {
		success = coder_code_pair(w->coder, &f->pair, &f->lease);
		success = !io_close_dest_step(&f->pair, success);
	} catch (const file_fatal &) {
		fatal = true;
	}
	message_set_file(&S.between);
	// A write beyond the file size limit signals this thread: the run stops there, once
	// the files before this one are finished, as it would coded one by one.
	const int signal = signals_thread_take();

	std::lock_guard guard(S.lock);
	if (!success)
		w->held = 0; // its coder was ended
	S.used_slots -= f->threads;
	f->threads = 0;
	f->coding = false;
	f->by = nullptr;
	w->on = nullptr;
	f->done = true;
	f->success = success;
	f->aborted = !success && (user_abort || signal != 0);
	f->fatal = fatal;
	f->signal = signal;
	if (fatal || signal != 0) {
		// The files after it will be rolled back: they need not go on.
		S.stopping = true;
		for (const auto &x : S.files)
			if (x->seq > f->seq)
				x->cancel = 1;
	}
	if (!f->passed)
		pass(f);
	S.changed.notify_all();
	// The threads it had may let the next file start.
	if (!S.ready.empty())
		S.work.notify_one();
	wake_main();
}

void worker_main(worker *w)
{
	signals_thread_keep_blocked();
	std::unique_lock guard(S.lock);
	for (;;) {
		// The next file starts once the threads it is to have are free.
		auto startable = [] {
			return !S.ready.empty() &&
			       S.used_slots + S.ready.front()->threads <= S.slots;
		};
		S.work.wait(guard, [w, &startable] { return S.quit || w->shed || startable(); });
		if (w->shed) {
			shed(w, guard);
			continue;
		}
		if (!startable())
			return;
		file *f = S.ready.front();
		S.ready.pop_front();
		S.used_slots += f->threads;
		f->coding = true;
		f->by = w;
		w->on = f;
		guard.unlock();
		code_file(w, f);
		guard.lock();
	}
}

// Under S.lock: a thread for the ready files if none is free and more may run. Returns
// true if there is none at all (one could not be started).
bool start_worker()
{
	size_t idle = 0;
	for (const auto &w : S.workers)
		idle += w->on == nullptr;
	if (idle >= S.ready.size() || S.workers.size() >= S.slots)
		return S.workers.empty();

	auto w = std::make_unique<worker>();
	w->coder = coder_worker_new();
	if (w->coder == nullptr)
		return S.workers.empty();
	// It starts with every signal blocked, which it keeps: they come to this thread.
	sigset_t all;
	sigset_t old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	try {
		w->thread = std::thread(worker_main, w.get());
	} catch (const std::system_error &) {
		coder_worker_free(w->coder);
		w->coder = nullptr;
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (w->coder != nullptr)
		S.workers.push_back(std::move(w));
	return S.workers.empty();
}

void stop_workers()
{
	{
		std::lock_guard guard(S.lock);
		S.quit = true;
	}
	S.work.notify_all();
	S.changed.notify_all();
	for (const auto &w : S.workers) {
		w->thread.join();
		coder_worker_free(w->coder);
	}
	S.workers.clear();
}

// The main thread's wait for a worker's word or a signal, after looking at both; also for
// input on other, if not -1.
void sleep_main(bool progress_waits, int other = -1)
{
	signals_block();
	if (!(user_abort && !S.saw_abort) && S.wake_pending == 0 && !progress_waits)
		signals_wait_readable(S.wake_fd[0], other);
	signals_unblock();
}

// Writes or prints what the head file f has put out, in order.
void replay(file *f, std::string_view pieces)
{
	while (!pieces.empty()) {
		const auto kind = static_cast<uint8_t>(pieces[0]);
		uint32_t size;
		memcpy(&size, pieces.data() + 1, sizeof size);
		const std::string_view bytes = pieces.substr(1 + sizeof size, size);
		pieces.remove_prefix(1 + sizeof size + size);
		if (f->out_failed)
			continue; // what it did after a failed write it would not have done
		if (kind == PIECE_DATA) {
			if (io_write_now(&f->pair, reinterpret_cast<const uint8_t *>(bytes.data()),
					 bytes.size())) {
				std::lock_guard guard(S.lock);
				f->out_failed = true;
				f->cancel = 1;
				S.changed.notify_all();
			}
		} else {
			message_replay(static_cast<message_piece>(kind), bytes);
		}
	}
}

// Waits for f's coder to end, while the main thread may still be woken.
void wait_done(file *f)
{
	for (;;) {
		// Emptied before looking, so that a word that comes after is not lost.
		char drain[64];
		while (read(S.wake_fd[0], drain, sizeof drain) > 0) {
		}
		S.wake_pending = 0;
		{
			std::lock_guard guard(S.lock);
			if (f->done)
				return;
			S.changed.notify_all();
		}
		sleep_main(false);
	}
}

// The files after the head, which was interrupted or failed fatally, are undone: their
// coders stop, their destinations go, their sources stay, and nothing they said is told.
void roll_back_rest()
{
	std::unique_lock guard(S.lock);
	for (const auto &x : S.files)
		x->cancel = 1;
	S.changed.notify_all();
	while (!S.files.empty()) {
		file *f = S.files.front().get();
		guard.unlock();
		wait_done(f);
		if (f->opened)
			io_close_src_step(&f->pair, false, f->success);
		guard.lock();
		S.files.pop_front();
	}
}

// Once the head has changed: the progress line is the new head's, a second after it came.
void head_changed()
{
	if (message_progress_is_automatic()) {
		alarm(0);
		message_progress_request() = 0;
		alarm(1);
	}
}

// Finishes the head file f, which is done.
void finish_head(file *f)
{
	if (f->fatal) {
		{
			std::lock_guard guard(S.lock);
			S.files.pop_front();
		}
		roll_back_rest();
		stop_workers();
		ravlib_exit(E_ERROR, E_ERROR, false);
	}
	if (f->opened)
		io_close_src_step(&f->pair, f->success, false);
	// A request that it did not answer is the next file's.
	if (f->update_wanted != 0)
		message_progress_request() = 1;
	if (f->signal != 0)
		signals_record(f->signal);

	// A signal that ended the writing of its output (-c) ends it too, as one by one.
	const bool aborted = f->aborted || f->signal != 0 || (f->out_failed && user_abort);
	std::unique_lock guard(S.lock);
	S.files.pop_front(); // f goes with it
	if (aborted) {
		guard.unlock();
		roll_back_rest();
		return;
	}
	const bool more = !S.files.empty();
	guard.unlock();
	if (more)
		head_changed();
}

// Replays what the head files have said and finishes those that are done, in order.
// Returns whether a progress request waits for a file that has not started coding.
bool pump()
{
	char drain[64];
	while (read(S.wake_fd[0], drain, sizeof drain) > 0) {
	}
	S.wake_pending = 0;

	for (;;) {
		std::unique_lock guard(S.lock);
		if (user_abort && !S.saw_abort) {
			S.saw_abort = true;
			S.changed.notify_all();
		}
		if (S.files.empty())
			return false;
		file *f = S.files.front().get();
		std::atomic<int> &request = message_progress_request();
		bool progress_waits = false;
		if (request != 0) {
			if (f->coding) {
				f->update_wanted = 1;
				request = 0;
			} else {
				progress_waits = !f->done;
			}
		}
		// The two buffers change places: the file goes on in one that has room.
		S.replaying.clear();
		S.replaying.swap(f->pieces);
		if (f->data_held != 0) {
			f->data_held = 0;
			S.changed.notify_all();
		}
		const bool done = f->done;
		guard.unlock();

		// Every file before it is finished: what the main thread says about it (a
		// failed write of its output, its source's removal) goes out at once.
		message_set_file(nullptr);
		replay(f, S.replaying);
		if (done)
			finish_head(f);
		message_set_file(&S.between);
		if (!done)
			return progress_waits;
	}
}

// Pumps until ready (under S.lock) holds or a termination signal came.
template <typename Pred> void wait_until(Pred ready)
{
	for (;;) {
		const bool progress_waits = pump();
		{
			std::lock_guard guard(S.lock);
			if (user_abort || ready())
				return;
		}
		sleep_main(progress_waits);
	}
}

// Every file taken is finished, in order.
void finish_all()
{
	wait_until([] { return S.files.empty(); });
}

void between_put(void *, message_piece piece, std::string_view bytes)
{
	std::unique_lock guard(S.lock);
	if (S.files.empty()) {
		guard.unlock();
		message_replay(piece, bytes);
		return;
	}
	if (!S.files.back()->gap) {
		auto gap = std::make_unique<file>();
		gap->seq = S.next_seq++;
		gap->gap = true;
		gap->done = true;
		gap->success = true;
		S.files.push_back(std::move(gap));
		pass(S.files.back().get());
	}
	put_piece(S.files.back().get(), piece, bytes);
}

// A fatal error of the main thread between files: the files before it are finished first.
[[noreturn]] void between_fatal(void *)
{
	finish_all();
	stop_workers();
	ravlib_exit(E_ERROR, E_ERROR, false);
}

void decide()
{
	S.decided = true;
	if (opt_mode == MODE_LIST || opt_salvage || !hardware_threads_requested() ||
	    coder_threads_wanted() < 2 || message_files_get() == 1)
		return;
	// Each file in flight keeps its source and its destination open, and what a walk lent
	// it; 32 descriptors stay for the rest (the standard ones, the walk's, liblzma's).
	// Under a limit that leaves room for fewer than two files, they go one by one.
	size_t window = coder_threads_wanted() * size_t{16};
	struct rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
		window = std::min<size_t>(window,
					  files.rlim_cur > 32 ? (files.rlim_cur - 32) / 3 : 0);
	if (window < 2 || pipe2(S.wake_fd, O_NONBLOCK | O_CLOEXEC) != 0)
		return;

	S.active = true;
	S.slots = coder_threads_wanted();
	S.budget = hardware_memlimit_threading_get(opt_mode == MODE_COMPRESS ? MODE_COMPRESS
									     : MODE_DECOMPRESS);
	S.writes = !opt_stdout && opt_mode != MODE_TEST;
	S.window = window;

	S.between_sink = {&between_put, &between_fatal, nullptr};
	S.between.sink = &S.between_sink;
	message_set_file(&S.between);
}

// The file could not start beside others (no thread could be had): the files before it
// are finished, and it and those after it are coded alone.
void code_alone(file *f)
{
	S.ready.clear();
	S.used_slots = 0;
	S.lock.unlock();
	// Its record stays in line until what it said so far is written.
	wait_until([f] { return is_head(f) && f->pieces.empty(); });
	if (user_abort) {
		std::lock_guard guard(S.lock);
		f->done = true;
		f->aborted = true;
		pass(f);
		return;
	}
	std::unique_ptr<file> owned;
	{
		std::lock_guard guard(S.lock);
		owned = std::move(S.files.front());
		S.files.clear();
	}
	S.active = false;
	f->msg.sink = nullptr;
	f->msg.update_wanted = nullptr;
	f->pair.sink = nullptr;
	message_set_file(&f->msg);
	coder_worker *coder = coder_worker_new();
	bool success = false;
	if (coder != nullptr)
		success = coder_code_pair(coder, &f->pair, nullptr);
	io_close(&f->pair, success);
	message_set_output(nullptr);
	message_set_file(nullptr);
	coder_worker_free(coder);
}

} // namespace

void inflight_wait_input(int fd)
{
	if (!S.active)
		return;
	for (;;) {
		const bool progress_waits = pump();
		struct pollfd p = {fd, POLLIN, 0};
		if (user_abort || poll(&p, 1, 0) != 0)
			return;
		sleep_main(progress_waits, fd);
	}
}

bool inflight_take(const char *name)
{
	if (!S.decided)
		decide();
	if (!S.active)
		return false;
	if (user_abort)
		return true;
	if (name == stdin_filename) {
		finish_all();
		message_set_file(nullptr);
		return false;
	}

	pump();
	if (S.stopping) {
		// A fatal error ends the run once its file is reached; a signal stops it there.
		finish_all();
		return true;
	}

	auto owned = std::make_unique<file>();
	file *f = owned.get();
	if (S.writes) {
		// A file that would touch a file of another in flight waits for them all: then
		// what it finds is what it would find after them one by one.
		// So does one that replaces a destination (-f): undone after a signal, it would
		// have removed a file that one by one leaves.
		io_names_of(name, &f->names);
		wait_until([f] {
			return std::none_of(S.files.begin(), S.files.end(), [f](const auto &x) {
				return !x->gap &&
				       (f->names.replaces || io_names_meet(x->names, f->names));
			});
		});
	}
	wait_until([] { return S.files.size() < S.window; });
	if (user_abort)
		return true;

	f->sink = {&file_put, &file_fatal_hook, f};
	f->msg.sink = &f->sink;
	f->msg.update_wanted = &f->update_wanted;
	f->out = {&file_write, f};
	f->lease = {1, &lease_reserve, &lease_allow, &f->cancel, f};
	bool first;
	{
		std::lock_guard guard(S.lock);
		f->seq = S.next_seq++;
		first = S.files.empty();
		S.files.push_back(std::move(owned));
	}
	if (first)
		head_changed();

	bool failed = true;
	bool fatal = false;
	message_set_file(&f->msg);
	try {
		if (++S.taken == 2)
			message(V_DEBUG,
				ngettext("Coding up to %s file at once.",
					 "Coding up to %s files at once.", S.slots),
				uint64_to_str(S.slots, 0));
		message_filename(name);
		failed = io_open_src(&f->pair, name, true);
	} catch (const file_fatal &) {
		fatal = true;
	}
	message_set_file(&S.between);

	if (failed || fatal) {
		std::lock_guard guard(S.lock);
		f->done = true;
		f->fatal = fatal;
		S.stopping = S.stopping || fatal;
		pass(f);
		wake_main();
		return true;
	}
	f->opened = true;
	// The name given lives only until the next one: the summary names the pair's copy.
	f->msg.name = f->pair.src_name;
	if (opt_stdout && opt_mode != MODE_TEST)
		f->pair.sink = &f->out;

	// Opened ahead of the workers, up to one file for each thread: a worker that ends a
	// file finds the next ready. A file of several blocks starts once the threads it
	// can use are free, which files of one block each free soon.
	const uint32_t threads = std::min(coder_threads_useful(&f->pair), S.slots);
	wait_until([] { return S.ready.size() < S.slots; });
	if (user_abort) {
		std::lock_guard guard(S.lock);
		f->done = true;
		f->aborted = true;
		pass(f);
		return true;
	}

	S.lock.lock();
	f->threads = threads;
	f->lease.threads = threads;
	S.ready.push_back(f);
	if (start_worker()) {
		code_alone(f);
		return true;
	}
	S.lock.unlock();
	S.work.notify_one();
	return true;
}

void inflight_end()
{
	if (!S.active)
		return;
	finish_all();
	// After a signal: the files in flight are ended as their coders stop.
	for (;;) {
		pump();
		{
			std::lock_guard guard(S.lock);
			if (S.files.empty())
				break;
			S.changed.notify_all();
		}
		sleep_main(false);
	}
	stop_workers();
	message_set_file(nullptr);
	close(S.wake_fd[0]);
	close(S.wake_fd[1]);
	S.active = false;
}
