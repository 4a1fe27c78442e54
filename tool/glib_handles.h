// Owners for library handles that a function obtains for its own use.
#pragma once

#include <memory>

#include <glib-object.h>

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

struct GErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <typename T>
using GMemoryPtr = std::unique_ptr<T, GFree>;

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
