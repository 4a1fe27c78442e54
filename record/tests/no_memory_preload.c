/* Preloaded into quorlin-record to run its memory out: from the
 * QUORLIN_TEST_NO_MEMORY_FROM-th allocation on (counted from this library's
 * start), malloc, calloc and realloc fail as with no memory left, and the
 * first refusal leaves a word in the file QUORLIN_TEST_NO_MEMORY_SAID. Both
 * variables are taken out of the environment at the start, so that the
 * command quorlin-record runs, which inherits the preload, has all its
 * memory. The C library's allocator is called by its own names: looking it
 * up with dlsym could itself allocate, and where dlsym lives in a library of
 * its own, could run before that library is ready. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

static unsigned long from;
static unsigned long allocations;
static char said_path[4096];
static int said;

static int refused(void) {
  if (from == 0 || ++allocations < from)
    return 0;
  if (!said && said_path[0] != '\0') {
    said = 1;
    const int fd = open(said_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t ignored = write(fd, "refused\n", 8);
      (void)ignored;
      close(fd);
    }
  }
  errno = ENOMEM;
  return 1;
}

__attribute__((constructor)) static void start(void) {
  const char *at = getenv("QUORLIN_TEST_NO_MEMORY_FROM");
  const char *path = getenv("QUORLIN_TEST_NO_MEMORY_SAID");
  if (path != NULL && strlen(path) < sizeof said_path)
    strcpy(said_path, path);
  const unsigned long parsed = at != NULL ? strtoul(at, NULL, 10) : 0;
  unsetenv("QUORLIN_TEST_NO_MEMORY_FROM");
  unsetenv("QUORLIN_TEST_NO_MEMORY_SAID");
  from = parsed;
}

void *malloc(size_t size) { return refused() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return refused() ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return refused() ? NULL : __libc_realloc(block, size); }
