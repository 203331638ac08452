/*
 * Asks the system on every call; sysconf's -1 becomes 0.
 */
#include <unistd.h>

#include "common/ravlib.h"

uint32_t ravlib_cpucores()
{
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	return cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
}
