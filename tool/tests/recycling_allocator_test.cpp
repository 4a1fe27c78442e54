// The recycling allocator: a freed block comes back only for requests it can hold.
#include <vector>

#include <gtest/gtest.h>

#include "recycling_allocator.h"

namespace {

TEST(RecyclingAllocator, HandsAFreedBlockOutAgainOnlyWithinItsSize) {
  if (!recycles_blocks)
    GTEST_SKIP() << "under AddressSanitizer every block goes back to the heap";
  void *block = take_recycled_block(24);
  return_recycled_block(block, 24);
  // 24 bytes were rounded up to 32: a request for 32 may have the block.
  void *again = take_recycled_block(32);
  EXPECT_EQ(again, block);
  return_recycled_block(again, 32);
  // One byte more needs a larger block.
  void *larger = take_recycled_block(33);
  EXPECT_NE(larger, block);
  static_cast<char *>(larger)[32] = 1;
  return_recycled_block(larger, 33);
  EXPECT_EQ(take_recycled_block(17), block);
  return_recycled_block(block, 17);
}

TEST(RecyclingAllocator, ContainersCopyIntoRecycledStorage) {
  std::vector<int, RecyclingAllocator<int>> list{1, 2, 3};
  const int *first_storage = nullptr;
  {
    auto copy = list;
    first_storage = copy.data();
  }
  auto copy = list;
  EXPECT_EQ(copy, list);
  if (recycles_blocks) {
    EXPECT_EQ(copy.data(), first_storage);
  }
}

}  // namespace
