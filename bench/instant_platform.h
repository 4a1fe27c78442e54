// An in-memory platform for benchmarking the cycle: every stream always has its
// next frame ready, so a cycle costs only quorlin's own work, poll() included.
#pragma once

#include <zylstream.h>

// Sets the timestamps that the stream hands out from now on: first, then
// first + step, first + 2 * step, ...
void instant_stream_pace(ZylStream *stream, guint64 first, guint64 step);

// Buffers handed out and given back since the stream was made, and give-backs
// the stream refused, so a benchmark can check that nothing leaked.
struct InstantStreamCounts {
  guint64 fetched;
  guint64 given_back;
  guint64 refused;
};
InstantStreamCounts instant_stream_counts(ZylStream *stream);
