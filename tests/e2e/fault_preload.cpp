// Preloaded into quorlin by the end-to-end tests, for what no scenario can
// reach: the C library's side of the signal handler and of standard error.
//   QUORLIN_PRELOAD_SIGNAL_FAILS=1   signal() fails with EINVAL
//   QUORLIN_PRELOAD_ERROR_WRITES=F   each write(2) or writev(2) to descriptor 2
//                                    adds a line to file F: the number of bytes
//                                    asked for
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

// Adds the size of a write to descriptor 2 to the log, if one is asked for.
void log_error_write(int fd, size_t size) {
  const char *log = fd == STDERR_FILENO ? std::getenv("QUORLIN_PRELOAD_ERROR_WRITES") : nullptr;
  if (log == nullptr || *log == '\0')
    return;
  static auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
  const int saved = errno;
  const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%zu\n", size);
    real(out, line, static_cast<size_t>(length));
    close(out);
  }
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
  static auto real = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
  log_error_write(fd, size);
  return real(fd, data, size);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const iovec *pieces, int count) {
  static auto real = next_definition<ssize_t (*)(int, const iovec *, int)>("writev");
  size_t size = 0;
  for (int i = 0; i < count; ++i)
    size += pieces[i].iov_len;
  log_error_write(fd, size);
  return real(fd, pieces, count);
}

}  // extern "C"
