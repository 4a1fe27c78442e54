// The exception for a failed system call.
#include "errno_exception.h"

#include <cerrno>

// errno is read in the base initialiser, before anything else can overwrite it.
ErrnoException::ErrnoException(const std::string &context)
    : std::system_error(errno, std::generic_category(), context) {}
