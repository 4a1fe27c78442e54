// The pace of a replay, from ZYL_VCAM_PACE: by default a recording's frames
// follow the program's calls alone; at the recorded pace each also waits
// until the replay has run as long as the recorded program had when it saw
// the frame ready, and at a rate R, that long divided by R.
#pragma once

#include <string>

namespace vcam {

// 0 for the calls alone ("calls", or unset or empty), 1 for "recorded",
// else the rate given (a number above 0, up to 1000000: "2" twice as fast,
// "0.5" half as fast). False, with `error` naming the variable and the
// value, for anything else.
bool read_replay_pace(const char *text, double &rate, std::string &error);

}  // namespace vcam
