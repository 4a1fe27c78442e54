/* A small client of the video stream library, not quorlin: the ways other
 * programs use it, for the recorder's round trips. The first argument says
 * how it waits or what it does; it prints a line per frame ("TAG TIMESTAMP")
 * and a line per failure ("TAG failed: DOMAIN CODE [MESSAGE]"), and exits 0
 * once its streams hang up.
 *
 *   WAY           one stream, waiting with poll, ppoll, select, pselect,
 *                 epoll_wait or epoll_pwait
 *   threads       two threads, a stream each, waiting with poll
 *   fork          forks before its first call; parent and child a stream each
 *   exec          one stream to its end, then runs itself again (poll, by execl)
 *   exec-fails    one stream, an exec that fails (execvp), then a second stream
 *   reset         one stream, then resets the virtual camera to its
 *                 scenario again and runs a second stream
 *   hold N        fetches N frames before it gives any back
 *   exit-in-handler   its SIGINT handler calls exit(3)
 *   limit-fsize N WAY  the file size limit N bytes first
 *   limit-files N      a descriptor limit of N (soft and hard): prints how
 *                 many descriptors it could open after its stream's
 *   as TAG WAY    one stream as WAY does, its lines tagged TAG (to replay
 *                 one process's part of a recording)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-object.h>

#include "zylstream.h"
#include "zylstream_virtual.h"

static void say_failure(const char *tag, const GError *error) {
  if (error == NULL) {
    printf("%s failed: no error\n", tag);
  } else {
    printf("%s failed: [%s] %d [%s]\n", tag, g_quark_to_string(error->domain), error->code,
           error->message != NULL ? error->message : "(null)");
  }
  fflush(stdout);
}

static ZylStream *open_stream(const char *tag, guint32 format, guint32 width, guint32 height) {
  GError *error = NULL;
  ZylMap *settings = zyl_map_new();
  zyl_map_set_uint32(settings, "format", format);
  zyl_map_set_uint32(settings, "width", width);
  zyl_map_set_uint32(settings, "height", height);
  zyl_map_set_boolean(settings, "socket.blocking", FALSE);
  ZylStream *stream = zyl_stream_new(settings, NULL, &error);
  if (stream == NULL) {
    say_failure(tag, error);
    return NULL;
  }
  if (!zyl_stream_start(stream, &error)) {
    say_failure(tag, error);
    g_object_unref(stream);
    return NULL;
  }
  return stream;
}

/* Waits until fd is readable or ends; 1 when a frame may be fetched. */
static int wait_for(const char *way, int fd) {
  struct pollfd one = {fd, POLLIN, 0};
  sigset_t none;
  sigemptyset(&none);
  int ready = -1;
  if (strcmp(way, "poll") == 0) {
    ready = poll(&one, 1, -1);
  } else if (strcmp(way, "ppoll") == 0) {
    ready = ppoll(&one, 1, NULL, &none);
  } else if (strcmp(way, "select") == 0 || strcmp(way, "pselect") == 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    ready = way[0] == 's' ? select(fd + 1, &readable, NULL, NULL, NULL)
                          : pselect(fd + 1, &readable, NULL, NULL, NULL, &none);
  } else {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event wanted;
    struct epoll_event got;
    memset(&wanted, 0, sizeof wanted);
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &wanted);
    ready = strcmp(way, "epoll_wait") == 0 ? epoll_wait(epoll, &got, 1, -1) : epoll_pwait(epoll, &got, 1, -1, &none);
    close(epoll);
  }
  if (ready <= 0)
    return 0;
  /* The ways that give no revents: a hung-up descriptor is readable to them. */
  if (strcmp(way, "poll") != 0 && strcmp(way, "ppoll") != 0 && poll(&one, 1, 0) <= 0)
    return 0;
  return (one.revents & POLLIN) != 0;
}

/* Fetches and prints frames until the stream ends. */
static void run_stream(const char *tag, const char *way, ZylStream *stream) {
  const int fd = zyl_stream_get_fd(stream, NULL);
  while (wait_for(way, fd)) {
    GError *error = NULL;
    ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
    if (buffer == NULL) {
      if (error != NULL && error->code == ZYL_ERROR_NO_BUFFER) {
        g_error_free(error);
        continue;
      }
      say_failure(tag, error);
      return;
    }
    printf("%s %llu\n", tag, (unsigned long long)zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer)));
    fflush(stdout);
    zyl_stream_buffer_unref(stream, &buffer, NULL);
  }
}

