#include "hardware.h"

#include <cstdio>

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
	uint32_t threadlimit = 1;
	bool threads_requested = false; // not the limit's value: hardware_init sets that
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
	if (new_threadlimit == 0) {
		S.threadlimit = ravlib_cpucores();
		if (S.threadlimit == 0)
			S.threadlimit = 1;
	} else {
		S.threadlimit = new_threadlimit;
	}
}

uint32_t hardware_threadlimit_get()
{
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
	const uint64_t limit = hardware_memlimit_get(mode);
	return limit != UINT64_MAX ? limit : S.total_ram / 4;
}
