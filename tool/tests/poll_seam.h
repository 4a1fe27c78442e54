// Replaces poll() in the test binary, so a test can script the cycle's wait:
// time-outs, failures and what each entry reports, without waiting for them,
// and a count of waits.
#pragma once

#include <utility>
#include <vector>

enum class PollOutcome { real, timeout, fail_eagain, fail_eintr, report };

// One scripted wait: its outcome and, for PollOutcome::report, the revents of
// each entry in order (entries beyond the list report nothing).
struct ScriptedPoll {
  // Implicit, so that a script lists bare outcomes.
  ScriptedPoll(PollOutcome scripted) : outcome(scripted) {}
  explicit ScriptedPoll(std::vector<short> reported) : outcome(PollOutcome::report), revents(std::move(reported)) {}

  PollOutcome outcome;
  std::vector<short> revents;
};

// The next waits of the test's thread end with these outcomes, in order;
// after them, waits are real again. Also zeroes the count.
void script_polls(std::vector<ScriptedPoll> outcomes);

// Waits made by the test's thread since the last script_polls.
int poll_calls();
