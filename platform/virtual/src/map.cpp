// Settings maps: typed values by key, owned by GObject reference counting.
#include <memory>

#include "call.h"
#include "exception_barrier.h"
#include "objects.h"

// Keeps typed settings in two C++ containers that hang off a GObject, and uses the state's
// registry of live maps to tell a usable pointer from any other. zyl_map_new makes the containers,
// then the object, and registers it; the setters go through set_value, which looks the pointer up
// before reading through it. The last unreference runs the finalizer, which takes the map off the
// registry and the counts under the state's lock, then frees the containers.
typedef struct {
  GObjectClass parent_class;
} ZylMapClass;

G_DEFINE_TYPE(ZylMap, zyl_map, G_TYPE_OBJECT)

static void zyl_map_finalize(GObject *object) {
  ZylMap *map = reinterpret_cast<ZylMap *>(object);
  {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A release is an entry into the library too.
    s.end_interrupted_wait();
    s.live_maps.erase(map);
    // The counts belong to the present generation: a map made in generation 1 and released in
    // generation 2 leaves them as they are.
    if (map->generation == s.generation)
      --s.maps_alive;
    if (map->generation == s.generation && map->left_to_caller)
      --s.maps_left_to_caller;
  }
  // Both pointers are null when the object was made without zyl_map_new, and deleting null does
  // nothing.
  delete map->values;
  delete map->history;
  G_OBJECT_CLASS(zyl_map_parent_class)->finalize(object);
}

static void zyl_map_class_init(ZylMapClass *klass) { G_OBJECT_CLASS(klass)->finalize = zyl_map_finalize; }

// The members are allocated by zyl_map_new, so no allocation failure unwinds through GObject.
static void zyl_map_init(ZylMap *map) {
  map->values = nullptr;
  map->history = nullptr;
}

namespace vcam {

// Compares the address alone, so a null, freed or foreign pointer gives null without being read.
ZylMap *live_map(State &s, ZylMap *map) { return s.live_maps.count(map) != 0 ? map : nullptr; }

const char *value_type_name(const MapValue &value) {
  // The cases follow the order of the alternatives in MapValue: a change there must be made here
  // and in value_text too.
  switch (value.index()) {
  case 0:
    return "an unsigned 32-bit number";
  case 1:
    return "a string";
  default:
    return "a boolean";
  }
}

namespace {

std::string value_text(const MapValue &value) {
  switch (value.index()) {
  case 0:
    return std::to_string(std::get<guint32>(value));
  case 1:
    return std::get<std::string>(value);
  default:
    return std::get<bool>(value) ? "true" : "false";
  }
}

gboolean set_value(ZylMap *map, const gchar *key, MapValue value) {
  Call call(Op::map_set, nullptr);
  if (live_map(call.state(), map) == nullptr) {
    call.misuse(ZYL_ERROR_INVALID_ARGUMENT, format("%p is not a live settings map", static_cast<void *>(map)));
    return FALSE;
  }
  if (key == nullptr) {
    call.misuse(ZYL_ERROR_INVALID_ARGUMENT, "null key");
    return FALSE;
  }
  // The history keeps repeated keys that the map overwrites: width set to 640 and then 1280 reads
  // "width=640 width=1280", while values holds 1280.
  if (!map->history->empty())
    *map->history += ' ';
  *map->history += std::string(key) + "=" + value_text(value);
  (*map->values)[key] = std::move(value);
  return TRUE;
}

}  // namespace

}  // namespace vcam

ZYL_EXPORT ZylMap *zyl_map_new(void) {
  return vcam::guarded("zyl_map_new", nullptr, static_cast<ZylMap *>(nullptr), [&]() -> ZylMap * {
    vcam::Call call(vcam::Op::map_new, nullptr);
    vcam::State &s = call.state();
    // Allocated before the object exists: if either allocation throws, the unique_ptrs clean up
    // and no half-made map is left behind.
    auto values = std::make_unique<std::map<std::string, MapValue>>();
    auto history = std::make_unique<std::string>();
    ZylMap *map = static_cast<ZylMap *>(g_object_new(zyl_map_get_type(), nullptr));
    map->values = values.release();
    map->history = history.release();
    map->generation = s.generation;
    s.live_maps[map] = s.generation;
    ++s.maps_created;
    ++s.maps_alive;
    return map;
  });
}

ZYL_EXPORT gboolean zyl_map_set_uint32(ZylMap *map, const gchar *key, guint32 value) {
  return vcam::guarded("zyl_map_set_uint32", nullptr, gboolean{FALSE},
                       [&]() -> gboolean { return vcam::set_value(map, key, MapValue(value)); });
}

ZYL_EXPORT gboolean zyl_map_set_string(ZylMap *map, const gchar *key, const gchar *value) {
  return vcam::guarded("zyl_map_set_string", nullptr, gboolean{FALSE}, [&]() -> gboolean {
    // Tested before the std::string is built, which must not be given null. This path opens its
    // own Call, as set_value is not reached.
    if (value == nullptr) {
      vcam::Call call(vcam::Op::map_set, nullptr);
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT, "null string value");
      return FALSE;
    }
    return vcam::set_value(map, key, MapValue(std::string(value)));
  });
}

ZYL_EXPORT gboolean zyl_map_set_boolean(ZylMap *map, const gchar *key, gboolean value) {
  // Any nonzero gboolean counts as true, so 2 is stored and recorded as "true".
  return vcam::guarded("zyl_map_set_boolean", nullptr, gboolean{FALSE},
                       [&]() -> gboolean { return vcam::set_value(map, key, MapValue(value != FALSE)); });
}
