/* Preloaded behind the recorder to run its memory out: the mappings that the
 * recorder library itself asks for fail with ENOMEM, the anonymous ones
 * (its tables and long statements) when QUORLIN_TEST_RECORDER_MAPS is
 * "anonymous", those of its recording file when it is "file". The
 * program's own mappings, and the libraries', pass untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static int asked_by_the_recorder(const void *caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "quorlin-record") != NULL;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void *(*real)(void *, size_t, int, int, int, off_t);
  if (real == NULL)
    real = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  const char *maps = getenv("QUORLIN_TEST_RECORDER_MAPS");
  if (maps != NULL && asked_by_the_recorder(__builtin_return_address(0))) {
    const int anonymous = (flags & MAP_ANONYMOUS) != 0;
    if ((anonymous && strcmp(maps, "anonymous") == 0) || (!anonymous && strcmp(maps, "file") == 0)) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
  }
  return real(address, length, protection, flags, fd, offset);
}
