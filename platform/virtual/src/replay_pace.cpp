#include "replay_pace.h"

#include <cstring>

namespace vcam {

bool read_replay_pace(const char *text, double &rate, std::string &error) {
  rate = 0;
  if (text == nullptr || *text == '\0' || std::strcmp(text, "calls") == 0)
    return true;
  if (std::strcmp(text, "recorded") == 0) {
    rate = 1;
    return true;
  }
  // Plain decimals, read here: strtod follows the program's locale (a
  // decimal comma), and takes hexadecimal, "inf", "nan", blanks and signs.
  double value = 0;
  double scale = 1;
  bool point = false;
  bool digits = false;
  bool plain = true;
  for (const char *at = text; *at != '\0' && plain; ++at) {
    if (*at >= '0' && *at <= '9') {
      digits = true;
      if (point)
        scale /= 10;
      value = value * 10 + (*at - '0');
    } else if (*at == '.' && !point && digits && at[1] != '\0') {
      point = true;
    } else {
      plain = false;
    }
  }
  value *= scale;
  if (!plain || !digits || !(value > 0) || value > 1e6) {
    error = std::string("ZYL_VCAM_PACE: bad pace '") + text +
            "' (calls, recorded, or a rate above 0 and up to 1000000, such as 2 or 0.5)";
    return false;
  }
  rate = value;
  return true;
}

}  // namespace vcam
