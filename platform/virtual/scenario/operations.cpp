// The one table of the operations' names.
#include "operations.h"

namespace vcam {

namespace {

// Translates between operations and their names through one table indexed by the enumerator's
// value, so the names must stand in the order of Op.
constexpr const char *op_names[] = {
    "map_new", "map_set",    "channel_get",      "get_resolutions",     "stream_new",   "stream_start",
    "get_fd",  "get_buffer", "buffer_get_frame", "frame_get_timestamp", "buffer_unref",
};
// Checks only the count: two names swapped would still compile.
static_assert(sizeof op_names / sizeof op_names[0] == op_count, "one name for each operation");

}  // namespace

const char *op_name(Op op) { return op_names[static_cast<std::size_t>(op)]; }

// Matches the whole name, and leaves op untouched when there is none.
bool op_from_name(std::string_view name, Op &op) {
  for (std::size_t i = 0; i < op_count; ++i) {
    if (name == op_names[i]) {
      op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

bool op_can_fail(Op op) {
  switch (op) {
  case Op::channel_get:
  case Op::get_resolutions:
  case Op::stream_new:
  case Op::stream_start:
  case Op::get_fd:
  case Op::get_buffer:
  case Op::buffer_unref:
    return true;
  default:
    return false;
  }
}

}  // namespace vcam
