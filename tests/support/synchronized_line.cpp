// Reads a line of quorlin's output: one timestamp three times, each followed
// by a space, the newline already taken off.
#include "synchronized_line.h"

#include <cerrno>
#include <cstdlib>

bool parse_synchronized_line(const std::string &line, unsigned long long &timestamp) {
  const std::size_t end = line.find(' ');
  if (end == 0 || end == std::string::npos || line.find_first_not_of("0123456789") != end)
    return false;
  const std::string stamp = line.substr(0, end);
  if (line != stamp + ' ' + stamp + ' ' + stamp + ' ')
    return false;
  errno = 0;
  const unsigned long long value = std::strtoull(stamp.c_str(), nullptr, 10);
  if (errno == ERANGE)
    return false;
  timestamp = value;
  return true;
}
