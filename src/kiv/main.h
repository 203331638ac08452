// Program entry: the exit status record.
#pragma once

// Also the process exit codes.
enum exit_status_type {
	E_SUCCESS = 0,
	E_ERROR = 1,
	E_WARNING = 2,
};

// Records a warning or an error; the status only rises (E_ERROR is final).
void set_exit_status(exit_status_type new_status);

// -Q: a final E_WARNING becomes E_SUCCESS.
void set_exit_no_warn();
