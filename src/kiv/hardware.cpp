#include "hardware.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <vector>

#include "common/ravlib.h"
#include "i18n.h"
#include "main.h"
#include "message.h"
#include "util.h"

namespace
{

struct hardware_state {
	uint64_t total_ram = 0;
	uint64_t memlimit_compress = 0;   // 0: no limit
	uint64_t memlimit_decompress = 0; // 0: no limit
	uint32_t threadlimit = 1;         // 0: the core count, counted when it is first needed
	bool threads_requested = false;   // not the limit's value: hardware_init sets that
};
hardware_state S;

void memlimit_show(const char *str, uint64_t value)
{
	if (value == 0 || value == UINT64_MAX)
		printf("%s %s\n", str, _("Disabled"));
	else
		printf("%s %s MiB (%s B)\n", str, uint64_to_str(round_up_to_mib(value), 0),
		       uint64_to_str(value, 1));
}

} // namespace

void hardware_init()
{
	S.total_ram = lzma_physmem();
	if (S.total_ram == 0)
		S.total_ram = UINT64_C(128) << 20;

	hardware_memlimit_set(0, true, true, false);
	hardware_threadlimit_set(0);

#ifdef M_ARENA_MAX
	// Under a limit on address space or data, every thread that allocates would get a
	// malloc arena of its own (64 MiB of address space) that stays after the thread ends:
	// room that coding again with fewer threads, after threads ran out of memory, needs.
	// liblzma's threads allocate only as they start, so one arena serves them well.
	struct rlimit as;
	struct rlimit data;
	if ((getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
	    (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY))
		mallopt(M_ARENA_MAX, 1);
#endif
}

void hardware_memlimit_set(uint64_t new_memlimit, bool set_compress, bool set_decompress,
			   bool is_percentage)
{
	if (is_percentage)
		new_memlimit = static_cast<uint32_t>(new_memlimit) * S.total_ram / 100;

	if (set_compress)
		S.memlimit_compress = new_memlimit;
	if (set_decompress)
		S.memlimit_decompress = new_memlimit;
}

uint64_t hardware_memlimit_get(operation_mode mode)
{
	const uint64_t limit = mode == MODE_COMPRESS ? S.memlimit_compress : S.memlimit_decompress;
	return limit != 0 ? limit : UINT64_MAX;
}

void hardware_memlimit_show()
{
	if (opt_robot) {
		printf("%lu\t%lu\t%lu\n", static_cast<unsigned long>(S.total_ram),
		       static_cast<unsigned long>(S.memlimit_compress),
		       static_cast<unsigned long>(S.memlimit_decompress));
	} else {
		// The labels are padded so that the values line up.
		memlimit_show(_("Total amount of physical memory (RAM): "), S.total_ram);
		memlimit_show(_("Memory usage limit for compression:    "), S.memlimit_compress);
		memlimit_show(_("Memory usage limit for decompression:  "), S.memlimit_decompress);
	}

	ravlib_exit(E_SUCCESS, E_ERROR, message_verbosity_get() != V_SILENT);
}

void hardware_threadlimit_set(uint32_t new_threadlimit)
{
	S.threadlimit = new_threadlimit;
}

uint32_t hardware_threadlimit_get()
{
	// Counting the cores reads a file of the kernel's (20 to 30 µs, a thirtieth of the
	// time kiv takes to start), which only a run with threads needs.
	if (S.threadlimit == 0)
		S.threadlimit = std::max(ravlib_cpucores(), UINT32_C(1));
	return S.threadlimit;
}

void hardware_threads_request(bool requested)
{
	S.threads_requested = requested;
}

bool hardware_threads_requested()
{
	return S.threads_requested;
}

uint64_t hardware_memlimit_threading_get(operation_mode mode)
{
	const uint64_t bound = hardware_address_space_bound(mode);
	if (bound != 0)
		return bound;
	const uint64_t limit = hardware_memlimit_get(mode);
	return limit != UINT64_MAX ? limit : S.total_ram / 4;
}

uint64_t hardware_address_space_bound(operation_mode mode)
{
	const uint64_t limit = hardware_memlimit_get(mode);
	const uint64_t budget = limit != UINT64_MAX ? limit : S.total_ram / 4;

	// Threads that need more than the process may map could not all start.
	struct rlimit as;
	if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && as.rlim_cur < budget)
		return as.rlim_cur;
	return 0;
}

uint64_t hardware_physmem_get()
{
	return S.total_ram;
}

uint32_t hardware_threads_startable(uint32_t wanted)
{
	struct probe {
		std::mutex mutex;
		std::condition_variable ended;
		bool end = false;
	} probe;
	std::vector<pthread_t> threads;
	threads.reserve(wanted);

	// Each waits until all have been counted, so that they all exist at once. Their
	// stacks are small: the threads count here, not the memory, which the limits for
	// threads see to, and a freed stack stays mapped in the C library's cache.
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, std::max<size_t>(PTHREAD_STACK_MIN, 64 << 10));
	auto wait = [](void *arg) -> void * {
		auto *p = static_cast<struct probe *>(arg);
		std::unique_lock lock(p->mutex);
		p->ended.wait(lock, [p] { return p->end; });
		return nullptr;
	};

	// They start with the signals blocked, as liblzma's own threads do: a signal reaches
	// the main thread only.
	sigset_t all;
	sigset_t old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pthread_t thread;
	while (threads.size() < wanted && pthread_create(&thread, &attr, wait, &probe) == 0)
		threads.push_back(thread);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	pthread_attr_destroy(&attr);

	{
		std::lock_guard lock(probe.mutex);
		probe.end = true;
	}
	probe.ended.notify_all();
	for (pthread_t t : threads)
		pthread_join(t, nullptr);
	return static_cast<uint32_t>(threads.size());
}
