// The picture of a recording, an SVG drawn as the recording is read: a lane
// per stream, a tick per frame at its timestamp, the timestamps all streams
// share drawn across the lanes, and the gaps, failures, ends and SIGINTs
// marked. What a person looks at first when nothing comes out.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "recording_figures.h"

// Streams drawn; any more are counted in the picture's title.
constexpr std::size_t max_lanes = 24;

// A picture of several parts stacks one group per part, each with its own
// lanes and axis, in one document.
struct PlotPlace {
  bool in_group = false;  // a group of a larger document, not a document
  std::uint32_t part = 0;
  double top = 0;         // of the group in the document
};

class RecordingPlot : public RecordingListener {
public:
  // Writes the picture's frame and lanes at once; `name` titles it.
  RecordingPlot(const RecordingFigures &figures, const std::string &name, std::ostream &out,
                const PlotPlace &place = PlotPlace());
  // The height of the picture of a recording with these figures.
  static double height_of(const RecordingFigures &figures);
  // The beginning and the end of a document of groups, `height` high; the
  // caption says what the groups are.
  static void begin_document(std::ostream &out, double height, const std::string &caption);
  static void end_document(std::ostream &out);
  // The height the document's caption takes above the groups.
  static constexpr double caption_height = 30;
  void on_frame(const FrameEvent &frame) override;
  void on_end(const EndEvent &end) override;
  void on_failure(const FailureEvent &failure) override;
  void on_sigint(const SigintEvent &sigint) override;
  // A timestamp all streams share, as the matching finds it.
  void shared(std::uint64_t timestamp);
  // Closes the picture.
  void finish();

private:
  struct Lane {
    double top = 0;
    std::uint64_t common_step = 0;
    bool begun = false;
    std::uint64_t previous = 0;
    double last_x = -1;  // of the last tick drawn: ticks closer than a pixel's fifth are one
  };
  double x_of(std::uint64_t timestamp) const;
  Lane *lane(std::uint32_t stream);

  std::ostream &out_;
  PlotPlace place_;
  std::map<std::uint32_t, Lane> lanes_;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
  std::uint64_t latest_ = 0;  // the latest timestamp read, for marks that have none
  double bottom_ = 0;
  // Per label of the axis, the timestamp it stands at, and the frame nearest
  // above it that has a recorded time: the times under the axis.
  struct AxisTime {
    std::uint64_t at = 0;
    bool found = false;
    std::uint64_t timestamp = 0;
    std::uint64_t ready_ns = 0;
  };
  std::vector<AxisTime> axis_times_;
};
