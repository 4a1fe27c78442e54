// Switches that make this process's thread creation and C++ allocation fail.
#pragma once

#include <atomic>

// pthread_create answers EAGAIN while set.
extern std::atomic<bool> refuse_threads;
// operator new throws std::bad_alloc while set.
extern std::atomic<bool> refuse_memory;
