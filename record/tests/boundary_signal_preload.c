/* Preloaded behind the recorder (or alone, for the plain run): raises a
 * signal at one boundary of the program's library calls, counted across all
 * operations from 1: as the QUORLIN_TEST_SIGNAL_CALL-th call begins
 * (QUORLIN_TEST_SIGNAL_WHEN=before), as it has returned (after), or as the
 * program's poll after it begins (wait), the signal QUORLIN_TEST_SIGNAL.
 * Behind the recorder, "before" is after the recorder counted the call,
 * "after" before it noted the answer, "wait" before the poll waited: as a
 * program killed while it waits, its wait not yet noted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "zylstream.h"

static unsigned long calls;
/* Inside a call: a poll the library makes there is not the program's wait. */
static int inside;

static void boundary(const char *here) {
  const char *at = getenv("QUORLIN_TEST_SIGNAL_CALL");
  const char *when = getenv("QUORLIN_TEST_SIGNAL_WHEN");
  const char *which = getenv("QUORLIN_TEST_SIGNAL");
  if (at == NULL || when == NULL || which == NULL)
    return;
  if (strtoul(at, NULL, 10) == calls && strcmp(when, here) == 0)
    raise(atoi(which));
}

int poll(struct pollfd *fds, nfds_t count, int timeout) {
  static int (*real)(struct pollfd *, nfds_t, int);
  if (real == NULL)
    *(void **)&real = dlsym(RTLD_NEXT, "poll");
  if (!inside)
    boundary("wait");
  return real(fds, count, timeout);
}

#define FORWARD(type, name, params, args)                          \
  type name params {                                               \
    static type(*real) params;                                     \
    if (real == NULL)                                              \
      *(void **)&real = dlsym(RTLD_NEXT, #name);                   \
    ++calls;                                                       \
    boundary("before");                                            \
    ++inside;                                                      \
    type answer = real args;                                       \
    --inside;                                                      \
    boundary("after");                                             \
    return answer;                                                 \
  }

FORWARD(ZylMap *, zyl_map_new, (void), ())
FORWARD(gboolean, zyl_map_set_uint32, (ZylMap * map, const gchar *key, guint32 value), (map, key, value))
FORWARD(gboolean, zyl_map_set_string, (ZylMap * map, const gchar *key, const gchar *value), (map, key, value))
FORWARD(gboolean, zyl_map_set_boolean, (ZylMap * map, const gchar *key, gboolean value), (map, key, value))
FORWARD(ZylChannel *, zyl_channel_get, (gint32 number, GError **error), (number, error))
FORWARD(ZylResolutionSet *, zyl_channel_get_resolutions, (ZylChannel * channel, ZylMap *filter, GError **error),
        (channel, filter, error))
FORWARD(ZylStream *, zyl_stream_new, (ZylMap * settings, gpointer reserved, GError **error), (settings, reserved, error))
FORWARD(gboolean, zyl_stream_start, (ZylStream * stream, GError **error), (stream, error))
FORWARD(gint, zyl_stream_get_fd, (ZylStream * stream, GError **error), (stream, error))
FORWARD(ZylBuffer *, zyl_stream_get_buffer, (ZylStream * stream, GError **error), (stream, error))
FORWARD(ZylFrame *, zyl_buffer_get_frame, (ZylBuffer * buffer), (buffer))
FORWARD(guint64, zyl_frame_get_timestamp, (ZylFrame * frame), (frame))
FORWARD(gboolean, zyl_stream_buffer_unref, (ZylStream * stream, ZylBuffer **buffer, GError **error), (stream, buffer, error))
