// Preloaded behind the recorder to fill the disk under the recording: the
// file that QUORLIN_RECORD names gets room for QUORLIN_TEST_DISK_ROOM bytes
// in all, and more room fails with ENOSPC. Other files pass untouched.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_the_recording(int fd) {
  const char *recording = std::getenv("QUORLIN_RECORD");
  struct stat named {};
  struct stat written {};
  return recording != nullptr && stat(recording, &named) == 0 && fstat(fd, &written) == 0 &&
         named.st_dev == written.st_dev && named.st_ino == written.st_ino;
}

long room() {
  static long bytes = -1;
  if (bytes < 0) {
    const char *text = std::getenv("QUORLIN_TEST_DISK_ROOM");
    bytes = text != nullptr ? std::atol(text) : 1L << 40;
  }
  return bytes;
}

}  // namespace

// The recorder gives its file room with fallocate (or ftruncate where that
// is not supported): past the room the disk has, both fail as a full disk
// does.
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static auto real = reinterpret_cast<int (*)(int, int, off_t, off_t)>(dlsym(RTLD_NEXT, "fallocate"));
  if (is_the_recording(fd) && offset + length > room()) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, mode, offset, length);
}

extern "C" int ftruncate(int fd, off_t length) {
  static auto real = reinterpret_cast<int (*)(int, off_t)>(dlsym(RTLD_NEXT, "ftruncate"));
  if (is_the_recording(fd) && length > room()) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, length);
}
