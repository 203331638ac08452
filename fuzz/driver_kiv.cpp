#include <clocale>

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
};
driver_kiv_state S;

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

int driver_kiv_status()
{
	const int status = S.exit_status;
	S.exit_status = E_SUCCESS;
	return status;
}
