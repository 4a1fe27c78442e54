// Freed blocks kept per thread, in power-of-two size classes.
#include "recycling_allocator.h"

#include <cstdint>
#include <utility>

namespace {

// Under AddressSanitizer every block goes straight to the heap and back, so
// that a use after free stays visible to it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool recycling = false;
#else
constexpr bool recycling = true;
#endif
#else
constexpr bool recycling = true;
#endif

// Blocks above 2^30 bytes are rare enough to go to the heap every time.
constexpr unsigned smallest_class = 4;
constexpr unsigned largest_class = 30;

struct FreeBlock {
  FreeBlock *next;
};

// The freed blocks of one thread, given back to the heap when it ends.
struct ThreadBlocks {
  FreeBlock *heads[largest_class + 1] = {};
  ~ThreadBlocks();
};

// Set once the thread's blocks went back to the heap: whatever is freed
// after that (a container that outlives them) goes there too.
thread_local bool blocks_released = false;
thread_local ThreadBlocks blocks;

ThreadBlocks::~ThreadBlocks() {
  blocks_released = true;
  for (FreeBlock *&head : heads) {
    while (head != nullptr)
      ::operator delete(std::exchange(head, head->next));
  }
}

// Blocks of class c hold 2^c bytes.
unsigned size_class(std::size_t bytes) {
  if (bytes <= (std::size_t{1} << smallest_class))
    return smallest_class;
  return static_cast<unsigned>(64 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1)));
}

bool recyclable(std::size_t bytes) {
  return recycling && bytes <= (std::size_t{1} << largest_class) && !blocks_released;
}

}  // namespace

void *take_recycled_block(std::size_t bytes) {
  if (!recyclable(bytes))
    return ::operator new(bytes);
  const unsigned c = size_class(bytes);
  FreeBlock *&head = blocks.heads[c];
  if (head == nullptr)
    return ::operator new(std::size_t{1} << c);
  return std::exchange(head, head->next);
}

void return_recycled_block(void *block, std::size_t bytes) noexcept {
  if (!recyclable(bytes)) {
    ::operator delete(block);
    return;
  }
  FreeBlock *&head = blocks.heads[size_class(bytes)];
  head = new (block) FreeBlock{head};
}
