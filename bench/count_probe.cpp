// Preloaded into quorlin and the limit loop in flood mode: counts what the
// main thread does for a number of sets (heap allocations, each of the
// cycle's library operations, poll and write calls) and writes the counts at
// exit to the file named by QUORLIN_BENCH_PROBE_REPORT.
//
// As in the live probe, the sets are marked by the line writes: the counts
// cover the QUORLIN_BENCH_PROBE_SETS sets after the first
// QUORLIN_BENCH_PROBE_WARM_UP ones, whatever each program does between. The
// counts are exact, so two window lengths answer whether anything grows with
// the run.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <zylstream.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *memory, std::size_t size);
}

namespace {

enum Counter { allocations, get_fd, get_buffer, get_frame, get_timestamp, buffer_unref, polls, writes, counter_count };

constexpr const char *counter_names[counter_count] = {"allocations",
                                                      "zyl_stream_get_fd",
                                                      "zyl_stream_get_buffer",
                                                      "zyl_buffer_get_frame",
                                                      "zyl_frame_get_timestamp",
                                                      "zyl_stream_buffer_unref",
                                                      "polls",
                                                      "writes"};

unsigned long long counts[counter_count] = {};
unsigned long long first[counter_count] = {};
unsigned long long last[counter_count] = {};
bool window_closed = false;

pthread_t main_thread;
bool started = false;
unsigned long long warm_up = 0;
unsigned long long sets = 0;
unsigned long long lines = 0;

bool on_main_thread() { return started && pthread_equal(pthread_self(), main_thread) != 0; }

void count(Counter counter) {
  if (on_main_thread())
    ++counts[counter];
}

void copy_counts(unsigned long long (&to)[counter_count]) {
  for (int i = 0; i < counter_count; ++i)
    to[i] = counts[i];
}

unsigned long long number(const char *name) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// The next definition of a symbol this probe stands in for.
template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Resolved before main, on the main thread; the allocation counters need no
// lookup, so dlsym may allocate freely here.
using PollFunction = int (*)(pollfd *, nfds_t, int);
using WriteFunction = ssize_t (*)(int, const void *, size_t);
PollFunction real_poll = nullptr;
WriteFunction real_write = nullptr;
decltype(&zyl_stream_get_fd) real_get_fd = nullptr;
decltype(&zyl_stream_get_buffer) real_get_buffer = nullptr;
decltype(&zyl_buffer_get_frame) real_get_frame = nullptr;
decltype(&zyl_frame_get_timestamp) real_get_timestamp = nullptr;
decltype(&zyl_stream_buffer_unref) real_buffer_unref = nullptr;

__attribute__((constructor)) void start() {
  real_poll = next<PollFunction>("poll");
  real_write = next<WriteFunction>("write");
  real_get_fd = next<decltype(real_get_fd)>("zyl_stream_get_fd");
  real_get_buffer = next<decltype(real_get_buffer)>("zyl_stream_get_buffer");
  real_get_frame = next<decltype(real_get_frame)>("zyl_buffer_get_frame");
  real_get_timestamp = next<decltype(real_get_timestamp)>("zyl_frame_get_timestamp");
  real_buffer_unref = next<decltype(real_buffer_unref)>("zyl_stream_buffer_unref");
  warm_up = number("QUORLIN_BENCH_PROBE_WARM_UP");
  sets = number("QUORLIN_BENCH_PROBE_SETS");
  main_thread = pthread_self();
  started = true;
}

__attribute__((destructor)) void finish() {
  const char *path = std::getenv("QUORLIN_BENCH_PROBE_REPORT");
  if (path == nullptr || !window_closed)
    return;
  std::FILE *report = std::fopen(path, "w");
  if (report == nullptr)
    return;
  std::fprintf(report, "sets=%llu\n", sets);
  for (int i = 0; i < counter_count; ++i)
    std::fprintf(report, "%s=%llu\n", counter_names[i], last[i] - first[i]);
  std::fclose(report);
}

}  // namespace

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void *malloc(std::size_t size) {
  count(allocations);
  return __libc_malloc(size);
}

PROBE_EXPORT void *calloc(std::size_t count_of, std::size_t size) {
  count(allocations);
  return __libc_calloc(count_of, size);
}

PROBE_EXPORT void *realloc(void *memory, std::size_t size) {
  count(allocations);
  return __libc_realloc(memory, size);
}

PROBE_EXPORT int poll(pollfd *fds, nfds_t count_of, int timeout) {
  count(polls);
  return real_poll(fds, count_of, timeout);
}

PROBE_EXPORT ssize_t write(int fd, const void *data, size_t size) {
  const ssize_t written = real_write(fd, data, size);
  if (fd == STDOUT_FILENO && on_main_thread()) {
    ++counts[writes];
    ++lines;
    if (lines == warm_up)
      copy_counts(first);
    else if (lines == warm_up + sets) {
      copy_counts(last);
      window_closed = true;
    }
  }
  return written;
}

PROBE_EXPORT gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  count(get_fd);
  return real_get_fd(stream, error);
}

PROBE_EXPORT ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  count(get_buffer);
  return real_get_buffer(stream, error);
}

PROBE_EXPORT ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) {
  count(get_frame);
  return real_get_frame(buffer);
}

PROBE_EXPORT guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  count(get_timestamp);
  return real_get_timestamp(frame);
}

PROBE_EXPORT gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  count(buffer_unref);
  return real_buffer_unref(stream, buffer, error);
}
