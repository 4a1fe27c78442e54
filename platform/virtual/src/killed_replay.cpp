// The end of a killed recording's replay.
#include "killed_replay.h"

#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "readiness.h"

namespace vcam {

bool replayed_recorded_event(State &s) {
  if (!s.ends_killed || s.recorded_left == 0)
    return false;
  --s.recorded_left;
  return true;
}

void rules_not_replayed(State &s, guint64 events) { s.recorded_left += events; }

bool killed_replay_ends_here(State &s) {
  if (!s.ends_killed || s.killed_at_next_call || s.recorded_left > 0 || s.all_calls < s.scenario.last_call_named)
    return false;
  // The calls the last write followed are all the statements name: it came
  // after this call, and the program is let go on to it.
  if (!s.scenario.wrote || s.scenario.wrote_after < s.all_calls)
    return true;
  s.killed_at_next_call = true;
  for (auto &entry : s.live_streams) {
    StreamCore &core = *entry.second;
    core.failure.ready = true;
    sync_token(core);
  }
  return false;
}

void end_as_killed(int signal) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);  // refused for SIGKILL, which needs none
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  // A signal whose default action does not end a process never ended the
  // recorded one: the replay still ends here.
  std::raise(SIGKILL);
  _exit(128 + signal);
}

}  // namespace vcam
