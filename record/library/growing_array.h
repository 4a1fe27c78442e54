// An array that grows without the C library's allocator: its elements live
// in pages of their own, moved as a whole when more are needed. For the
// recorder's plain records only (copied byte by byte when it grows).
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>

template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable<T>::value, "the elements are moved byte by byte");

public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray &) = delete;
  GrowingArray &operator=(const GrowingArray &) = delete;

  std::size_t size() const { return size_; }
  T &operator[](std::size_t i) { return items_[i]; }
  const T &operator[](std::size_t i) const { return items_[i]; }

  // Appends a copy; false when no pages could be had (the caller says so).
  bool push(const T &item) {
    if (size_ == capacity_ && !grow())
      return false;
    std::memcpy(static_cast<void *>(&items_[size_]), &item, sizeof(T));
    ++size_;
    return true;
  }

  // Removes the first `count` elements.
  void drop_front(std::size_t count) {
    std::memmove(static_cast<void *>(items_), items_ + count, sizeof(T) * (size_ - count));
    size_ -= count;
  }
  void erase(std::size_t i) {
    std::memmove(static_cast<void *>(items_ + i), items_ + i + 1, sizeof(T) * (size_ - i - 1));
    --size_;
  }

private:
  bool grow() {
    const std::size_t bytes = capacity_ == 0 ? 4096 : capacity_ * sizeof(T) * 2;
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
      return false;
    if (items_ != nullptr) {
      std::memcpy(pages, static_cast<const void *>(items_), sizeof(T) * size_);
      munmap(items_, capacity_ * sizeof(T));
    }
    items_ = static_cast<T *>(pages);
    capacity_ = bytes / sizeof(T);
    return true;
  }

  T *items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
