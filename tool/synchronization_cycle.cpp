// One synchronisation cycle: one frame per stream, all with the same timestamp.
#include "synchronization_cycle.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>

#include "errno_exception.h"
#include "library_error.h"
#include "scope_guard.h"
#include "thread_storage.h"

namespace {

constexpr int wait_timeout_ms = 1000;
constexpr gint no_buffer_ready = ZYL_ERROR_NO_BUFFER;

// What is wrong with a descriptor that reports only an error or a hang-up; it
// will deliver no more frames. Null while it can still deliver.
const char *dead_descriptor_problem(short revents) {
  if ((revents & POLLIN) != 0)
    return nullptr;
  if ((revents & POLLNVAL) != 0)
    return "is not open";
  if ((revents & POLLERR) != 0)
    return "reported an error";
  if ((revents & POLLHUP) != 0)
    return "hung up";
  return nullptr;
}

std::runtime_error dead_stream_failure(std::size_t index, const char *problem) {
  return std::runtime_error("stream " + std::to_string(index) + ": descriptor " + problem);
}

// A stream whose descriptor went dead while it held its frame leaves the wait
// for the rest of the cycle: poll skips an entry with a negative descriptor,
// so the dead descriptor cannot wake every wait at once. Such an entry keeps
// what the descriptor reported in its events, which poll ignores, for the
// report should the stream need a frame again.
void stop_waiting_on_dead(pollfd &wait) {
  wait.fd = -1;
  wait.events = wait.revents;
}

bool is_dead(const pollfd &wait) { return wait.fd < 0; }

// A slot of the set being gathered: the frame its stream holds, or none. A
// library may answer a null frame, which the slot holds all the same, so an
// empty slot holds an address that no frame can have. One pointer a slot
// keeps the slots of many streams in few cache lines.
char empty_slot_mark;

class HeldFrame {
public:
  bool held() const { return frame_ != empty(); }
  ZylFrame *frame() const { return frame_; }
  ZylFrame **frame_slot() { return &frame_; }
  void hold(ZylFrame *frame) { frame_ = frame; }
  void clear() { frame_ = empty(); }

private:
  static ZylFrame *empty() { return reinterpret_cast<ZylFrame *>(&empty_slot_mark); }
  ZylFrame *frame_ = empty();
};

// Where each stream's frame goes in the set: the list's distinct handles in
// ascending value are the set's slots, in the set's order. Worked out when a
// cycle gets a list other than the last one and kept for the cycles after, so
// that a cycle needs neither a lookup per stream nor a sort to build the set.
class SetOrder {
public:
  void update_for(const StreamList &streams) {
    if (is_for(streams))
      return;
    list_.assign(streams.begin(), streams.end());
    std::vector<std::size_t> by_handle(streams.size());
    for (std::size_t i = 0; i < by_handle.size(); ++i)
      by_handle[i] = i;
    std::stable_sort(by_handle.begin(), by_handle.end(), [&streams](std::size_t a, std::size_t b) {
      return std::less<ZylStream *>()(streams[a], streams[b]);
    });
    ascending_.clear();
    slot_of_.assign(streams.size(), 0);
    for (std::size_t index : by_handle) {
      if (ascending_.empty() || ascending_.back() != streams[index])
        ascending_.push_back(streams[index]);
      slot_of_[index] = static_cast<std::uint32_t>(ascending_.size() - 1);
    }
    blank_set_.clear();
    blank_values_.clear();
    for (ZylStream *stream : ascending_)
      blank_values_.push_back(&blank_set_.emplace_hint(blank_set_.end(), stream, nullptr)->second);
  }

  bool is_for(const StreamList &streams) const {
    if (streams.size() != list_.size())
      return false;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i] != list_[i])
        return false;
    }
    return true;
  }

  std::size_t slots() const { return ascending_.size(); }
  std::size_t slot_of(std::size_t index) const { return slot_of_[index]; }
  ZylStream *stream_in(std::size_t slot) const { return ascending_[slot]; }
  // The set of the frames in the slots, one per slot, in the slots' order:
  // the blank set takes the frames in place and is copied whole, which makes
  // the tree's shape at once, with no comparison, no rebalancing and no walk
  // through the new set's nodes.
  FrameSet make_set(const std::vector<HeldFrame> &slots) {
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
      *blank_values_[slot] = slots[slot].frame();
    return blank_set_;
  }

