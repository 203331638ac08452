/*
 * Lets a non-empty environment variable replace the built-in directory.
 */
#include <cstdlib>

#include "common/ravlib.h"
#include "config.h"

const char *ravlib_localedir()
{
	const char *dir = getenv("KIV_LOCALEDIR");
	return dir != nullptr && dir[0] != '\0' ? dir : LOCALEDIR;
}
