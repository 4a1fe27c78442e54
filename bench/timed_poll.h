// poll() timed: the benchmark binaries that link this take the C library's
// poll() over and add up the time spent inside it, so that a cycle's own time
// can be shown apart from its waits.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

// What one clock read adds to a timed span, so that it can be taken off.
double clock_read_ns();

// Nanoseconds spent in the C library's poll() so far.
std::int64_t polled_ns();

// Turns the clock reads around each poll() off (for instruction counts,
// where they would be counted as the caller's) or back on.
void time_polls(bool on);
