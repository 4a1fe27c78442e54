// Video channels and the resolution query.
#include <cstring>

#include "call.h"
#include "exception_barrier.h"
#include "objects.h"

typedef struct {
  GObjectClass parent_class;
} ZylChannelClass;

G_DEFINE_TYPE(ZylChannel, zyl_channel, G_TYPE_OBJECT)

static void zyl_channel_finalize(GObject *object) {
  // Runs when the last reference goes. The inner block ends before the parent's finalize is
  // called, so the state mutex is not held across it.
  ZylChannel *channel = reinterpret_cast<ZylChannel *>(object);
  {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A release is an entry into the library too.
    s.end_interrupted_wait();
    // Once erased, the address fails the liveness lookup in zyl_channel_get_resolutions.
    s.live_channels.erase(channel);
    // Only channels of the current accounting are counted down. One created in generation 1 and
    // released in generation 2 was never added to the new count, so decrementing would make it
    // wrong.
    if (channel->generation == s.generation)
      --s.channels_alive;
  }
  G_OBJECT_CLASS(zyl_channel_parent_class)->finalize(object);
}

static void zyl_channel_class_init(ZylChannelClass *klass) { G_OBJECT_CLASS(klass)->finalize = zyl_channel_finalize; }

// Nothing to set here: GObject zero-fills the instance, and zyl_channel_get stores the generation
// right after construction.
static void zyl_channel_init(ZylChannel *) {}

namespace vcam {

namespace {

// The one filter the channel serves: format 3 with the "minmax" selection.
bool check_filter(Call &call, ZylMap *filter) {
  bool has_format = false;
  bool has_select = false;
  // The first unacceptable entry decides the error. A wrong value type is an invalid argument,
  // while a well-typed but unserved value is not supported: "format" as the string "3" gives the
  // former, the number 4 the latter.
  for (const auto &[key, value] : *filter->values) {
    if (key == "format") {
      const guint32 *number = std::get_if<guint32>(&value);
      if (number == nullptr) {
        call.fail(
            ZYL_ERROR_INVALID_ARGUMENT,
            format("resolution filter: \"format\" is %s, expected an unsigned 32-bit number", value_type_name(value)));
        return false;
      }
      if (*number != 3) {
        call.fail(ZYL_ERROR_NOT_SUPPORTED,
                  format("resolution filter: format %u cannot be queried (only format 3)", *number));
        return false;
      }
      has_format = true;
    } else if (key == "select") {
      const std::string *selection = std::get_if<std::string>(&value);
      if (selection == nullptr) {
        call.fail(ZYL_ERROR_INVALID_ARGUMENT,
                  format("resolution filter: \"select\" is %s, expected a string", value_type_name(value)));
        return false;
      }
      if (*selection != "minmax") {
        call.fail(ZYL_ERROR_NOT_SUPPORTED,
                  format("resolution filter: selection \"%s\" is not supported (only \"minmax\")", selection->c_str()));
        return false;
      }
      has_select = true;
    } else {
      call.fail(ZYL_ERROR_NOT_SUPPORTED, format("resolution filter: unknown key \"%s\"", key.c_str()));
      return false;
    }
  }
  // With both keys absent, as in an empty map, the message names "format".
  if (!has_format || !has_select) {
    call.fail(ZYL_ERROR_INVALID_ARGUMENT,
              format("resolution filter: missing \"%s\"", has_format ? "select" : "format"));
    return false;
  }
  return true;
}

}  // namespace

}  // namespace vcam

ZYL_EXPORT ZylChannel *zyl_channel_get(gint32 number, GError **error) {
  return vcam::guarded("zyl_channel_get", error, static_cast<ZylChannel *>(nullptr), [&]() -> ZylChannel * {
    vcam::Call call(vcam::Op::channel_get, error);
    vcam::State &s = call.state();
    if (call.refused())
      return nullptr;
    if (number != 1) {
      call.fail(ZYL_ERROR_NOT_FOUND, vcam::format("video channel %d does not exist (only channel 1)", number));
      return nullptr;
    }
    if (call.scenario().channel_missing) {
      call.fail(ZYL_ERROR_NOT_FOUND, "video channel 1 is not available");
      return nullptr;
    }
    ZylChannel *channel = static_cast<ZylChannel *>(g_object_new(zyl_channel_get_type(), nullptr));
    channel->generation = s.generation;
    s.live_channels[channel] = s.generation;
    ++s.channels_created;
    ++s.channels_alive;
    return channel;
  });
}

ZYL_EXPORT ZylResolutionSet *zyl_channel_get_resolutions(ZylChannel *channel, ZylMap *filter, GError **error) {
  return vcam::guarded(
      "zyl_channel_get_resolutions", error, static_cast<ZylResolutionSet *>(nullptr), [&]() -> ZylResolutionSet * {
        vcam::Call call(vcam::Op::get_resolutions, error);
        vcam::State &s = call.state();
        if (s.live_channels.count(channel) == 0) {
          call.misuse(ZYL_ERROR_INVALID_ARGUMENT,
                      vcam::format("%p is not a live channel", static_cast<void *>(channel)));
          return nullptr;
        }
        if (vcam::live_map(s, filter) == nullptr) {
          call.misuse(ZYL_ERROR_INVALID_ARGUMENT,
                      vcam::format("filter %p is not a live settings map", static_cast<void *>(filter)));
          return nullptr;
        }
        if (call.refused() || !vcam::check_filter(call, filter))
          return nullptr;
        const std::vector<ZylResolution> &sizes = call.scenario().resolutions;
        auto *set =
            static_cast<ZylResolutionSet *>(g_malloc(sizeof(ZylResolutionSet) + sizes.size() * sizeof(ZylResolution)));
        set->count = sizes.size();
        if (!sizes.empty())
          std::memcpy(set->entries, sizes.data(), sizes.size() * sizeof(ZylResolution));
        return set;
      });
}
