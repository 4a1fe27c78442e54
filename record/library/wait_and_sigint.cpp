// The program's waits and its SIGINT handler: what a wait saw of the
// streams' descriptors, and where a SIGINT came, in a wait (which it ended)
// or between the program's library calls. The handler the program installs
// for SIGINT is called through one of the recorder's, which notes the moment
// and then calls it with what the signal brought; every other signal, and
// SIGINT's default or ignored action, is left alone.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include "next_definition.h"
#include "record_line.h"
#include "recorder_state.h"
#include "recording_file.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Set while this thread waits in poll, and when a SIGINT came meanwhile.
__thread volatile std::sig_atomic_t waiting = 0;
__thread volatile std::sig_atomic_t interrupted_wait = 0;

// What the program asked for SIGINT, while the recorder's handler stands in.
struct sigaction program_action;
bool standing_in = false;

// The statement of a SIGINT that came between library calls: raised in the
// last call the program made.
void describe_sigint(RecordLine &line, const char *where) {
  line.text(where);
  if (!describe_last_call(line)) {
    line.clear();
    line.text("# a SIGINT came before the first library call");
  }
}

void on_sigint(int signal, siginfo_t *info, void *context) {
  const int saved = errno;
  if (waiting != 0) {
    interrupted_wait = 1;
  } else {
    RecordLine line;
    describe_sigint(line, "sigint ");
    record_from_handler(line);
  }
  const struct sigaction action = program_action;
  if ((action.sa_flags & SA_RESETHAND) != 0) {
    program_action.sa_handler = SIG_DFL;
    program_action.sa_flags &= ~SA_SIGINFO;
    standing_in = false;
  }
  errno = saved;
  if ((action.sa_flags & SA_SIGINFO) != 0)
    action.sa_sigaction(signal, info, context);
  else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
    action.sa_handler(signal);
}

// The handler reads the program's action: a SIGINT on this thread waits
// while the action changes, and comes once this guard is left.
class SigintHeld {
public:
  SigintHeld() {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &mask_);
  }
  ~SigintHeld() { pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }
  SigintHeld(const SigintHeld &) = delete;
  SigintHeld &operator=(const SigintHeld &) = delete;

private:
  sigset_t mask_;
};

int real_sigaction(int signal, const struct sigaction *wanted, struct sigaction *previous) {
  RECORDER_NEXT(sigaction);
  return real(signal, wanted, previous);
}

// The one field signal() answers with, whichever of the two a handler is.
sighandler_t as_handler(void (*handler)(int, siginfo_t *, void *)) {
  return reinterpret_cast<sighandler_t>(reinterpret_cast<void (*)()>(handler));
}

bool calls_a_function(const struct sigaction &action) {
  if ((action.sa_flags & SA_SIGINFO) != 0)
    return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Installs the action the program asks for SIGINT, through the recorder's
// handler if it calls a function; `previous` gets what the program had.
int set_sigint_action(const struct sigaction *wanted, struct sigaction *previous) {
  RECORDER_NEXT(sigaction);
  if (wanted == nullptr) {
    const int result = real(SIGINT, nullptr, previous);
    if (result == 0 && previous != nullptr && standing_in)
      *previous = program_action;
    return result;
  }
  const SigintHeld held;
  const struct sigaction had = program_action;
  const bool stood_in = standing_in;
  struct sigaction installed = *wanted;
  const bool stand_in = calls_a_function(*wanted);
  if (stand_in) {
    installed.sa_sigaction = on_sigint;
    installed.sa_flags |= SA_SIGINFO;
  }
  const int result = real(SIGINT, &installed, previous);
  const int failure = errno;
  if (result == 0) {
    if (previous != nullptr && stood_in)
      *previous = had;
    program_action = *wanted;
    standing_in = stand_in;
  }
  errno = failure;
  return result;
}

}  // namespace

RECORDER_EXPORT int sigaction(int signal, const struct sigaction *wanted, struct sigaction *previous) {
  RECORDER_NEXT(sigaction);
  if (signal != SIGINT)
    return real(signal, wanted, previous);
  return set_sigint_action(wanted, previous);
}

// signal() goes to the next definition, which gives it the C library's
// meaning; the recorder's handler then takes the place of a function it
// installed for SIGINT.
RECORDER_EXPORT sighandler_t signal(int number, sighandler_t handler) {
  RECORDER_NEXT(signal);
  if (number != SIGINT)
    return real(number, handler);
  const SigintHeld held;
  const struct sigaction had = program_action;
  const bool stood_in = standing_in;
  sighandler_t previous = real(number, handler);
  const int failure = errno;
  struct sigaction now {};
  if (previous != SIG_ERR && real_sigaction(SIGINT, nullptr, &now) == 0) {
    if (stood_in && previous == as_handler(on_sigint))
      previous = (had.sa_flags & SA_SIGINFO) != 0 ? as_handler(had.sa_sigaction) : had.sa_handler;
    program_action = now;
    standing_in = calls_a_function(now);
    if (standing_in) {
      struct sigaction installed = now;
      installed.sa_sigaction = on_sigint;
      installed.sa_flags |= SA_SIGINFO;
      standing_in = real_sigaction(SIGINT, &installed, nullptr) == 0;
    }
  }
  errno = failure;
  return previous;
}

