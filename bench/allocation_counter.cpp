// Counts every heap allocation the process makes: the binary's own malloc,
// calloc and realloc take the C library's place for every shared library too
// (operator new and g_malloc included) and hand the work to glibc's own.
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *memory, std::size_t size);
}

namespace {
std::atomic<std::uint64_t> allocations{0};
}

extern "C" void *malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *memory, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(memory, size);
}

std::uint64_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

bool allocation_counting_works() {
  const std::uint64_t before = allocation_count();
  // volatile keeps the compiler from pairing the new with the delete and
  // dropping both.
  int *volatile probe = new int(1);
  delete probe;
  return allocation_count() > before;
}
