// Switches that make this process's thread creation and C++ allocation fail.
#pragma once

#include <atomic>

// pthread_create answers EAGAIN while set.
extern std::atomic<bool> refuse_threads;
// operator new throws std::bad_alloc while set.
extern std::atomic<bool> refuse_memory;

// Counts this process's allocations from now on: the nth throws
// std::bad_alloc, and with `onward` so does every one after it, until
// stop_refusing, which answers how many allocations were tried meanwhile.
void refuse_allocation(long nth, bool onward);
long stop_refusing();

// Whether the library's own allocations reach the stand-in operator new: not
// when it carries a C++ runtime of its own, as the portable build's does.
bool library_allocations_refusable();
