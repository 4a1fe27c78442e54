// Live mode's latency record: from the moment the last frame of a capture
// instant became ready to the moment the last of them was given back.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <glib.h>

#include "report_sink.h"

namespace vcam {

class SetLatency {
public:
  // A frame of the instant `timestamp`, ready since ready_ns, went back at
  // now_ns; the instant is complete once `streams` frames of it went back.
  // False when the instant was complete but memory for its sample ran out:
  // the set is counted, its sample dropped.
  bool given_back(guint64 timestamp, gint64 ready_ns, gint64 now_ns, std::size_t streams);
  // The latency.* report lines; none before the first complete instant.
  // Sorts the samples it keeps, which needs no memory.
  void report(ReportSink &out);

private:
  struct Pending {
    guint64 timestamp = 0;
    gint64 last_ready = 0;
    std::size_t given_back = 0;
  };
  // An instant some stream dropped never completes; beyond this many, the
  // oldest pending one is forgotten, so that the record stays small and a
  // give-back never allocates for it.
  static constexpr std::size_t pending_kept = 64;

  std::array<Pending, pending_kept + 1> pending_{};
  std::size_t pending_count_ = 0;
  std::vector<gint64> samples_;
  guint64 sets_ = 0;
};

}  // namespace vcam
