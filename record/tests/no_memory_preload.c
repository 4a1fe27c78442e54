/* Preloaded into quorlin-record to run its memory out: from the
 * QUORLIN_TEST_NO_MEMORY_FROM-th allocation on (counted from this library's
 * start), malloc, calloc and realloc fail as with no memory left, and the
 * first refusal leaves a word in the file QUORLIN_TEST_NO_MEMORY_SAID. Both
 * variables are taken out of the environment at the start, so that the
 * command quorlin-record runs has all its memory. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);

/* What dlsym asks for while the real functions are looked up. */
static _Alignas(16) char early[8192];
static size_t early_used;
static int looking_up;

static unsigned long from;
static unsigned long allocations;
static char said_path[4096];
static int said;

static void look_up(void) {
  if (real_free != NULL)
    return;
  looking_up = 1;
  real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
  real_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
  real_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
  looking_up = 0;
}

static void *early_allocation(size_t size) {
  const size_t rounded = (size + 15) & ~(size_t)15;
  if (rounded > sizeof early - early_used)
    return NULL;
  void *block = early + early_used;
  early_used += rounded;
  return block;
}

static int is_early(const void *block) {
  return (const char *)block >= early && (const char *)block < early + sizeof early;
}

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
  look_up();
  const char *at = getenv("QUORLIN_TEST_NO_MEMORY_FROM");
  const char *path = getenv("QUORLIN_TEST_NO_MEMORY_SAID");
  if (path != NULL && strlen(path) < sizeof said_path)
    strcpy(said_path, path);
  const unsigned long parsed = at != NULL ? strtoul(at, NULL, 10) : 0;
  unsetenv("QUORLIN_TEST_NO_MEMORY_FROM");
  unsetenv("QUORLIN_TEST_NO_MEMORY_SAID");
  from = parsed;
}

void *malloc(size_t size) {
  if (looking_up)
    return early_allocation(size);
  look_up();
  return refused() ? NULL : real_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (looking_up)
    return size != 0 && count > SIZE_MAX / size ? NULL : early_allocation(count * size);
  look_up();
  return refused() ? NULL : real_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  look_up();
  if (is_early(block)) {
    /* Rare: an early block grows into a real one, of which the old size is
     * not known; what was early is at most the rest of the early room. */
    void *grown = malloc(size);
    if (grown != NULL) {
      const size_t room = (size_t)(early + sizeof early - (char *)block);
      memcpy(grown, block, size < room ? size : room);
    }
    return grown;
  }
  return refused() ? NULL : real_realloc(block, size);
}

void free(void *block) {
  if (block == NULL || is_early(block))
    return;
  look_up();
  real_free(block);
}
