// The slow paths of the recycling allocator: new blocks, and giving a
// thread's blocks back to the heap when it ends.
#include "recycling_allocator.h"

#include "thread_storage.h"

namespace recycling_detail {
namespace {

// Set once the thread's blocks went back to the heap: whatever is freed
// after that (a container that outlives them) goes there too.
thread_local bool blocks_released = false;

// Made in a thread the first time it keeps a block; its end gives them back.
struct BlockRelease {
  BlockRelease() { keeps_blocks = true; }
  ~BlockRelease() {
    keeps_blocks = false;
    blocks_released = true;
    for (FreeBlock *&head : free_blocks) {
      while (head != nullptr)
        ::operator delete(std::exchange(head, head->next));
    }
  }
};

// False once the thread's blocks were given back.
bool start_keeping() {
  if (blocks_released)
    return false;
  if (!keeps_blocks)
    ThreadStorage<BlockRelease>::get();
  return true;
}

}  // namespace

void *take_new_block(std::size_t bytes) {
  if (!recyclable(bytes) || !start_keeping())
    return ::operator new(bytes);
  // The whole class, so that the block serves any request of its class.
  return ::operator new(class_bytes(size_class(bytes)));
}

void return_block_elsewhere(void *block, std::size_t bytes) noexcept {
  if (recyclable(bytes) && start_keeping())
    keep_block(block, bytes);
  else
    ::operator delete(block);
}

}  // namespace recycling_detail
