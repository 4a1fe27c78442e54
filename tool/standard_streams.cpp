// The run loop's own input and output.
#include "standard_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "errno_exception.h"

namespace {

constexpr const char *output_context = "standard output";

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Puts /dev/null at fd, which is closed.
void reopen_on_null(int fd) {
  int opened;
  do
    opened = open("/dev/null", O_RDWR);
  while (opened < 0 && errno == EINTR);
  if (opened < 0)
    throw ErrnoException("/dev/null");
  // The lowest free number may be a lower standard descriptor that is closed too.
  if (opened != fd) {
    const int moved = dup2(opened, fd);
    const int saved = errno;
    close(opened);
    if (moved < 0) {
      errno = saved;
      throw ErrnoException("/dev/null");
    }
  }
}

// Writes all of [data, data + size) to fd, resuming after partial writes and
// interrupted calls. Returns false with errno set when a write fails.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void ensure_standard_descriptors() {
  // Standard error before standard output is checked: its report goes there.
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (!is_open(fd))
      reopen_on_null(fd);
  }
  if (!is_open(STDOUT_FILENO)) {
    errno = EBADF;
    throw ErrnoException(output_context);
  }
}

void write_standard_output(std::string &bytes) {
  const bool written = write_all(STDOUT_FILENO, bytes.data(), bytes.size());
  bytes.clear();
  if (!written)
    throw ErrnoException(output_context);
}

void write_failure_report(const char *text) {
  std::string line = "quorlin: ";
  line += text;
  line += '\n';
  write_all(STDERR_FILENO, line.data(), line.size());
}