static int one_stream(const char *tag, const char *way) {
  ZylStream *stream = open_stream(tag, 3, 640, 360);
  if (stream == NULL)
    return 1;
  run_stream(tag, way, stream);
  g_object_unref(stream);
  return 0;
}

static void *second_thread(void *unused) {
  (void)unused;
  one_stream("B", "poll");
  return NULL;
}

static int hold(int count) {
  ZylStream *stream = open_stream("H", 3, 640, 360);
  if (stream == NULL)
    return 1;
  const int fd = zyl_stream_get_fd(stream, NULL);
  ZylBuffer **held = calloc((size_t)count, sizeof *held);
  int got = 0;
  while (got < count && wait_for("poll", fd)) {
    GError *error = NULL;
    held[got] = zyl_stream_get_buffer(stream, &error);
    if (held[got] == NULL) {
      say_failure("H", error);
      break;
    }
    printf("H %llu\n", (unsigned long long)zyl_frame_get_timestamp(zyl_buffer_get_frame(held[got])));
    ++got;
  }
  for (int i = 0; i < got; ++i)
    zyl_stream_buffer_unref(stream, &held[i], NULL);
  free(held);
  g_object_unref(stream);
  return 0;
}

static void exit_now(int signal) {
  (void)signal;
  printf("SIGINT: exit 3\n");
  fflush(stdout);
  exit(3);
}

/* How many descriptors it can still open; they are closed again, so that
 * the library has its own. */
static int open_files(void) {
  int opened[4096];
  int count = 0;
  while (count < 4096 && (opened[count] = dup(0)) >= 0)
    ++count;
  for (int i = 0; i < count; ++i)
    close(opened[i]);
  return count;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const char *what = argv[1];
  if (strcmp(what, "threads") == 0) {
    pthread_t other;
    pthread_create(&other, NULL, second_thread, NULL);
    one_stream("A", "poll");
    pthread_join(other, NULL);
    return 0;
  }
  if (strcmp(what, "fork") == 0) {
    /* The child's first call follows its parent's: its part is the second. */
    int order[2];
    if (pipe(order) != 0)
      return 1;
    const pid_t child = fork();
    if (child == 0) {
      char go;
      close(order[1]);
      if (read(order[0], &go, 1) != 1)
        return 1;
      return one_stream("C", "poll");
    }
    close(order[0]);
    ZylStream *stream = open_stream("P", 3, 640, 360);
    if (write(order[1], "g", 1) != 1 || stream == NULL)
      return 1;
    run_stream("P", "poll", stream);
    g_object_unref(stream);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (strcmp(what, "exec") == 0) {
    one_stream("1", "poll");
    execl("/proc/self/exe", argv[0], "poll", (char *)NULL);
    return 1;
  }
  if (strcmp(what, "exec-fails") == 0) {
    one_stream("1", "poll");
    char *again[] = {argv[0], (char *)"poll", NULL};
    execvp("/nonexistent/quorlin_outside_client", again);
    printf("exec failed\n");
    fflush(stdout);
    return one_stream("2", "poll");
  }
  if (strcmp(what, "reset") == 0) {
    one_stream("1", "poll");
    GError *error = NULL;
    if (!zyl_virtual_reset_from_file(getenv("ZYL_VCAM_SCENARIO"), &error)) {
      say_failure("R", error);
      g_clear_error(&error);
      return 1;
    }
    return one_stream("2", "poll");
  }
  if (strcmp(what, "hold") == 0 && argc > 2)
    return hold(atoi(argv[2]));
  if (strcmp(what, "exit-in-handler") == 0) {
    signal(SIGINT, exit_now);
    return one_stream("S", "poll");
  }
  if (strcmp(what, "limit-fsize") == 0 && argc > 3) {
    struct rlimit limit = {(rlim_t)atol(argv[2]), (rlim_t)atol(argv[2])};
    setrlimit(RLIMIT_FSIZE, &limit);
    return one_stream("F", argv[3]);
  }
  if (strcmp(what, "limit-files") == 0 && argc > 2) {
    struct rlimit limit = {(rlim_t)atol(argv[2]), (rlim_t)atol(argv[2])};
    setrlimit(RLIMIT_NOFILE, &limit);
    ZylStream *stream = open_stream("N", 3, 640, 360);
    if (stream == NULL)
      return 1;
    printf("N descriptors %d\n", open_files());
    run_stream("N", "poll", stream);
    g_object_unref(stream);
    return 0;
  }
  if (strcmp(what, "as") == 0 && argc > 3)
    return one_stream(argv[2], argv[3]);
  return one_stream("W", what);
}
