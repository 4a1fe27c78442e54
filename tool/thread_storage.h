// One object per thread, made on the thread's first use and destroyed when
// the thread ends.
#pragma once

#include <pthread.h>

// A thread_local object with a destructor would do the same, but the C++
// runtime then registers that destructor with __cxa_thread_atexit_impl, which
// the older C libraries of the cameras lack (GLIBC_2.18; the portable build's
// floor is 2.17). Thread-specific keys are as old as aarch64's C library. A
// key's destructor runs when a thread ends, but not for the thread that ends
// the process by exit: that thread's object lives, reachable, until the
// process is gone.
template <typename T>
class ThreadStorage {
public:
  static T &get() {
    if (current_ == nullptr)
      make();
    return *current_;
  }

private:
  static void make() {
    current_ = new T();
    pthread_setspecific(key(), current_);
  }

  static void destroy(void *object) {
    current_ = nullptr;
    delete static_cast<T *>(object);
  }

  static pthread_key_t key() {
    static const pthread_key_t made = [] {
      pthread_key_t created;
      pthread_key_create(&created, destroy);
      return created;
    }();
    return made;
  }

  static inline thread_local T *current_ = nullptr;
};
