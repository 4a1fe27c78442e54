/* Declarations of the video stream library operations that quorlin calls.
 *
 * On the camera the platform's own libzylstream.so.1 provides these symbols;
 * everywhere else the virtual camera in platform/virtual/ does. Only what the
 * tool relies on is declared here, with the library's ABI: 32-bit booleans,
 * a 32-bit channel number, a signed int descriptor, 64-bit timestamps, opaque
 * handles and GError slots. */
#ifndef ZYLSTREAM_H
#define ZYLSTREAM_H

#include <stddef.h>

#include <glib.h>

G_BEGIN_DECLS

/* Settings maps, channels and streams are GObject instances, released with
 * g_object_unref. Buffers and frames are not: a buffer goes back to its stream
 * with zyl_stream_buffer_unref, and a frame handle designates its buffer.
 * Whether a frame handle is the buffer's own address or another one is the
 * library's choice. */
typedef struct _ZylMap ZylMap;
typedef struct _ZylChannel ZylChannel;
typedef struct _ZylStream ZylStream;
typedef struct _ZylBuffer ZylBuffer;
typedef struct _ZylFrame ZylFrame;

/* Codes of the errors the library reports in a GError. The error domain is
 * the library's choice; callers look at the code only. */
typedef enum {
  ZYL_ERROR_FAILED = 1,
  ZYL_ERROR_INVALID_ARGUMENT = 2,
  ZYL_ERROR_NOT_FOUND = 3,
  ZYL_ERROR_NOT_SUPPORTED = 4,
  ZYL_ERROR_BAD_STATE = 5,
  ZYL_ERROR_NO_BUFFER = 13 /* nothing ready on a non-blocking stream; try after the next wait */
} ZylErrorCode;

typedef struct {
  guint32 width;
  guint32 height;
} ZylResolution;

/* The answer to a resolution query, allocated by the library and freed by the
 * caller with g_free: a 64-bit count, then count packed entries, entry k at
 * byte 8 + 8 * k. */
typedef struct {
  guint64 count;
  ZylResolution entries[];
} ZylResolutionSet;

ZylMap *zyl_map_new(void);
gboolean zyl_map_set_uint32(ZylMap *map, const gchar *key, guint32 value);
gboolean zyl_map_set_string(ZylMap *map, const gchar *key, const gchar *value);
gboolean zyl_map_set_boolean(ZylMap *map, const gchar *key, gboolean value);

ZylChannel *zyl_channel_get(gint32 channel, GError **error);
ZylResolutionSet *zyl_channel_get_resolutions(ZylChannel *channel, ZylMap *filter, GError **error);

/* Whether the stream keeps the settings map (and releases it with itself)
 * or leaves it to the caller is the library's choice; a caller that must work
 * with either releases no map it has handed over. The second argument is
 * reserved and always null. */
ZylStream *zyl_stream_new(ZylMap *settings, gpointer reserved, GError **error);
gboolean zyl_stream_start(ZylStream *stream, GError **error);
/* A descriptor that polls readable (POLLIN) when a buffer can be taken; what
 * kind of descriptor it is, and what else it reports, is the library's. */
gint zyl_stream_get_fd(ZylStream *stream, GError **error);
/* Code ZYL_ERROR_NO_BUFFER is the one failure a caller tolerates: it tries
 * that stream again after its next wait. */
ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error);
ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer);
/* Frames of one instant carry equal timestamps on every stream; the unit and
 * the base are the library's. Compared as unsigned 64-bit values. */
guint64 zyl_frame_get_timestamp(ZylFrame *frame);

/* Gives the buffer in *buffer back to its stream. The slot may hold the
 * buffer's frame handle instead of the buffer, since that designates it. The
 * error slot may be null, and then the caller ignores the result. */
gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error);

G_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(gboolean) == 4, "booleans cross the boundary as 32-bit values");
static_assert(sizeof(ZylResolution) == 8, "a resolution entry is two packed 32-bit fields");
static_assert(offsetof(ZylResolutionSet, entries) == 8, "entries start right after the 64-bit count");
#else
_Static_assert(sizeof(gboolean) == 4, "booleans cross the boundary as 32-bit values");
_Static_assert(sizeof(ZylResolution) == 8, "a resolution entry is two packed 32-bit fields");
_Static_assert(offsetof(ZylResolutionSet, entries) == 8, "entries start right after the 64-bit count");
#endif

#endif /* ZYLSTREAM_H */
