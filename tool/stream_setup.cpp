// Opens and starts the three streams whose frames quorlin brings into step.
#include "stream_setup.h"

#include <cassert>
#include <iterator>
#include <stdexcept>
#include <string>

#include "glib_handles.h"
#include "library_error.h"
#include "scope_guard.h"

namespace {

constexpr gint32 resolution_channel = 1;
constexpr guint32 fixed_format = 0;
constexpr guint32 fixed_width = 1920;
constexpr guint32 fixed_height = 1080;
constexpr guint32 scaled_format = 3;
constexpr guint64 expected_resolutions = 2;

// zyl_map_new has no error slot: a library that cannot make a map answers
// null, and passing that on would only earn a report of misuse.
ZylMap *new_settings_map() {
  ZylMap *map = zyl_map_new();
  if (map == nullptr)
    throw std::runtime_error("zyl_map_new: the library could not make a settings map");
  return map;
}

}  // namespace

ZylMap *make_stream_settings(guint32 format, guint32 width, guint32 height) {
  ZylMap *settings = new_settings_map();
  zyl_map_set_uint32(settings, "format", format);
  zyl_map_set_uint32(settings, "width", width);
  zyl_map_set_uint32(settings, "height", height);
  zyl_map_set_boolean(settings, "socket.blocking", FALSE);
  return settings;
}

StreamList open_streams(GError *error) {
  // The caller's slot is empty, so the copy is this function's own: clearing
  // it on the way out frees only what set-up's own calls left in it.
  assert(error == nullptr && "set-up is handed an empty error slot");
  auto free_error = on_scope_exit([&error] { g_clear_error(&error); });

  GObjectPtr<ZylMap> filter(new_settings_map());
  zyl_map_set_uint32(filter.get(), "format", scaled_format);
  zyl_map_set_string(filter.get(), "select", "minmax");

  GObjectPtr<ZylChannel> channel(zyl_channel_get(resolution_channel, &error));
  if (!channel)
    throw library_failure(error, "zyl_channel_get");

  GMemoryPtr<ZylResolutionSet> resolutions(zyl_channel_get_resolutions(channel.get(), filter.get(), &error));
  if (!resolutions)
    throw library_failure(error, "zyl_channel_get_resolutions");
  if (resolutions->count != expected_resolutions)
    throw std::runtime_error("channel " + std::to_string(resolution_channel) + " reported " +
                             std::to_string(resolutions->count) + " minmax resolutions for format 3, expected 2");

  // Set-up never releases the settings maps (see make_stream_settings).
  ZylMap *settings[] = {
      make_stream_settings(fixed_format, fixed_width, fixed_height),
      make_stream_settings(scaled_format, resolutions->entries[0].width, resolutions->entries[0].height),
      make_stream_settings(scaled_format, resolutions->entries[1].width, resolutions->entries[1].height),
  };

  StreamList streams;
  // Room for every stream before the first is made, so that a stream once
  // made always reaches the list, and with it the release below.
  streams.reserve(std::size(settings));
  auto release_on_failure = on_scope_exit([&streams] { release_streams(streams); });
  for (ZylMap *stream_settings : settings) {
    ZylStream *stream = zyl_stream_new(stream_settings, nullptr, &error);
    if (stream == nullptr)
      throw library_failure(error, "zyl_stream_new");
    streams.push_back(stream);
    if (!zyl_stream_start(stream, &error))
      throw library_failure(error, "zyl_stream_start");
  }
  release_on_failure.dismiss();
  return streams;
}
