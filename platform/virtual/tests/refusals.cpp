// Stand-ins for pthread_create and operator new. The program exports them, so
// the library's calls (std::thread's included) reach them instead of the C and
// C++ runtimes'. A translation unit of its own: the compiler never sees the
// malloc behind a new next to a delete elsewhere.
#include "refusals.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <glib.h>

#include "zylstream_virtual.h"

std::atomic<bool> refuse_threads{false};
std::atomic<bool> refuse_memory{false};

namespace {

std::atomic<bool> counting{false};
std::atomic<bool> counted_onward{false};
std::atomic<long> counted_nth{0};
std::atomic<long> counted{0};

// Whether the allocation being made is one the count refuses.
bool counted_refusal() {
  if (!counting)
    return false;
  const long n = ++counted;
  return n == counted_nth || (counted_onward && n > counted_nth);
}

}  // namespace

void refuse_allocation(long nth, bool onward) {
  counted = 0;
  counted_nth = nth;
  counted_onward = onward;
  counting = true;
}

long stop_refusing() {
  counting = false;
  return counted;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *),
                              void *argument) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads)
    return EAGAIN;
  return real(thread, attributes, run, argument);
}

void *operator new(std::size_t size) {
  if (!refuse_memory && !counted_refusal()) {
    if (void *memory = std::malloc(size != 0 ? size : 1))
      return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

bool library_allocations_refusable() {
  refuse_memory = true;
  gchar *report = zyl_virtual_report();
  refuse_memory = false;
  g_free(report);
  return report == nullptr;
}
