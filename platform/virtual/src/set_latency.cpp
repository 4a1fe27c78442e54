// Live mode's latency record: from the moment the last frame of a capture
// instant became ready to the moment the last of them was given back.
#include "set_latency.h"

#include <algorithm>

namespace vcam {

namespace {

// An instant some stream dropped never completes; the oldest pending ones
// are forgotten so that the record stays small.
constexpr std::size_t pending_kept = 64;
// About ten hours at 30 frames per second; later sets are counted, not kept.
constexpr std::size_t samples_kept = 1u << 20;

gint64 nearest_rank(const std::vector<gint64> &sorted, double fraction) {
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

void SetLatency::given_back(guint64 timestamp, gint64 ready_ns, gint64 now_ns, std::size_t streams) {
  Pending &pending = pending_[timestamp];
  pending.last_ready = std::max(pending.last_ready, ready_ns);
  if (++pending.given_back < streams) {
    if (pending_.size() > pending_kept)
      pending_.erase(pending_.begin());
    return;
  }
  ++sets_;
  if (samples_.size() < samples_kept)
    samples_.push_back(now_ns - pending.last_ready);
  pending_.erase(timestamp);
}

std::string SetLatency::report() const {
  if (samples_.empty())
    return {};
  std::vector<gint64> sorted(samples_);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  out += "latency.sets=" + std::to_string(sets_) + "\n";
  out += "latency.p50_ns=" + std::to_string(nearest_rank(sorted, 0.50)) + "\n";
  out += "latency.p99_ns=" + std::to_string(nearest_rank(sorted, 0.99)) + "\n";
  out += "latency.max_ns=" + std::to_string(sorted.back()) + "\n";
  return out;
}

}  // namespace vcam
