// The definitions the recorder stands in front of: the next ones in the
// loader's search order, found once.
#pragma once

#include <dlfcn.h>

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Declares `real` as the next definition of the function of that name, found
// at the first call.
#define RECORDER_NEXT(name) static const auto real = next_definition<decltype(&name)>(#name)
