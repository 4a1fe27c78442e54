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
 *   late HOW      one stream, each line printed through stdio after the
 *                 frame is given back, as a camera program prints: HOW is
 *                 line (a line-buffered stream), fflush (after each line)
 *                 or kept (in the pipe's full buffer until exit)
 *   through NAME FD [closed]   one library call, a print through the stream
 *                 function NAME to descriptor FD's stream (or FD itself),
 *                 another call, then "NAME answered R errno E"; closed: FD
 *                 closed and its stream unbuffered first, so the print fails
 */
#define _GNU_SOURCE
#include <err.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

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

/* The fortified entry points a -D_FORTIFY_SOURCE build calls, and what the
 * inline putc_unlocked calls once the buffer is full. */
extern int __printf_chk(int flag, const char *format, ...);
extern int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
extern int __vprintf_chk(int flag, const char *format, va_list arguments);
extern int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list arguments);
extern int __dprintf_chk(int fd, int flag, const char *format, ...);
extern int __vdprintf_chk(int fd, int flag, const char *format, va_list arguments);
extern int __wprintf_chk(int flag, const wchar_t *format, ...);
extern int __fwprintf_chk(FILE *stream, int flag, const wchar_t *format, ...);
extern int __vwprintf_chk(int flag, const wchar_t *format, va_list arguments);
extern int __vfwprintf_chk(FILE *stream, int flag, const wchar_t *format, va_list arguments);
extern wint_t __woverflow(FILE *stream, wint_t c);

/* What an optimized build makes inline from the headers (vprintf into
 * vfprintf, putchar into putc, putc_unlocked into the buffer itself), called
 * as the C library exports them. */
static int (*volatile const vprintf_exported)(const char *, va_list) = vprintf;
static int (*volatile const by_stream_exported[])(int, FILE *) = {fputc_unlocked, putc_unlocked};
static int (*volatile const to_stdout_exported[])(int) = {putchar, putchar_unlocked};

/* The va_list forms, called with a va_list of their own. */
static long long through_va(const char *name, FILE *to, int fd, ...) {
  va_list arguments;
  va_start(arguments, fd);
  long long answer = -2;
  if (strcmp(name, "vprintf") == 0)
    answer = (*vprintf_exported)("through %s\n", arguments);
  else if (strcmp(name, "vfprintf") == 0)
    answer = vfprintf(to, "through %s\n", arguments);
  else if (strcmp(name, "__vprintf_chk") == 0)
    answer = __vprintf_chk(1, "through %s\n", arguments);
  else if (strcmp(name, "__vfprintf_chk") == 0)
    answer = __vfprintf_chk(to, 1, "through %s\n", arguments);
  else if (strcmp(name, "vdprintf") == 0)
    answer = vdprintf(fd, "through %s\n", arguments);
  else if (strcmp(name, "__vdprintf_chk") == 0)
    answer = __vdprintf_chk(fd, 1, "through %s\n", arguments);
  else if (strcmp(name, "vwarn") == 0 || strcmp(name, "vwarnx") == 0)
    (name[5] == 'x' ? vwarnx : vwarn)("through %s", arguments);
  else if (strcmp(name, "vwprintf") == 0)
    answer = vwprintf(L"through %s\n", arguments);
  else if (strcmp(name, "vfwprintf") == 0)
    answer = vfwprintf(to, L"through %s\n", arguments);
  else if (strcmp(name, "__vwprintf_chk") == 0)
    answer = __vwprintf_chk(1, L"through %s\n", arguments);
  else if (strcmp(name, "__vfwprintf_chk") == 0)
    answer = __vfwprintf_chk(to, 1, L"through %s\n", arguments);
  va_end(arguments);
  return answer;
}

/* One print through the function of that name; its answer, -2 for an
 * unknown name. Each is called by its own name: the compiler does not make
 * one into another here (printf with a format is printf). */
