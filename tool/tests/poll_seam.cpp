// Replaces poll() in the test binary, so a test can script the cycle's wait:
// time-outs, failures and what each entry reports, without waiting for them,
// and a count of waits.
#include "poll_seam.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace {

std::mutex seam_lock;
std::deque<ScriptedPoll> scripted;
std::thread::id test_thread;
int calls = 0;

}  // namespace

void script_polls(std::vector<ScriptedPoll> outcomes) {
  std::lock_guard<std::mutex> hold(seam_lock);
  scripted.assign(outcomes.begin(), outcomes.end());
  test_thread = std::this_thread::get_id();
  calls = 0;
}

int poll_calls() {
  std::lock_guard<std::mutex> hold(seam_lock);
  return calls;
}

// Every caller in the process lands here, the library's threads included;
// only the test's own thread is scripted and counted.
extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  {
    std::lock_guard<std::mutex> hold(seam_lock);
    if (std::this_thread::get_id() == test_thread) {
      ++calls;
      const ScriptedPoll next = scripted.empty() ? ScriptedPoll(PollOutcome::real) : scripted.front();
      if (!scripted.empty())
        scripted.pop_front();
      if (next.outcome != PollOutcome::real) {
        int reported = 0;
        for (nfds_t i = 0; i < count; ++i) {
          fds[i].revents = i < next.revents.size() ? next.revents[i] : 0;
          reported += fds[i].revents != 0 ? 1 : 0;
        }
        switch (next.outcome) {
        case PollOutcome::timeout:
          return 0;
        case PollOutcome::fail_eagain:
          errno = EAGAIN;
          return -1;
        case PollOutcome::fail_eintr:
          errno = EINTR;
          return -1;
        case PollOutcome::report:
          return reported;
        case PollOutcome::real:
          break;
        }
      }
    }
  }
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, nullptr);
}
