// The exception for a failed system call.
#pragma once

#include <string>
#include <system_error>

// Carries the errno of the failed call; what() reads "<context>: <description>".
class ErrnoException : public std::system_error {
public:
  explicit ErrnoException(const std::string &context);
};
