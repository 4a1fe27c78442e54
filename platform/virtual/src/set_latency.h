// Live mode's latency record: from the moment the last frame of a capture
// instant became ready to the moment the last of them was given back.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <glib.h>

namespace vcam {

class SetLatency {
public:
  // A frame of the instant `timestamp`, ready since ready_ns, went back at
  // now_ns; the instant is complete once `streams` frames of it went back.
  void given_back(guint64 timestamp, gint64 ready_ns, gint64 now_ns, std::size_t streams);
  // The latency.* report lines; none before the first complete instant.
  std::string report() const;

private:
  struct Pending {
    gint64 last_ready = 0;
    std::size_t given_back = 0;
  };
  std::map<guint64, Pending> pending_;
  std::vector<gint64> samples_;
  guint64 sets_ = 0;
};

}  // namespace vcam
