// Preloaded into quorlin (and the limit loop) for the live benchmark: counts
// the main thread's poll() calls and measures its CPU time, and writes both at
// exit to the file named by QUORLIN_BENCH_PROBE_REPORT.
//
// quorlin's cycle starts by asking every stream for its descriptor, so the
// first zyl_stream_get_fd after a wait marks the start of a cycle and the end
// of the one before: what was counted up to there belongs to completed cycles
// only, whatever the stop interrupted. The limit loop asks once; for it the
// totals from the first wait to the exit serve.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

#include <zylstream.h>

namespace {

using PollFunction = int (*)(pollfd *, nfds_t, int);
using GetFdFunction = gint (*)(ZylStream *, GError **);

PollFunction real_poll = nullptr;
GetFdFunction real_get_fd = nullptr;
pthread_t main_thread;

unsigned long long polls = 0;
long long cpu_at_first_poll = -1;
bool waited_since_fd = true;  // so that the very first descriptor starts cycle 1
unsigned long long cycles_started = 0;
unsigned long long polls_at_cycle_start = 0;
long long cpu_at_first_cycle = 0;
long long cpu_at_cycle_start = 0;

long long thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool on_main_thread() {
  // pthread_self costs no system call, unlike gettid or getpid.
  return pthread_equal(pthread_self(), main_thread) != 0;
}

// Constructors of preloaded libraries run on the main thread, before main.
__attribute__((constructor)) void start() {
  main_thread = pthread_self();
  real_poll = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  real_get_fd = reinterpret_cast<GetFdFunction>(dlsym(RTLD_NEXT, "zyl_stream_get_fd"));
}

__attribute__((destructor)) void finish() {
  const char *path = std::getenv("QUORLIN_BENCH_PROBE_REPORT");
  if (path == nullptr || cpu_at_first_poll < 0)
    return;
  std::FILE *report = std::fopen(path, "w");
  if (report == nullptr)
    return;
  if (cycles_started >= 2)
    std::fprintf(report, "cycles=%llu\npolls=%llu\nmain_thread_cpu_ns=%lld\n", cycles_started - 1,
                 polls_at_cycle_start, cpu_at_cycle_start - cpu_at_first_cycle);
  std::fprintf(report, "total_polls=%llu\ntotal_main_thread_cpu_ns=%lld\n", polls, thread_cpu_ns() - cpu_at_first_poll);
  std::fclose(report);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int poll(pollfd *fds, nfds_t count, int timeout) {
  if (on_main_thread()) {
    if (cpu_at_first_poll < 0)
      cpu_at_first_poll = thread_cpu_ns();
    ++polls;
    waited_since_fd = true;
  }
  return real_poll(fds, count, timeout);
}

extern "C" __attribute__((visibility("default"))) gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  if (on_main_thread() && waited_since_fd) {
    waited_since_fd = false;
    const long long now = thread_cpu_ns();
    if (cycles_started == 0)
      cpu_at_first_cycle = now;
    ++cycles_started;
    polls_at_cycle_start = polls;
    cpu_at_cycle_start = now;
  }
  return real_get_fd(stream, error);
}