static long long through_one(const char *name, FILE *to, int fd) {
  const char *text = "through\n";
  const wchar_t *wide = L"through\n";
  if (strcmp(name, "printf") == 0)
    return printf("through %s\n", name);
  if (strcmp(name, "fprintf") == 0)
    return fprintf(to, "through %s\n", name);
  if (strcmp(name, "__printf_chk") == 0)
    return __printf_chk(1, "through %s\n", name);
  if (strcmp(name, "__fprintf_chk") == 0)
    return __fprintf_chk(to, 1, "through %s\n", name);
  if (strcmp(name, "dprintf") == 0)
    return dprintf(fd, "through %s\n", name);
  if (strcmp(name, "__dprintf_chk") == 0)
    return __dprintf_chk(fd, 1, "through %s\n", name);
  if (strcmp(name, "puts") == 0)
    return puts(text);
  if (strcmp(name, "fputs") == 0)
    return fputs(text, to);
  if (strcmp(name, "fputs_unlocked") == 0)
    return fputs_unlocked(text, to);
  if (strcmp(name, "fputc") == 0)
    return fputc('x', to);
  if (strcmp(name, "fputc_unlocked") == 0)
    return (*by_stream_exported[0])('x', to);
  if (strcmp(name, "putc") == 0)
    return putc('x', to);
  if (strcmp(name, "putc_unlocked") == 0)
    return (*by_stream_exported[1])('x', to);
  if (strcmp(name, "putchar") == 0)
    return (*to_stdout_exported[0])('x');
  if (strcmp(name, "putchar_unlocked") == 0)
    return (*to_stdout_exported[1])('x');
  if (strcmp(name, "fwrite") == 0)
    return (long long)fwrite(text, 1, strlen(text), to);
  if (strcmp(name, "fwrite_unlocked") == 0)
    return (long long)fwrite_unlocked(text, 1, strlen(text), to);
  if (strcmp(name, "fflush") == 0)
    return fflush(to);
  if (strcmp(name, "fflush-all") == 0)
    return fflush(NULL);
  if (strcmp(name, "fflush_unlocked") == 0)
    return fflush_unlocked(to);
  if (strcmp(name, "__overflow") == 0)
    return __overflow(to, 'x');
  if (strcmp(name, "perror") == 0) {
    perror("through");
    return 0;
  }
  if (strcmp(name, "warn") == 0 || strcmp(name, "warnx") == 0) {
    (name[4] == 'x' ? warnx : warn)("through %s", name);
    return 0;
  }
  if (strcmp(name, "wprintf") == 0)
    return wprintf(L"through %s\n", name);
  if (strcmp(name, "fwprintf") == 0)
    return fwprintf(to, L"through %s\n", name);
  if (strcmp(name, "__wprintf_chk") == 0)
    return __wprintf_chk(1, L"through %s\n", name);
  if (strcmp(name, "__fwprintf_chk") == 0)
    return __fwprintf_chk(to, 1, L"through %s\n", name);
  if (strcmp(name, "fputws") == 0)
    return fputws(wide, to);
  if (strcmp(name, "fputws_unlocked") == 0)
    return fputws_unlocked(wide, to);
  if (strcmp(name, "fputwc") == 0)
    return (long long)fputwc(L'x', to);
  if (strcmp(name, "fputwc_unlocked") == 0)
    return (long long)fputwc_unlocked(L'x', to);
  if (strcmp(name, "putwc") == 0)
    return (long long)putwc(L'x', to);
  if (strcmp(name, "putwc_unlocked") == 0)
    return (long long)putwc_unlocked(L'x', to);
  if (strcmp(name, "putwchar") == 0)
    return (long long)putwchar(L'x');
  if (strcmp(name, "putwchar_unlocked") == 0)
    return (long long)putwchar_unlocked(L'x');
  if (strcmp(name, "__woverflow") == 0)
    return (long long)__woverflow(to, L'x');
  return through_va(name, to, fd, name);
}

/* A print between two calls of the library, and what it answered. A flush
 * has something to flush: put in before the first call, which is before
 * the recorder marks anything. */
static int through(const char *name, int fd, int closed) {
  FILE *to = fd == 2 ? stderr : stdout;
  if (closed)
    setvbuf(to, NULL, _IONBF, 0);
  if (strncmp(name, "fflush", 6) == 0)
    fputs("flushed\n", to);
  if (zyl_map_new() == NULL)
    return 1;
  if (closed)
    close(fd);
  errno = ENOENT;
  const long long answer = through_one(name, to, fd);
  const int error = errno;
  if (zyl_map_new() == NULL || answer == -2)
    return 1;
  char said[200];
  const int length = snprintf(said, sizeof said, "%s answered %lld errno %d\n", name, answer, error);
  return write(fd == 1 && closed ? 2 : 1, said, (size_t)length) == length ? 0 : 1;
}

/* As run_stream, the line printed once the frame is given back. */
static int late_lines(const char *how) {
  if (strcmp(how, "line") == 0)
    setvbuf(stdout, NULL, _IOLBF, 0);
  ZylStream *stream = open_stream("L", 3, 640, 360);
  if (stream == NULL)
    return 1;
  const int fd = zyl_stream_get_fd(stream, NULL);
  while (wait_for("poll", fd)) {
    ZylBuffer *buffer = zyl_stream_get_buffer(stream, NULL);
    if (buffer == NULL)
      continue;
    const guint64 timestamp = zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer));
    zyl_stream_buffer_unref(stream, &buffer, NULL);
    printf("L %llu\n", (unsigned long long)timestamp);
    if (strcmp(how, "fflush") == 0)
      fflush(stdout);
  }
  g_object_unref(stream);
  return 0;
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
  if (strcmp(what, "late") == 0 && argc > 2)
    return late_lines(argv[2]);
  if (strcmp(what, "through") == 0 && argc > 3)
    return through(argv[2], atoi(argv[3]), argc > 4 && strcmp(argv[4], "closed") == 0);
  if (strcmp(what, "as") == 0 && argc > 3)
    return one_stream(argv[2], argv[3]);
  return one_stream("W", what);
}
