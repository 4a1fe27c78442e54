// The recording of this process: a file of its own, mapped into memory and
// written by copying each whole statement into room reserved for it, so that
// writing takes no lock and no system call, can be done from a signal
// handler, and leaves every statement in the file when the process is
// killed.
#pragma once

#include <cstdint>

#include "record_line.h"

// This process's part: unopened until its first call of the library, then
// open, or stopped (where it could not be opened too). Every call reads it,
// so the three questions below are inline.
enum RecordingState { recording_unopened, recording_opened, recording_stopped };
extern int recording_state;
bool open_recording();

// Whether opening it was tried (it may have failed).
inline bool recording_tried() { return recording_state != recording_unopened; }
// Whether the part is open, without opening it.
inline bool recording_open() { return __atomic_load_n(&recording_state, __ATOMIC_ACQUIRE) == recording_opened; }
// Opens this process's part at its first call of the library (a program
// that merely inherits the variable leaves the files alone), with the
// statements that say what ran. False when there is nothing to write to:
// the variable is unset, or recording stopped.
inline bool recording_ready() { return recording_tried() ? recording_open() : open_recording(); }

// Appends the line (finished here). From any thread, a signal handler
// included, unless the recording is closed to handlers. Where the file
// cannot take it, the recorder says once on standard error and, in the
// file, where it stopped; the program is never troubled.
void record(RecordLine &line);
void record_from_handler(RecordLine &line);

// Says on standard error that the recorder's own memory ran out and `what`
// is left out of the recording from here on.
void tell_left_out(const char *what);

// Nanoseconds on CLOCK_MONOTONIC since the recording's `started`.
std::uint64_t recording_time();

// From now on signal handlers record nothing: the last statements follow.
void close_to_handlers();

// Ends the part: the room not written is given back and the file closed.
void stop_recording();
