// The interrupter: one thread, made on first use, that blocks every signal and
// sends SIGINT to one thread of the caller while it sleeps.
//
// A single SIGINT raised when the call returns would reach the caller before
// it waits, and the wait would then block. Sent again and again, one of them
// lands in the wait; sent only while the thread sleeps, almost none of them
// reach the caller anywhere else (its handler runs for those that do, and
// calls restarted under SA_RESTART carry on).
#include "wait_interrupt.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vcam {

namespace {

constexpr std::chrono::milliseconds resend_interval{1};

struct Interrupter {
  std::mutex mutex;
  std::condition_variable wake;
  bool made = false;
  bool quit = false;
  bool active = false;
  pid_t target = 0;  // thread id of the caller's thread
  pthread_t thread{};
};

// Never destroyed: at exit its thread is ended first. Made by the first call
// that interrupts a wait (calls are made one at a time under the library's
// lock), and never at exit, where memory may be gone.
std::atomic<Interrupter *> made_interrupter{nullptr};

// Null when memory ran out: the SIGINT then comes between the calls.
Interrupter *interrupter() {
  Interrupter *it = made_interrupter.load();
  if (it == nullptr) {
    it = new (std::nothrow) Interrupter();
    made_interrupter = it;
  }
  return it;
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the thread is running rather than sleeping, as /proc says; a thread
// whose state cannot be read counts as sleeping, so it still gets the signal.
bool is_running(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0)
    return false;
  text[got] = '\0';
  // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
  const char *name_end = std::strrchr(text, ')');
  return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
}

void *run_interrupter(void *) {
  Interrupter &it = *made_interrupter.load();
  std::unique_lock<std::mutex> lock(it.mutex);
  while (!it.quit) {
    if (!it.active) {
      it.wake.wait(lock);
      continue;
    }
    // Sent under the lock, so none is sent once end_interrupting has returned.
    if (!is_running(it.target))
      syscall(SYS_tgkill, getpid(), it.target, SIGINT);
    it.wake.wait_for(lock, resend_interval);
  }
  return nullptr;
}

}  // namespace

bool begin_interrupting_this_thread() {
  Interrupter *made = interrupter();
  if (made == nullptr)
    return false;
  Interrupter &it = *made;
  std::lock_guard<std::mutex> guard(it.mutex);
  if (it.quit)
    return false;
  if (!it.made) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int failed = pthread_create(&it.thread, nullptr, run_interrupter, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed != 0)
      return false;
    it.made = true;
  }
  it.target = this_thread_id();
  it.active = true;
  it.wake.notify_all();
  return true;
}

void end_interrupting() {
  if (made_interrupter.load() == nullptr)
    return;
  Interrupter &it = *made_interrupter.load();
  std::lock_guard<std::mutex> guard(it.mutex);
  if (!it.active)
    return;
  it.active = false;
  it.wake.notify_all();
}

void stop_interrupter() {
  if (made_interrupter.load() == nullptr)
    return;
  Interrupter &it = *made_interrupter.load();
  {
    std::lock_guard<std::mutex> guard(it.mutex);
    it.quit = true;
    it.active = false;
    it.wake.notify_all();
    if (!it.made)
      return;
  }
  pthread_join(it.thread, nullptr);
}

}  // namespace vcam
