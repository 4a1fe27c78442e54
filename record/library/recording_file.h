// The file that QUORLIN_RECORD names, written through one whole statement at
// a time, so that a process that dies leaves every statement before its death.
#pragma once

#include "record_line.h"

// Opens the file at the first statement of a process that calls the library
// (a program that merely inherits the variable leaves the file alone), with
// the header that says what was recorded. False when there is no file to
// write: the variable is unset, or the file failed and recording stopped.
bool recording_ready();
// Whether the file is open, without opening it.
bool recording_open();
// Whether opening it was tried (it may have failed).
bool recording_tried();

// Appends the line (finished here) with one write. A file that cannot take
// it gets one line on standard error naming it and the reason, and no more
// statements. Not for signal handlers.
void record(RecordLine &line);

// The same from a signal handler: a failure is told by the next record().
void record_from_handler(RecordLine &line);

// From now on signal handlers record nothing: the last statements follow.
void close_to_handlers();

// Closes the file; later statements are dropped.
void stop_recording();
