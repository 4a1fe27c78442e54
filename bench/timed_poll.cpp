// poll() timed for the benchmarks; see timed_poll.h.
#include "timed_poll.h"

#include <ctime>

#include <dlfcn.h>
#include <poll.h>

namespace {
std::int64_t poll_total_ns = 0;
bool timing = true;
}  // namespace

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double clock_read_ns() {
  constexpr int reads = 100000;
  const std::int64_t start = now_ns();
  // volatile keeps the reads from being dropped as unused.
  volatile std::int64_t last = 0;
  for (int i = 1; i < reads; ++i)
    last = now_ns();
  static_cast<void>(last);
  return static_cast<double>(now_ns() - start) / reads;
}

std::int64_t polled_ns() { return poll_total_ns; }

void time_polls(bool on) { timing = on; }

// The cycle's poll() comes here, which times the C library's.
extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
  using PollFunction = int (*)(pollfd *, nfds_t, int);
  static const auto real_poll = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  if (!timing)
    return real_poll(fds, count, timeout);
  const std::int64_t start = now_ns();
  const int ready = real_poll(fds, count, timeout);
  poll_total_ns += now_ns() - start;
  return ready;
}
