// Reads a line of quorlin's output: one timestamp three times, each followed
// by a space, the newline already taken off.
#pragma once

#include <string>

// Whether line has that shape, with a decimal timestamp that fits in 64 bits;
// if so, timestamp is set to it.
bool parse_synchronized_line(const std::string &line, unsigned long long &timestamp);
