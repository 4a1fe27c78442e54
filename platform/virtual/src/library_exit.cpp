// The library's lifetime in the process: made when the library is loaded;
// at exit, its threads stopped and the accounting report written.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "killed_replay.h"
#include "report_sink.h"
#include "schedule.h"
#include "state.h"
#include "wait_interrupt.h"

namespace vcam {

namespace {

// Standard error, in pieces and without stdio, which may allocate.
void say(std::initializer_list<const char *> parts) {
  for (const char *part : parts) {
    for (std::size_t left = std::strlen(part); left > 0;) {
      const ssize_t written = write(STDERR_FILENO, part, left);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return;
      part += written;
      left -= static_cast<std::size_t>(written);
    }
  }
}

// Memory may be gone as the process ends: the report goes from the state to
// the file through a buffer on the stack, and a report that cannot be
// written is said, with the reason.
void write_report(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    say({"virtual camera: cannot write report ", path, ": ", std::strerror(errno), "\n"});
    return;
  }
  FileSink file(fd);
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.report(file);
  }
  int error = file.finish();
  if (close(fd) != 0 && error == 0 && errno != EINTR)
    error = errno;
  if (error != 0)
    say({"virtual camera: cannot write report ", path, ": ", std::strerror(error), "\n"});
}

// Runs from exit, where an exception would end the process: a report that
// cannot be made is said on standard error instead.
void on_exit_of_process() {
  {
    // A killed recording's program that wrote after its last call and now
    // exits ends by the signal instead, as the recorded one did.
    State &s = state();
    std::unique_lock<std::mutex> guard(s.mutex);
    if (s.killed_at_next_call)
      end_as_killed(s.scenario.killed_by);
  }
  try {
    stop_sensor(state());
    stop_interrupter();
    const char *path = std::getenv("ZYL_VCAM_REPORT");
    if (path != nullptr && *path != '\0')
      write_report(path);
  } catch (const std::exception &failure) {
    say({"virtual camera: cannot write the report: ", failure.what(), "\n"});
  }
}

__attribute__((constructor)) void on_load() {
  state();
  std::atexit(on_exit_of_process);
}

}  // namespace

}  // namespace vcam
