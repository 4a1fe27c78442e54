// An allocator that keeps the blocks its thread frees and hands them out
// again: the containers made and dropped once per set then cost no trip to
// the heap once the first set has been made.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace recycling_detail {

// Under AddressSanitizer every block goes straight to the heap and back, so
// that a use after free stays visible to it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool enabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif
#else
constexpr bool enabled = true;
#endif

// Up to 256 bytes the classes go in steps of 16 (class k holds 16 k bytes,
// so that a map node of 48 bytes wastes nothing); above, class 12 + c holds
// 2^c bytes up to 2^30: blocks above that are rare enough to go to the heap
// every time.
constexpr std::size_t fine_class_limit = 256;
constexpr unsigned fine_classes = fine_class_limit / 16;
constexpr unsigned largest_power = 30;
constexpr unsigned class_count = fine_classes + 1 + (largest_power - 8);

struct FreeBlock {
  FreeBlock *next;
};

// This thread's freed blocks by class. Plain data, so that reaching them
// costs no initialisation check; the thread's blocks go back to the heap when
// it ends once it has kept any (see recycling_allocator.cpp).
inline thread_local FreeBlock *free_blocks[class_count] = {};
inline thread_local bool keeps_blocks = false;

inline bool recyclable(std::size_t bytes) { return enabled && bytes <= (std::size_t{1} << largest_power); }

inline unsigned size_class(std::size_t bytes) {
  if (bytes <= fine_class_limit)
    return static_cast<unsigned>((bytes + 15) / 16);
  // 2^c for the smallest c that holds bytes: c = 9 .. largest_power.
  return fine_classes + static_cast<unsigned>(64 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1))) - 8;
}

// The bytes a block of class c holds.
inline std::size_t class_bytes(unsigned c) {
  return c <= fine_classes ? std::size_t{16} * (c == 0 ? 1 : c) : std::size_t{1} << (c - fine_classes + 8);
}

// Puts block on this thread's list of its size class.
inline void keep_block(void *block, std::size_t bytes) noexcept {
  FreeBlock *&head = free_blocks[size_class(bytes)];
  head = new (block) FreeBlock{head};
}

void *take_new_block(std::size_t bytes);
void return_block_elsewhere(void *block, std::size_t bytes) noexcept;

}  // namespace recycling_detail

// Whether blocks are recycled at all in this build.
constexpr bool recycles_blocks = recycling_detail::enabled;

// A block of at least bytes, from this thread's freed blocks when one of its
// size class is there, from operator new otherwise.
inline void *take_recycled_block(std::size_t bytes) {
  using namespace recycling_detail;
  if (recyclable(bytes)) {
    FreeBlock *&head = free_blocks[size_class(bytes)];
    if (head != nullptr)
      return std::exchange(head, head->next);
  }
  return take_new_block(bytes);
}

// Keeps the block for this thread's next take of its size class; bytes is the
// size it was taken with.
inline void return_recycled_block(void *block, std::size_t bytes) noexcept {
  using namespace recycling_detail;
  if (recyclable(bytes) && keeps_blocks)
    keep_block(block, bytes);
  else
    return_block_elsewhere(block, bytes);
}

template <typename T>
class RecyclingAllocator {
public:
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned as operator new aligns them");

  RecyclingAllocator() noexcept = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U> &) noexcept {}

  T *allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T *>(take_recycled_block(count * sizeof(T)));
  }
  void deallocate(T *block, std::size_t count) noexcept { return_recycled_block(block, count * sizeof(T)); }

  // Stateless: any instance frees what any other took.
  template <typename U>
  bool operator==(const RecyclingAllocator<U> &) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const RecyclingAllocator<U> &) const noexcept {
    return false;
  }
};
