// The program's output to its standard output and error: the one place
// that marks it, `wrote FD cN` once the first output to the descriptor after
// call N has returned, so that the replay of a killed run can tell whether
// the program had printed what follows call N. One mark per descriptor and
// call, however many pieces the program writes; nothing of what was written
// is kept. The library's own writes are its answers'. Here too the writes
// themselves, through write and writev; the C library's streams, which
// write from inside the C library, are followed in stream_output.cpp.
#include "program_output.h"

#include <cerrno>
#include <cstdint>

#include <sys/uio.h>
#include <unistd.h>

#include "next_definition.h"
#include "record_line.h"
#include "recorder_state.h"
#include "recording_file.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The calls begun at each descriptor's last mark: written by one atomic
// exchange, so that two threads, or a signal handler that writes, mark a
// call at most once each.
std::uint64_t marked_after[2] = {0, 0};

}  // namespace

void note_program_output(int fd) {
  if (inside_library() || !recording_open())
    return;
  const int saved = errno;
  const std::uint64_t calls = calls_begun();
  if (__atomic_exchange_n(&marked_after[fd - 1], calls, __ATOMIC_RELAXED) != calls) {
    RecordLine line;
    line.text(fd == STDOUT_FILENO ? "wrote 1 c" : "wrote 2 c").number(calls);
    record(line);
  }
  errno = saved;
}

void note_stream_output(FILE *stream) {
  const int saved = errno;
  // fileno sets errno for a stream on no descriptor (fopencookie, say).
  const int fd = fileno_unlocked(stream);
  errno = saved;
  if (is_standard_output(fd))
    note_program_output(fd);
}

RECORDER_EXPORT ssize_t write(int fd, const void *data, size_t size) {
  RECORDER_NEXT(write);
  const ssize_t written = real(fd, data, size);
  if (written > 0 && is_standard_output(fd))
    note_program_output(fd);
  return written;
}

RECORDER_EXPORT ssize_t writev(int fd, const struct iovec *pieces, int count) {
  RECORDER_NEXT(writev);
  const ssize_t written = real(fd, pieces, count);
  if (written > 0 && is_standard_output(fd))
    note_program_output(fd);
  return written;
}
