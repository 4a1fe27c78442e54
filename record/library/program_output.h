// The program's output to its standard output and error, whichever way it
// printed it: `wrote FD cN` once per descriptor and call, so that the
// replay of a killed run can tell whether the program had printed what
// follows call N (program_output.cpp).
#pragma once

#include <cstdio>

// Whether fd is the standard output or error, the only output noted.
inline bool is_standard_output(int fd) { return fd == 1 || fd == 2; }

// Notes that the program put output to fd (1 or 2) after the call begun
// last, unless the library itself did or no recording is open; at most once
// per descriptor and call. Keeps errno; async-signal-safe.
void note_program_output(int fd);

// The same for a stream the program printed to (or flushed) without
// failing, when its descriptor is 1 or 2: the C library writes from inside
// itself, where the recorder cannot follow it. Takes no lock of the stream.
void note_stream_output(FILE *stream);
