// Replaces poll() in the test binary, so a test can script the cycle's wait:
// time-outs and failures without waiting for them, and a count of waits.
#pragma once

#include <vector>

enum class PollOutcome { real, timeout, fail_eagain, fail_eintr };

// The next waits of the test's thread end with these outcomes, in order;
// after them, waits are real again. Also zeroes the count.
void script_polls(std::vector<PollOutcome> outcomes);

// Waits made by the test's thread since the last script_polls.
int poll_calls();
