// Whether the calling thread is the process's only one, as the C library
// tells it: then no other thread can begin until this one starts it, and
// what the recorder does between two of the program's calls needs no
// atomic operation against other threads. Where the C library does not tell
// (before glibc 2.32), every thread counts as one of several.
#pragma once

extern "C" char __libc_single_threaded __attribute__((weak));

inline bool only_thread() { return &__libc_single_threaded != nullptr && __libc_single_threaded != 0; }