namespace {

// What a wait of the program saw, noted once it has returned: the streams'
// descriptors it found ready, when it began and ended, and whether a SIGINT
// ended it. `fds` names the descriptors a poll-like wait reported; the
// others are asked again with a poll that does not wait.
struct WaitSeen {
  const char *kind;
  std::uint64_t started_ns;
  int ready;
  int failure;
  bool interrupted;
  const struct pollfd *fds;
  nfds_t count;
};

void note_wait(const WaitSeen &wait) {
  const std::uint64_t ended_ns = recording_time();
  const std::uint64_t calls = calls_begun();
  StateLock state(StateLock::only_if_open);
  if (!state.ready())
    return;
  if (wait.ready > 0 && wait.fds != nullptr) {
    for (nfds_t i = 0; i < wait.count; ++i) {
      if (wait.fds[i].fd >= 0 && wait.fds[i].revents != 0)
        note_readiness(wait.fds[i].fd, wait.fds[i].revents, calls, ended_ns);
    }
  } else if (wait.ready > 0) {
    // Sets and registrations name no stream: the streams' descriptors say
    // themselves what the wait could have seen.
    RECORDER_NEXT(poll);
    struct pollfd asked[64];
    int descriptors[64];
    const std::size_t count = stream_descriptors(descriptors, 64);
    const std::size_t used = count < 64 ? count : 64;
    for (std::size_t i = 0; i < used; ++i)
      asked[i] = pollfd{descriptors[i], POLLIN, 0};
    if (used > 0 && real(asked, used, 0) > 0) {
      for (std::size_t i = 0; i < used; ++i) {
        if (asked[i].revents != 0)
          note_readiness(asked[i].fd, asked[i].revents, calls, ended_ns);
      }
    }
  }
  // At most 5 + 11 + 2 + 20 + 1 + 30 + 1 + 30 bytes.
  RecordLine line;
  Pieces pieces = line.short_pieces();
  pieces.text("wait ").text(wait.kind, std::strlen(wait.kind)).text(" c").number(calls).text(" ").seconds(wait.started_ns);
  pieces.text(" ").seconds(ended_ns);
  line.written_to(pieces);
  record(line);
  if (wait.interrupted) {
    RecordLine sigint;
    describe_sigint(sigint, wait.ready < 0 && wait.failure == EINTR ? "sigint wait after " : "sigint ");
    record(sigint);
  } else if (wait.ready < 0 && wait.failure == EINTR) {
    RecordLine other;
    other.text("# a wait ended with EINTR from a signal other than SIGINT");
    record(other);
  }
}

// Runs the program's wait with the recorder watching: a SIGINT during it is
// the wait's, and what it saw is noted after. The library's own waits are
// part of its answers.
template <typename Wait>
int watched_wait(const char *kind, const struct pollfd *fds, nfds_t count, Wait wait) {
  if (inside_library() || !recording_open())
    return wait();
  interrupted_wait = 0;
  waiting = 1;
  const std::uint64_t started_ns = recording_time();
  const int ready = wait();
  waiting = 0;
  const int failure = errno;
  const bool interrupted = interrupted_wait != 0;
  interrupted_wait = 0;
  note_wait(WaitSeen{kind, started_ns, ready, failure, interrupted, fds, count});
  errno = failure;
  return ready;
}

}  // namespace

RECORDER_EXPORT int poll(struct pollfd *fds, nfds_t count, int timeout) {
  RECORDER_NEXT(poll);
  return watched_wait("poll", fds, count, [&] { return real(fds, count, timeout); });
}

RECORDER_EXPORT int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask) {
  RECORDER_NEXT(ppoll);
  return watched_wait("ppoll", fds, count, [&] { return real(fds, count, timeout, mask); });
}

RECORDER_EXPORT int select(int count, fd_set *read, fd_set *write, fd_set *other, struct timeval *timeout) {
  RECORDER_NEXT(select);
  return watched_wait("select", nullptr, 0, [&] { return real(count, read, write, other, timeout); });
}

RECORDER_EXPORT int pselect(int count, fd_set *read, fd_set *write, fd_set *other, const struct timespec *timeout,
                            const sigset_t *mask) {
  RECORDER_NEXT(pselect);
  return watched_wait("pselect", nullptr, 0, [&] { return real(count, read, write, other, timeout, mask); });
}

RECORDER_EXPORT int epoll_wait(int epoll, struct epoll_event *events, int most, int timeout) {
  RECORDER_NEXT(epoll_wait);
  return watched_wait("epoll_wait", nullptr, 0, [&] { return real(epoll, events, most, timeout); });
}

RECORDER_EXPORT int epoll_pwait(int epoll, struct epoll_event *events, int most, int timeout, const sigset_t *mask) {
  RECORDER_NEXT(epoll_pwait);
  return watched_wait("epoll_pwait", nullptr, 0, [&] { return real(epoll, events, most, timeout, mask); });
}
