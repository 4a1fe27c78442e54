// Turns a failed library call into the exception that main reports.
#include "library_error.h"

#include <string>

std::runtime_error library_failure(const GError *error, const char *operation) {
  if (error != nullptr && error->message != nullptr)
    return std::runtime_error(error->message);
  return std::runtime_error(std::string(operation) + " failed without an error message");
}
