// The GObject types behind the opaque handles: settings maps, channels and streams.
#pragma once

#include <map>
#include <string>
#include <variant>

#include <glib-object.h>

#include "state.h"

using MapValue = std::variant<guint32, std::string, bool>;

struct _ZylMap {
  GObject parent_instance;
  std::map<std::string, MapValue> *values;
  std::string *history;  // every value set, "key=value" in call order, for the report
  guint64 generation;
  gboolean owned;           // handed to zyl_stream_new, which took it over
  gboolean left_to_caller;  // handed to zyl_stream_new, which left it to the caller
};

struct _ZylChannel {
  GObject parent_instance;
  guint64 generation;
};

struct _ZylStream {
  GObject parent_instance;
  vcam::StreamCore *core;
};

namespace vcam {

// Null unless the pointer is a map that is alive; never dereferences anything else.
ZylMap *live_map(State &s, ZylMap *map);
const char *value_type_name(const MapValue &value);

}  // namespace vcam
