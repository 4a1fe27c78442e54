/* A test of one's own on the virtual camera: script the camera through the
 * control API, stream from it as an application would, and ask its
 * accounting whether everything went back. Build and run:
 *
 *   cc -o scripted_frame scripted_frame.c $(pkg-config --cflags --libs zylstream)
 *   ./scripted_frame
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <glib-object.h>
#include <zylstream.h>
#include <zylstream_virtual.h>

/* One stream of three frames, after which it hangs up. */
static const char scenario[] = "mode scripted\nstream 0 100 200 300 hangup\n";

static int fail(const char *what, GError *error) {
  fprintf(stderr, "scripted_frame: %s: %s\n", what, error != NULL ? error->message : "(no message)");
  g_clear_error(&error);
  return 1;
}

/* Fetches and gives back every frame of the stream until it hangs up. */
static int stream_frames(ZylStream *stream) {
  GError *error = NULL;
  struct pollfd wait = {zyl_stream_get_fd(stream, &error), POLLIN, 0};
  if (wait.fd < 0)
    return fail("descriptor", error);
  for (;;) {
    if (poll(&wait, 1, 5000) <= 0) {
      fprintf(stderr, "scripted_frame: no frame within 5 s\n");
      return 1;
    }
    if ((wait.revents & POLLIN) == 0)
      return 0; /* hung up after its last frame */
    ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
    if (buffer == NULL)
      return fail("fetch", error);
    printf("frame %" G_GUINT64_FORMAT "\n", zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer)));
    if (!zyl_stream_buffer_unref(stream, &buffer, &error))
      return fail("give-back", error);
  }
}

int main(void) {
  GError *error = NULL;
  if (!zyl_virtual_reset(scenario, &error))
    return fail("scenario", error);

  /* The stream takes its settings map over. */
  ZylMap *settings = zyl_map_new();
  zyl_map_set_uint32(settings, "format", 0);
  zyl_map_set_uint32(settings, "width", 1920);
  zyl_map_set_uint32(settings, "height", 1080);
  zyl_map_set_boolean(settings, "socket.blocking", FALSE);
  ZylStream *stream = zyl_stream_new(settings, NULL, &error);
  if (stream == NULL)
    return fail("stream", error);
  int status = zyl_stream_start(stream, &error) ? stream_frames(stream) : fail("start", error);
  g_object_unref(stream);

  gchar *report = zyl_virtual_report();
  if (report == NULL)
    return 1;
  if (status == 0 && strstr(report, "\nbuffers.outstanding=0\n") != NULL &&
      strstr(report, "\nstreams.alive=0\n") != NULL)
    printf("nothing lost\n");
  else
    status = 1;
  g_free(report);
  return status;
}