private:
  std::vector<ZylStream *> list_;
  std::vector<std::uint32_t> slot_of_;  // a list longer than 2^32 cannot be polled
  std::vector<ZylStream *> ascending_;
  // A set with every slot's stream, and where each slot's frame goes in it;
  // it holds the frames of the last set copied, which nothing reads.
  FrameSet blank_set_;
  std::vector<ZylFrame **> blank_values_;
};

// The storage a cycle works in, kept from one cycle to the next so that it
// is made once; every cycle starts it afresh.
struct CycleStorage {
  SetOrder order;
  std::vector<pollfd> waits;
  std::vector<HeldFrame> slots;
};


}  // namespace

FrameSet collect_synchronized_frames(StreamList streams, GError *error) {
  // The caller's slot is empty, so the copy is this function's own: clearing
  // it on the way out frees only what the cycle's own calls left in it.
  assert(error == nullptr && "the cycle is handed an empty error slot");
  auto free_error = on_scope_exit([&error] {
    if (error != nullptr)
      g_clear_error(&error);
  });
  const std::size_t count = streams.size();

  CycleStorage &cycle = ThreadStorage<CycleStorage>::get();
  std::vector<pollfd> &waits = cycle.waits;
  waits.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const gint fd = zyl_stream_get_fd(streams[i], &error);
    if (fd < 0)
      throw library_failure(error, "zyl_stream_get_fd");
    waits[i] = pollfd{fd, POLLIN, 0};
  }

  if (count == 0)
    return FrameSet();

  // The frames gathered so far, by slot; they enter the set once they agree.
  SetOrder &set_order = cycle.order;
  cycle.order.update_for(streams);
  std::vector<HeldFrame> &slots = cycle.slots;
  slots.assign(set_order.slots(), HeldFrame{});
  std::size_t holding = 0;
  // Whatever is held when a failure leaves the cycle goes back to its stream,
  // in the set's order.
  auto give_back_on_failure = on_scope_exit([&slots, &set_order] {
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      if (slots[slot].held() && slots[slot].frame() != nullptr)
        give_back_frame(set_order.stream_in(slot), slots[slot].frame_slot(), nullptr);
    }
  });

  guint64 highest = 0;
  while (true) {
    const int ready = poll(waits.data(), waits.size(), wait_timeout_ms);
    if (ready == 0)
      continue;
    if (ready < 0) {
      if (errno == EAGAIN)
        continue;
      throw ErrnoException("");
    }

    for (std::size_t i = 0; i < count; ++i) {
      HeldFrame &slot = slots[set_order.slot_of(i)];
      // A dead descriptor fails only a stream that still needs a frame; one
      // that holds its frame may still complete the set with the others.
      if (const char *problem = dead_descriptor_problem(waits[i].revents)) {
        if (!slot.held())
          throw dead_stream_failure(i, problem);
        stop_waiting_on_dead(waits[i]);
        continue;
      }
      if (slot.held() || (waits[i].revents & POLLIN) == 0)
        continue;
      ZylBuffer *buffer = zyl_stream_get_buffer(streams[i], &error);
      if (buffer == nullptr) {
        if (error != nullptr && error->code == no_buffer_ready) {
          g_clear_error(&error);
          continue;
        }
        throw library_failure(error, "zyl_stream_get_buffer");
      }
      ZylFrame *frame = zyl_buffer_get_frame(buffer);
      const guint64 timestamp = zyl_frame_get_timestamp(frame);
      waits[i].events = 0;
      if (timestamp > highest)
        highest = timestamp;
      slot.hold(frame);
      ++holding;
    }
    // A list that names a stream twice has fewer slots than streams: such a
    // set is never complete, as a map with one entry per stream never is.
    if (holding < count)
      continue;

    for (std::size_t j = 0; j < count; ++j) {
      HeldFrame &slot = slots[set_order.slot_of(j)];
      if (highest > zyl_frame_get_timestamp(slot.frame())) {
        ZylFrame *frame = slot.frame();
        give_back_frame(streams[j], &frame, nullptr);
        slot.clear();
        --holding;
        // A dead stream that needs a frame again would never get one.
        if (is_dead(waits[j]))
          throw dead_stream_failure(j, dead_descriptor_problem(waits[j].events));
        waits[j].events = POLLIN;
      }
    }
    if (holding == count) {
      FrameSet frames = set_order.make_set(slots);
      give_back_on_failure.dismiss();
      return frames;
    }
  }
}
