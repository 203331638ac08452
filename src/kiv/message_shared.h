// What the two halves of the message layer, message and progress, give each other; no
// other module includes it.
#pragma once

#include <string_view>

#include "message.h"

// From message.

// The file the calling thread's lines are about.
message_file &message_current();

// The calling thread's file's text for standard error: written now, or put in its sink.
void message_put(std::string_view text, message_piece piece = MESSAGE_TEXT);

// message_put of a formatted text.
void message_put_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The current file's name line, unless --robot or standard input alone rules it out.
void message_print_filename();

// Has the output coded before the next line written first, through the file layer's hook.
void message_write_output();

// From progress.

// Once, from message_init: notes whether stderr is a terminal and installs the handler of
// message_progress_sigs.
void message_progress_init();

// Completes the current file's automatic line, or writes its pending summary (finished:
// its final one), before anything else is written.
void message_progress_flush(bool finished);

// Whether the current file's automatic line is on the screen, ended by a carriage return.
bool message_progress_is_active();

// The main thread has written a line that a file beside others asked for: the timer asks
// for the next one, as after a line of the main thread's own.
void message_progress_shown();
