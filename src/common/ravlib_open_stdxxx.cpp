#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "common/ravlib.h"

void ravlib_open_stdxxx(int err_status)
{
	for (int fd = 0; fd <= 2; ++fd) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;

		// The opposite direction makes any use of the missing descriptor fail
		// instead of silently reading nothing or writing into the void.
		const int flags = (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY;
		const int new_fd = open("/dev/null", flags);
		if (new_fd != fd) {
			if (new_fd != -1)
				close(new_fd);
			exit(err_status);
		}
	}
}
