// Live mode's latency record: from the moment the last frame of a capture
// instant became ready to the moment the last of them was given back.
#include "set_latency.h"

#include <algorithm>
#include <new>

namespace vcam {

namespace {

// About ten hours at 30 frames per second; later sets are counted, not kept.
constexpr std::size_t samples_kept = 1u << 20;

gint64 nearest_rank(const std::vector<gint64> &sorted, double fraction) {
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

bool SetLatency::given_back(guint64 timestamp, gint64 ready_ns, gint64 now_ns, std::size_t streams) {
  Pending *const begin = pending_.data();
  Pending *const end = begin + pending_count_;
  Pending *pending = std::find_if(begin, end, [&](const Pending &p) { return p.timestamp == timestamp; });
  if (pending == end) {
    *end = Pending{timestamp, 0, 0};
    ++pending_count_;
  }
  pending->last_ready = std::max(pending->last_ready, ready_ns);
  const gint64 latency = now_ns - pending->last_ready;
  const bool complete = ++pending->given_back >= streams;
  // A complete instant leaves the record; so does the oldest once too many wait.
  if (complete || pending_count_ > pending_kept) {
    auto older = [](const Pending &a, const Pending &b) { return a.timestamp < b.timestamp; };
    Pending *const forgotten = complete ? pending : std::min_element(begin, begin + pending_count_, older);
    *forgotten = pending_[--pending_count_];
  }
  if (!complete)
    return true;
  ++sets_;
  if (samples_.size() >= samples_kept)
    return true;
  try {
    samples_.push_back(latency);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void SetLatency::report(ReportSink &out) {
  if (sets_ == 0)
    return;
  out.put("latency.sets=", sets_, "\n");
  if (samples_.empty())
    return;
  std::sort(samples_.begin(), samples_.end());
  out.put("latency.p50_ns=", nearest_rank(samples_, 0.50), "\n");
  out.put("latency.p99_ns=", nearest_rank(samples_, 0.99), "\n");
  out.put("latency.max_ns=", samples_.back(), "\n");
}

}  // namespace vcam
