// Preloaded into quorlin by the end-to-end tests, for what no scenario can
// reach: the C library's side of the signal handler and of standard error.
//   QUORLIN_PRELOAD_SIGNAL_FAILS=1    signal() fails with EINVAL
//   QUORLIN_PRELOAD_ERROR_WRITES=F    each write(2) or writev(2) to descriptor 2
//                                     adds a line to file F: the number of bytes
//                                     asked for
//   QUORLIN_PRELOAD_ERROR_TARGETS=F   each such write adds a line to file F:
//                                     what descriptor 2 is at that moment, as
//                                     /proc/self/fd/2 names it ("/dev/null",
//                                     "anon_inode:[eventfd]", "pipe:[N]")
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

ssize_t real_write(int fd, const void *data, size_t size) {
  static auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
  return real(fd, data, size);
}

// Appends text to the file that the environment variable names, if it names one.
void log_line(const char *variable, const char *text, size_t length) {
  const char *log = std::getenv(variable);
  if (log == nullptr || *log == '\0')
    return;
  const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0)
    return;
  real_write(out, text, length);
  close(out);
}

// Records a write of size bytes that is about to go to descriptor 2.
void record_error_write(size_t size) {
  const int saved = errno;
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%zu\n", size);
  log_line("QUORLIN_PRELOAD_ERROR_WRITES", line, static_cast<size_t>(length));
  char target[4096];
  ssize_t named = readlink("/proc/self/fd/2", target, sizeof target - 1);
  if (named < 0)
    named = std::snprintf(target, sizeof target - 1, "(closed: %s)", std::strerror(errno));
  target[named] = '\n';
  log_line("QUORLIN_PRELOAD_ERROR_TARGETS", target, static_cast<size_t>(named) + 1);
  errno = saved;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sighandler_t signal(int number, sighandler_t handler) {
  const char *fails = std::getenv("QUORLIN_PRELOAD_SIGNAL_FAILS");
  if (fails != nullptr && std::strcmp(fails, "1") == 0) {
    errno = EINVAL;
    return SIG_ERR;
  }
  static auto real = next_definition<sighandler_t (*)(int, sighandler_t)>("signal");
  return real(number, handler);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
  if (fd == STDERR_FILENO)
    record_error_write(size);
  return real_write(fd, data, size);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec *pieces, int count) {
  static auto real = next_definition<ssize_t (*)(int, const struct iovec *, int)>("writev");
  if (fd == STDERR_FILENO) {
    size_t size = 0;
    for (int i = 0; i < count; ++i)
      size += pieces[i].iov_len;
    record_error_write(size);
  }
  return real(fd, pieces, count);
}

}  // extern "C"
