// The run loop's own input and output.
#include "standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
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

// A descriptor handed down non-blocking (by an event-loop parent, say)
// answers EAGAIN while its reader is behind: the bytes are only late, so wait
// until it takes more. A SIGINT here only delays the line, which the stop lets
// complete. Returns false with errno set when the wait itself fails.
bool wait_until_writable(int fd) {
  pollfd wait{fd, POLLOUT, 0};
  while (poll(&wait, 1, -1) < 0) {
    if (errno != EINTR && errno != EAGAIN)
      return false;
  }
  return true;
}

// Writes all of [data, data + size) to fd, resuming after partial writes,
// interrupted calls and a full non-blocking descriptor. Returns false with
// errno set when a write fails.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR || (errno == EAGAIN && wait_until_writable(fd)))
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

void write_failure_report(const char *text) noexcept {
  // Nothing here allocates, so the report comes out after memory ran out too.
  char prefix[] = "quorlin: ";
  char newline[] = "\n";
  iovec pieces[] = {
      {prefix, sizeof prefix - 1},
      {const_cast<char *>(text), std::strlen(text)},
      {newline, 1},
  };
  // The pieces go in one writev, so that the line cannot interleave with
  // other writers of a shared standard error; what a short write leaves
  // follows it.
  ssize_t written;
  do
    written = writev(STDERR_FILENO, pieces, 3);
  while (written < 0 && errno == EINTR);
  if (written < 0 && errno != EAGAIN)
    return;
  std::size_t done = written < 0 ? 0 : static_cast<std::size_t>(written);
  for (const iovec &piece : pieces) {
    const std::size_t skipped = std::min(done, piece.iov_len);
    done -= skipped;
    if (!write_all(STDERR_FILENO, static_cast<const char *>(piece.iov_base) + skipped, piece.iov_len - skipped))
      return;
  }
}
