// Preloaded behind the recorder to fill the disk under the recording: writes
// to the file that QUORLIN_RECORD names take QUORLIN_TEST_DISK_ROOM bytes in
// all, the last of them in a short write as a full disk does, and then fail
// with ENOSPC. Writes to anything else pass untouched.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_the_recording(int fd) {
  const char *recording = std::getenv("QUORLIN_RECORD");
  struct stat named {};
  struct stat written {};
  return recording != nullptr && stat(recording, &named) == 0 && fstat(fd, &written) == 0 &&
         named.st_dev == written.st_dev && named.st_ino == written.st_ino;
}

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
  static long room = -1;
  if (room < 0) {
    const char *text = std::getenv("QUORLIN_TEST_DISK_ROOM");
    room = text != nullptr ? std::atol(text) : 1L << 40;
  }
  if (!is_the_recording(fd))
    return real(fd, data, size);
  if (room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t taken = size < static_cast<size_t>(room) ? size : static_cast<size_t>(room);
  const ssize_t written = real(fd, data, taken);
  if (written > 0)
    room -= written;
  return written;
}
