// Preloaded into quorlin and the limit loop for the live benchmark: counts
// the main thread's poll() calls and reads its CPU clock and the process's,
// and writes them at exit to the file named by QUORLIN_BENCH_PROBE_REPORT.
//
// Every program measured writes each line with one write(2) to standard
// output, so the writes mark the sets the same way for all of them: the
// figures cover the QUORLIN_BENCH_PROBE_SETS sets after the first
// QUORLIN_BENCH_PROBE_WARM_UP ones, from the end of one line's write to the
// end of another's, whatever each program does between.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using PollFunction = int (*)(pollfd *, nfds_t, int);
using WriteFunction = ssize_t (*)(int, const void *, size_t);

PollFunction real_poll = nullptr;
WriteFunction real_write = nullptr;
pthread_t main_thread;

unsigned long long warm_up = 0;
unsigned long long sets = 0;
unsigned long long lines = 0;
unsigned long long polls = 0;

struct Mark {
  long long thread_cpu_ns = 0;
  long long process_cpu_ns = 0;
  unsigned long long polls = 0;
  bool taken = false;
};
Mark first;
Mark last;

long long cpu_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

Mark mark() { return Mark{cpu_ns(CLOCK_THREAD_CPUTIME_ID), cpu_ns(CLOCK_PROCESS_CPUTIME_ID), polls, true}; }

bool on_main_thread() {
  // pthread_self costs no system call, unlike gettid or getpid.
  return pthread_equal(pthread_self(), main_thread) != 0;
}

unsigned long long number(const char *name) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// Constructors of preloaded libraries run on the main thread, before main.
__attribute__((constructor)) void start() {
  main_thread = pthread_self();
  real_poll = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  real_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  warm_up = number("QUORLIN_BENCH_PROBE_WARM_UP");
  sets = number("QUORLIN_BENCH_PROBE_SETS");
}

__attribute__((destructor)) void finish() {
  const char *path = std::getenv("QUORLIN_BENCH_PROBE_REPORT");
  if (path == nullptr || !last.taken)
    return;
  std::FILE *report = std::fopen(path, "w");
  if (report == nullptr)
    return;
  std::fprintf(report, "sets=%llu\npolls=%llu\nmain_thread_cpu_ns=%lld\nprocess_cpu_ns=%lld\n", sets,
               last.polls - first.polls, last.thread_cpu_ns - first.thread_cpu_ns,
               last.process_cpu_ns - first.process_cpu_ns);
  std::fclose(report);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int poll(pollfd *fds, nfds_t count, int timeout) {
  if (on_main_thread())
    ++polls;
  return real_poll(fds, count, timeout);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
  const ssize_t written = real_write(fd, data, size);
  if (fd == STDOUT_FILENO && on_main_thread()) {
    ++lines;
    if (lines == warm_up)
      first = mark();
    else if (lines == warm_up + sets)
      last = mark();
  }
  return written;
}
