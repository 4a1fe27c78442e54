// Text that came from a camera or a hand-edited file, made safe to show on a
// terminal: a recording must not be able to drive the terminal it is read on.
#pragma once

#include <string>
#include <string_view>

// The text with every control character written as an escape (\n, \t, \r,
// \\, \xHH), so is every byte that is not part of well-formed UTF-8 and
// every C1 control (U+0080..U+009F, which some terminals obey as escapes).
// Printable text, UTF-8 letters included, stays as it is.
std::string escaped(std::string_view text);
