/* Preloaded into quorlin-record: stops it while it starts its command, as it
 * calls fork (before the command's process exists) or, in that process,
 * execve (before the command runs), as QUORLIN_TEST_STOP_AT says. Stopped,
 * it writes a byte into the FIFO QUORLIN_TEST_STOP_FIFO.stopped, which the
 * test holds open, and goes on once the test writes into
 * QUORLIN_TEST_STOP_FIFO.go. It stops once; signals keep their course. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int stopped_once;

static void stop_at(const char *call) {
  const char *at = getenv("QUORLIN_TEST_STOP_AT");
  const char *fifo = getenv("QUORLIN_TEST_STOP_FIFO");
  if (stopped_once || at == NULL || fifo == NULL || strcmp(at, call) != 0)
    return;
  stopped_once = 1;
  char path[4096];
  /* Open before the test can be told: its byte then finds a reader. */
  snprintf(path, sizeof path, "%s.go", fifo);
  const int go = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  snprintf(path, sizeof path, "%s.stopped", fifo);
  const int stopped = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0 || stopped < 0)
    abort();
  if (write(stopped, "s", 1) != 1)
    abort();
  close(stopped);
  struct pollfd byte = {go, POLLIN, 0};
  while (poll(&byte, 1, -1) < 0 && errno == EINTR) {
  }
  close(go);
}

pid_t fork(void) {
  static pid_t (*real)(void);
  if (real == NULL)
    real = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  stop_at("fork");
  return real();
}

int execve(const char *path, char *const argv[], char *const envp[]) {
  static int (*real)(const char *, char *const[], char *const[]);
  if (real == NULL)
    real = (int (*)(const char *, char *const[], char *const[]))dlsym(RTLD_NEXT, "execve");
  stop_at("execve");
  return real(path, argv, envp);
}
