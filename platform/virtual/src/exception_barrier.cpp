// Failures that would have left the library as C++ exceptions.
#include "exception_barrier.h"

#include "state.h"

namespace vcam {

void escaped(const char *operation, GError **error, const char *what) noexcept {
  GQuark domain = error_quark();
  try {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    ++s.internal_failures;
    domain = s.error_domain();
  } catch (...) {
    // The count is only for the report; the caller still learns of the failure.
  }
  if (error != nullptr && *error == nullptr)
    g_set_error(error, domain, ZYL_ERROR_FAILED, "%s: %s", operation, what);
}

}  // namespace vcam
