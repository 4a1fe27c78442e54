// An allocator that keeps the blocks its thread frees and hands them out
// again: the containers a cycle makes and drops once per set then cost no
// trip to the heap once the first set has been made.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

// A block of at least bytes, from this thread's freed blocks when one of its
// size class is there, from operator new otherwise.
void *take_recycled_block(std::size_t bytes);

// Keeps the block for this thread's next take of its size class; bytes is the
// size it was taken with.
void return_recycled_block(void *block, std::size_t bytes) noexcept;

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
