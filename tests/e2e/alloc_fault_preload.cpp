// Preloaded into quorlin by the allocation-failure sweep: makes operator new
// throw std::bad_alloc at chosen allocations made while main runs.
//   QUORLIN_ALLOC_SCOPE=own|all|sensor
//                                 own: only allocations that no frame of the
//                                 virtual camera's library is on the stack of;
//                                 all: every allocation of the process;
//                                 sensor: those of threads other than main's,
//                                 which only the camera makes
//   QUORLIN_ALLOC_FAIL_AT=N       the N-th counted allocation fails (from 1)
//   QUORLIN_ALLOC_FAIL_FROM=N     the N-th and every later one fail
//   QUORLIN_ALLOC_COUNT=F         when main returns, the number of counted
//                                 allocations is written to file F
//   QUORLIN_ALLOC_FAIL_AFTER_MAIN=1  every allocation after main returned
//                                 fails, whatever the scope: memory that is
//                                 gone as the process ends
// Counting starts when main is entered and stops when it returns, so that
// what the process does around main (its libraries' set-up, the camera's
// report at exit) is left alone unless asked for.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>
#include <execinfo.h>

namespace {

using MainFunction = int (*)(int, char **, char **);
using StartFunction = int (*)(MainFunction, int, char **, void (*)(), void (*)(), void (*)(), void *);

std::atomic<bool> counting{false};
std::atomic<bool> main_returned{false};
bool fail_after_main = false;
bool sensor_only = false;
thread_local bool on_main_thread = false;
std::atomic<unsigned long> counted{0};
bool own_only = false;
unsigned long fail_at = 0;
unsigned long fail_from = 0;
thread_local bool inside = false;  // the stack walk below allocates too
MainFunction real_main = nullptr;

unsigned long number(const char *name) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
}

bool called_from_camera() {
  void *frames[128];
  const int depth = backtrace(frames, 128);
  for (int i = 0; i < depth; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libzylstream") != nullptr)
      return true;
  }
  return false;
}

// Whether this allocation is to fail.
bool fails_now() {
  if (fail_after_main && main_returned.load())
    return true;
  if (!counting.load() || inside || (sensor_only && on_main_thread))
    return false;
  inside = true;
  const bool counts = !own_only || !called_from_camera();
  inside = false;
  if (!counts)
    return false;
  const unsigned long n = ++counted;
  return n == fail_at || (fail_from != 0 && n >= fail_from);
}

int counted_main(int argc, char **argv, char **envp) {
  const char *scope = std::getenv("QUORLIN_ALLOC_SCOPE");
  own_only = scope != nullptr && std::strcmp(scope, "own") == 0;
  sensor_only = scope != nullptr && std::strcmp(scope, "sensor") == 0;
  on_main_thread = true;
  fail_after_main = number("QUORLIN_ALLOC_FAIL_AFTER_MAIN") != 0;
  fail_at = number("QUORLIN_ALLOC_FAIL_AT");
  fail_from = number("QUORLIN_ALLOC_FAIL_FROM");
  counting = true;
  const int status = real_main(argc, argv, envp);
  counting = false;
  if (const char *path = std::getenv("QUORLIN_ALLOC_COUNT"); path != nullptr && *path != '\0') {
    if (std::FILE *out = std::fopen(path, "w")) {
      std::fprintf(out, "%lu\n", counted.load());
      std::fclose(out);
    }
  }
  main_returned = true;
  return status;
}

void *allocate(std::size_t size) {
  if (fails_now())
    throw std::bad_alloc();
  if (void *block = std::malloc(size != 0 ? size : 1))
    return block;
  throw std::bad_alloc();
}

}  // namespace

#define QUORLIN_EXPORT __attribute__((visibility("default")))

QUORLIN_EXPORT void *operator new(std::size_t size) { return allocate(size); }
QUORLIN_EXPORT void *operator new[](std::size_t size) { return allocate(size); }
// Every delete frees what malloc gave, so that a sanitizer's own delete, which
// expects its own new, never sees these blocks.
QUORLIN_EXPORT void operator delete(void *block) noexcept { std::free(block); }
QUORLIN_EXPORT void operator delete[](void *block) noexcept { std::free(block); }
QUORLIN_EXPORT void operator delete(void *block, std::size_t) noexcept { std::free(block); }
QUORLIN_EXPORT void operator delete[](void *block, std::size_t) noexcept { std::free(block); }

extern "C" QUORLIN_EXPORT int __libc_start_main(MainFunction main, int argc, char **argv, void (*init)(),
                                                void (*fini)(), void (*rtld_fini)(), void *stack_end) {
  real_main = main;
  auto real = reinterpret_cast<StartFunction>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return real(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
