// The C boundary of the virtual camera: no C++ exception leaves an exported function.
#pragma once

#include <exception>

#include <glib.h>

// Marks a function the library exports; of these, zylstream.map lets only zyl_* ones out.
#define ZYL_EXPORT extern "C" __attribute__((visibility("default")))

namespace vcam {

// Counts an exception caught at the boundary and, when the caller gave an
// empty error slot, fails the call with code 1 and "<operation>: <what>".
void escaped(const char *operation, GError **error, const char *what) noexcept;

// Runs body; an exception it throws becomes the failure above and the call
// answers fallback. Each exported function's fallback is in man/zylstream-virtual.7.
template <typename Result, typename Body>
Result guarded(const char *operation, GError **error, Result fallback, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &failure) {
    escaped(operation, error, failure.what());
  } catch (...) {
    escaped(operation, error, "unknown exception");
  }
  return fallback;
}

}  // namespace vcam
