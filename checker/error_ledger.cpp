// The ledger of live errors, and the frees that keep it.
#include "error_ledger.h"

#include <algorithm>

#include <dlfcn.h>

#include "violation.h"

namespace {

// A function-local static is built on first use, so an error freed during another file's static
// initialisation still finds a ledger.
std::vector<GError *> &live_errors() {
  static std::vector<GError *> errors;
  return errors;
}

}  // namespace

void error_ledger::handed_out(GError *error) { live_errors().push_back(error); }

const std::vector<GError *> &error_ledger::live() { return live_errors(); }

extern "C" {

void g_error_free(GError *error) {
  using Free = void (*)(GError *);
  // RTLD_NEXT skips this definition; calling the name directly would recurse.
  static const Free real_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "g_error_free"));
  if (real_free == nullptr)
    violation("no g_error_free in the libraries after the scripted platform");
  std::vector<GError *> &errors = live_errors();
  const auto found = std::find(errors.begin(), errors.end(), error);
  // Errors the ledger never recorded are still freed below.
  if (found != errors.end())
    errors.erase(found);
  real_free(error);
}

void g_clear_error(GError **error) {
  if (error != nullptr && *error != nullptr) {
    // Goes through the replacement above, so the ledger is updated here too.
    g_error_free(*error);
    *error = nullptr;
  }
}

}  // extern "C"
