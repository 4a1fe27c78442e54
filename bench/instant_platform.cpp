// The in-memory platform behind the cycle benchmark: the zyl_ operations in
// process, each stream an eventfd kept readable and one reusable buffer.
#include "instant_platform.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <glib-object.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Runs the zyl_ calls on GObject types whose streams are always ready to read. A stream gets its
// eventfd when it is made, must be started before that descriptor can be asked for, and lends out
// the one buffer embedded in it. A fetch stamps the buffer and marks it held; a give-back clears
// the mark, and only then can the next fetch succeed. The frame handle is the buffer's own
// address, so reading a timestamp goes straight to the stream's memory.
struct _ZylBuffer {
  ZylStream *stream;
  guint64 timestamp;
};

// Settings are accepted and ignored: every stream of this platform is alike.
struct _ZylMap {
  GObject parent_instance;
};

struct _ZylChannel {
  GObject parent_instance;
};

struct _ZylStream {
  GObject parent_instance;
  int fd;
  gboolean started;
  gboolean held;  // the one buffer is out with the caller
  // Moves on by step at each fetch, not at give-back: with first 2 and step 2, successive fetches
  // read 2, 4, 6.
  guint64 next_timestamp;
  guint64 step;
  InstantStreamCounts counts;
  // Part of the stream itself, so buffer and frame pointers are valid only while the stream lives.
  ZylBuffer buffer;
};

using InstantMap = ZylMap;
using InstantChannel = ZylChannel;
using InstantStream = ZylStream;
struct InstantMapClass {
  GObjectClass parent_class;
};
struct InstantChannelClass {
  GObjectClass parent_class;
};
struct InstantStreamClass {
  GObjectClass parent_class;
};

// The aliases above give the macro its instance names, so the functions carry the instant_ prefix
// while each object is laid out as its _Zyl struct.
G_DEFINE_TYPE(InstantMap, instant_map, G_TYPE_OBJECT)
G_DEFINE_TYPE(InstantChannel, instant_channel, G_TYPE_OBJECT)
G_DEFINE_TYPE(InstantStream, instant_stream, G_TYPE_OBJECT)

namespace {

GQuark instant_error_quark() { return g_quark_from_static_string("instant-platform"); }

// GLib copies the message, so strerror's text may be passed, and ignores a null error.
void fail(GError **error, ZylErrorCode code, const char *message) {
  g_set_error_literal(error, instant_error_quark(), code, message);
}

void instant_stream_finalize(GObject *object) {
  auto *stream = reinterpret_cast<ZylStream *>(object);
  if (stream->fd >= 0)
    close(stream->fd);
  // GObject requires this call; it comes last so that the instance is still whole while its
  // descriptor is closed.
  G_OBJECT_CLASS(instant_stream_parent_class)->finalize(object);
}

}  // namespace

static void instant_map_class_init(InstantMapClass *) {}
static void instant_map_init(InstantMap *) {}
static void instant_channel_class_init(InstantChannelClass *) {}
static void instant_channel_init(InstantChannel *) {}

static void instant_stream_class_init(InstantStreamClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = instant_stream_finalize;
}

static void instant_stream_init(InstantStream *stream) {
  // 0 is a valid descriptor, so -1 tells finalize that there is nothing to close.
  stream->fd = -1;
  stream->started = FALSE;
  stream->held = FALSE;
  stream->next_timestamp = 1;
  stream->step = 1;
  stream->counts = InstantStreamCounts{0, 0, 0};
  stream->buffer = ZylBuffer{stream, 0};
}

void instant_stream_pace(ZylStream *stream, guint64 first, guint64 step) {
  stream->next_timestamp = first;
  stream->step = step;
}

InstantStreamCounts instant_stream_counts(ZylStream *stream) { return stream->counts; }

ZylMap *zyl_map_new(void) { return static_cast<ZylMap *>(g_object_new(instant_map_get_type(), nullptr)); }

gboolean zyl_map_set_uint32(ZylMap *, const gchar *, guint32) { return TRUE; }
gboolean zyl_map_set_string(ZylMap *, const gchar *, const gchar *) { return TRUE; }
gboolean zyl_map_set_boolean(ZylMap *, const gchar *, gboolean) { return TRUE; }

ZylChannel *zyl_channel_get(gint32 channel, GError **error) {
  if (channel != 1) {
    fail(error, ZYL_ERROR_NOT_FOUND, "no such channel");
    return nullptr;
  }
  return static_cast<ZylChannel *>(g_object_new(instant_channel_get_type(), nullptr));
}

ZylResolutionSet *zyl_channel_get_resolutions(ZylChannel *, ZylMap *, GError **) {
  // Count and entries share one allocation, so a single g_free releases the answer.
  auto *answer = static_cast<ZylResolutionSet *>(g_malloc(sizeof(ZylResolutionSet) + 2 * sizeof(ZylResolution)));
  answer->count = 2;
  answer->entries[0] = ZylResolution{640, 360};
  answer->entries[1] = ZylResolution{1280, 720};
  return answer;
}

ZylStream *zyl_stream_new(ZylMap *settings, gpointer, GError **error) {
  // One eventfd with a count that is never read stays readable for ever:
  // poll() does its real work and always finds the stream ready.
  const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    fail(error, ZYL_ERROR_FAILED, std::strerror(errno));
    return nullptr;
  }
  auto *stream = static_cast<ZylStream *>(g_object_new(instant_stream_get_type(), nullptr));
  stream->fd = fd;
  // The caller's reference ends here, so a map may be made inside the call and must not be used
  // afterwards.
  g_object_unref(settings);
  return stream;
}

gboolean zyl_stream_start(ZylStream *stream, GError **) {
  stream->started = TRUE;
  return TRUE;
}

gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  if (!stream->started) {
    fail(error, ZYL_ERROR_BAD_STATE, "stream not started");
    return -1;
  }
  return stream->fd;
}

ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  // A second fetch before the give-back fails and leaves the next timestamp and the counts as they
  // were.
  if (stream->held) {
    fail(error, ZYL_ERROR_NO_BUFFER, "the stream's buffer is out");
    return nullptr;
  }
  stream->held = TRUE;
  stream->buffer.timestamp = stream->next_timestamp;
  stream->next_timestamp += stream->step;
  ++stream->counts.fetched;
  return &stream->buffer;
}

// A frame handle is its buffer.
ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) { return reinterpret_cast<ZylFrame *>(buffer); }

guint64 zyl_frame_get_timestamp(ZylFrame *frame) { return reinterpret_cast<ZylBuffer *>(frame)->timestamp; }

gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  // A null or another stream's buffer fails the first test; a copy of a pointer already given back
  // passes it and is caught by held.
  if (*buffer != &stream->buffer || !stream->held) {
    ++stream->counts.refused;
    fail(error, ZYL_ERROR_INVALID_ARGUMENT, "not a buffer this stream has handed out");
    return FALSE;
  }
  stream->held = FALSE;
  ++stream->counts.given_back;
  *buffer = nullptr;
  return TRUE;
}
