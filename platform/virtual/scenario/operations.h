// The library's operations, by the names the scenario language and the report give them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vcam {

// Every library operation, for call counting, injected failures and injected signals.
enum class Op {
  map_new,
  map_set,
  channel_get,
  get_resolutions,
  stream_new,
  stream_start,
  get_fd,
  get_buffer,
  buffer_get_frame,
  frame_get_timestamp,
  buffer_unref,
  count
};

constexpr std::size_t op_count = static_cast<std::size_t>(Op::count);

// The operation's name, as "map_new" for Op::map_new.
const char *op_name(Op op);
// The operation of that name; false for a name that is none.
bool op_from_name(std::string_view name, Op &op);
// Whether the operation takes an error slot, and so can be made to fail.
bool op_can_fail(Op op);

}  // namespace vcam
