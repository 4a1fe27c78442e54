/*
 * Draws a recording as SVG, written straight to the stream as events arrive. It works from figures
 * gathered beforehand: the constructor takes the time range, the lanes and each lane's usual step
 * from them, and the handlers then place marks on that fixed scale. Lanes remember their previous
 * frame, to find gaps and to thin out ticks, while latest_ gives a place to marks that have no
 * timestamp. finish() has to come last, since it writes the times on_frame collected and closes
 * the element the constructor opened.
 */
#include "recording_plot.h"

#include <algorithm>
#include <cstdio>

#include "escaped_text.h"

namespace {

constexpr double width = 960;
constexpr double left = 110;
constexpr double right = 30;
constexpr double top_margin = 40;
constexpr double lane_height = 36;
constexpr double axis_height = 64;

// Text for an SVG document: escaped for the terminal first (XML allows no
// control characters), then for XML.
std::string xml_text(const std::string &text) {
  std::string out;
  // One pass over the characters, so the ampersand of an entity just written is not escaped again.
  for (const char c : escaped(text)) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Fixed notation with two decimals, whatever format the output stream is set to.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

// Has to agree with the height the constructor works out, or stacked groups would overlap or drift
// apart. Two streams give 40 + 2 * 36 + 64 = 176. Streams without frames count, as they get lanes
// too.
double RecordingPlot::height_of(const RecordingFigures &figures) {
  return top_margin + lane_height * static_cast<double>(std::min(figures.streams.size(), max_lanes)) + axis_height;
}

void RecordingPlot::begin_document(std::ostream &out, double height, const std::string &caption) {
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text class=\"parts\" x=\"" << left << "\" y=\"20\">" << xml_text(caption) << "</text>\n";
}

void RecordingPlot::end_document(std::ostream &out) { out << "</svg>\n"; }

RecordingPlot::RecordingPlot(const RecordingFigures &figures, const std::string &name, std::ostream &out,
                             const PlotPlace &place)
    : out_(out), place_(place) {
  bool any = false;
  for (const auto &[index, stream] : figures.streams) {
    // A stream without frames still has first and last at 0, which would stretch the axis down to
    // 0.
    if (stream.frames == 0)
      continue;
    // These are the first and last frames read, not the extremes. After a backwards step a
    // timestamp can lie outside the range, and x_of then moves it to the edge.
    low_ = any ? std::min(low_, stream.first) : stream.first;
    high_ = any ? std::max(high_, stream.last) : stream.last;
    any = true;
  }
  std::size_t drawn = 0;
  for (const auto &[index, stream] : figures.streams) {
    // The map is ordered, so the lanes go to the lowest stream indexes.
    if (drawn == max_lanes)
      break;
    Lane lane;
    lane.top = top_margin + lane_height * static_cast<double>(drawn++);
    // Kept for the gap test in on_frame; 0 turns that test off for the lane.
    lane.common_step = stream.steps.most_common().first;
    lanes_[index] = lane;
  }
  bottom_ = top_margin + lane_height * static_cast<double>(drawn);
  const double height = bottom_ + axis_height;
  if (place_.in_group) {
    // Its own lanes and axis: the parts' timestamps need not be comparable.
    out_ << "<g class=\"part\" data-part=\"" << place_.part << "\" transform=\"translate(0 " << number(place_.top)
         << ")\" data-low=\"" << low_ << "\" data-high=\"" << high_ << "\">\n";
  } else {
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
         << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\""
         << " data-low=\"" << low_ << "\" data-high=\"" << high_ << "\">\n"
         << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  }
  std::string title = name;
  if (figures.streams.size() > drawn)
    title += " (" + std::to_string(figures.streams.size() - drawn) + " more streams not drawn)";
  out_ << "<text class=\"title\" x=\"" << left << "\" y=\"20\">" << xml_text(title) << "</text>\n";
  for (const auto &[index, lane] : lanes_) {
    const StreamFigures &stream = figures.streams.at(index);
    // The fill alternates by lane number, recovered from the position: a top of 76 gives (76 - 40)
    // / 36 = 1, an odd lane.
    out_ << "<rect class=\"lane\" data-stream=\"" << index << "\" data-frames=\"" << stream.frames << "\" x=\""
         << left << "\" y=\"" << number(lane.top + 4) << "\" width=\"" << width - left - right << "\" height=\""
         << lane_height - 8 << "\" fill=\"" << (static_cast<int>((lane.top - top_margin) / lane_height) % 2 != 0 ? "#e8edf4" : "#f4f6f9")
         << "\"/>\n"
         << "<text x=\"8\" y=\"" << number(lane.top + lane_height / 2 + 4) << "\">stream " << index << "</text>\n";
  }
  // The axis: the first and last timestamps, and three between.
  out_ << "<line class=\"axis\" x1=\"" << left << "\" y1=\"" << bottom_ + 6 << "\" x2=\"" << width - right
       << "\" y2=\"" << bottom_ + 6 << "\" stroke=\"black\"/>\n";
  for (int i = 0; i <= 4; ++i) {
    // Multiplying in long double avoids the 64-bit overflow a wide range times i could cause. A
    // range of 1000 to 2000 puts labels at 1000, 1250, 1500, 1750 and 2000; the later ones are
    // written as distances from the first, such as +250.
    const std::uint64_t at = low_ + static_cast<std::uint64_t>(static_cast<long double>(high_ - low_) * i / 4);
    const double x = x_of(at);
    // on_frame looks for a recorded time for each of these, and finish() writes those found.
    axis_times_.push_back(AxisTime{at, false, 0, 0});
    out_ << "<line x1=\"" << number(x) << "\" y1=\"" << bottom_ + 6 << "\" x2=\"" << number(x) << "\" y2=\""
         << bottom_ + 11 << "\" stroke=\"black\"/>\n"
         << "<text class=\"axis-label\" x=\"" << number(x) << "\" y=\"" << bottom_ + 25
         << "\" text-anchor=\"" << (i == 0 ? "start" : i == 4 ? "end" : "middle") << "\">"
         << (i == 0 ? std::to_string(at) : "+" + std::to_string(at - low_)) << "</text>\n";
  }
  out_ << "<text x=\"" << width - right << "\" y=\"" << bottom_ + 56
       << "\" text-anchor=\"end\">timestamps (grey: seconds since the recording began); shared by all: green, "
          "gap: orange, failure: red, end: black, SIGINT: dashed</text>\n";
}

double RecordingPlot::x_of(std::uint64_t timestamp) const {
  // A single timestamp has no range to divide by, so it stands in the middle, at 520.
  if (high_ == low_)
    return left + (width - left - right) / 2;
  // Clamping comes before the subtraction, which is unsigned and would wrap for a timestamp below
  // low_. Halfway through the range gives 110 + 0.5 * 820 = 520.
  const long double share =
      static_cast<long double>(std::min(std::max(timestamp, low_), high_) - low_) / static_cast<long double>(high_ - low_);
  return left + static_cast<double>(share) * (width - left - right);
}

RecordingPlot::Lane *RecordingPlot::lane(std::uint32_t stream) {
  const auto found = lanes_.find(stream);
  return found == lanes_.end() ? nullptr : &found->second;
}

void RecordingPlot::on_frame(const FrameEvent &frame) {
  if (!frame.fetched)
    return;
  // Updated before the lane is looked up, so frames of streams that are not drawn also move the
  // marks placed by latest_.
  latest_ = std::max(latest_, frame.timestamp);
  for (AxisTime &label : axis_times_) {
    // Keeps the smallest timestamp at or past the label over all streams, because frames need not
    // be read in timestamp order.
    if (frame.ready_ns > 0 && frame.timestamp >= label.at && (!label.found || frame.timestamp < label.timestamp)) {
      label.found = true;
      label.timestamp = frame.timestamp;
      label.ready_ns = frame.ready_ns;
    }
  }
  Lane *drawn = lane(frame.stream);
  if (drawn == nullptr)
    return;
  const double x = x_of(frame.timestamp);
  const std::uint64_t common = drawn->common_step;
  // A gap is a step of more than one and a half usual steps, in whole numbers: with a usual step
  // of 33 the limit is 49, so 50 is marked and 49 is not.
  if (drawn->begun && frame.timestamp > drawn->previous && common > 0 &&
      frame.timestamp - drawn->previous > common + common / 2) {
    const double from = x_of(drawn->previous);
    out_ << "<rect class=\"gap\" data-stream=\"" << frame.stream << "\" data-from=\"" << drawn->previous
         << "\" data-to=\"" << frame.timestamp << "\" x=\"" << number(from) << "\" y=\"" << number(drawn->top + 4)
         << "\" width=\"" << number(std::max(x - from, 0.5)) << "\" height=\"" << lane_height - 8
         << "\" fill=\"orange\" fill-opacity=\"0.35\"/>\n";
  }
  // Set before the early return below, so a frame whose tick is left out still counts as the
  // previous one for the gap test.
  drawn->begun = true;
  drawn->previous = frame.timestamp;
  // The distance is taken from the last tick drawn, not the last frame, so a dense run still gets
  // a tick about every 0.2 units. A frame that lies further left is drawn, however close.
  if (drawn->last_x >= 0 && x - drawn->last_x < 0.2 && x >= drawn->last_x)
    return;
  drawn->last_x = x;
  out_ << "<line class=\"tick\" data-stream=\"" << frame.stream << "\" data-timestamp=\"" << frame.timestamp
       << "\" x1=\"" << number(x) << "\" y1=\"" << number(drawn->top + 8) << "\" x2=\"" << number(x) << "\" y2=\""
       << number(drawn->top + lane_height - 8) << "\" stroke=\"#2b5fa8\"/>\n";
}

void RecordingPlot::shared(std::uint64_t timestamp) {
  const double x = x_of(timestamp);
  out_ << "<line class=\"shared\" data-timestamp=\"" << timestamp << "\" x1=\"" << number(x) << "\" y1=\""
       << top_margin << "\" x2=\"" << number(x) << "\" y2=\"" << bottom_ << "\" stroke=\"green\" stroke-opacity=\"0.5\"/>\n";
}

void RecordingPlot::on_end(const EndEvent &end) {
  Lane *drawn = lane(end.stream);
  if (drawn == nullptr || end.ending == StreamEnding::idle)
    return;
  // A stream that ended before its first frame is marked at the left edge. The 3 added below keeps
  // the mark clear of the last tick.
  const double x = drawn->begun ? x_of(drawn->previous) : left;
  out_ << "<rect class=\"" << (end.ending == StreamEnding::hangup ? "hangup" : "error") << "\" data-stream=\""
       << end.stream << "\" x=\"" << number(x + 3) << "\" y=\"" << number(drawn->top + 4) << "\" width=\"4\" height=\""
       << lane_height - 8 << "\" fill=\"black\"><title>"
       << (end.ending == StreamEnding::hangup ? "hung up" : "descriptor error") << ", line " << end.line
       << "</title></rect>\n";
}

void RecordingPlot::on_failure(const FailureEvent &failure) {
  Lane *drawn = failure.per_stream ? lane(failure.stream) : nullptr;
  // A failure of the process, or of a stream with no lane or no frame yet, stands at the latest
  // timestamp read.
  const double x = drawn != nullptr && drawn->begun ? x_of(drawn->previous) : x_of(latest_);
  // Without a lane the circle sits just above the first one, at 34.
  const double y = drawn != nullptr ? drawn->top + lane_height / 2 : top_margin - 6;
  const std::string text = vcam::op_name(failure.op) + std::string(failure.silent ? ", silent" : ", code " + std::to_string(failure.code) + ": " +
                                                                          failure.message);
  out_ << "<circle class=\"failure\" data-stream=\"" << (failure.per_stream ? std::to_string(failure.stream) : "")
       << "\" data-code=\"" << failure.code << "\" cx=\"" << number(x) << "\" cy=\"" << number(y)
       << "\" r=\"4\" fill=\"" << (failure.code == 13 ? "#e8a0a0" : "red") << "\"><title>" << xml_text(text)
       << ", line " << failure.line << "</title></circle>\n";
}

void RecordingPlot::on_sigint(const SigintEvent &sigint) {
  // The event has no timestamp, so the line's place depends on the frames already read.
  const double x = x_of(latest_);
  out_ << "<line class=\"sigint\" x1=\"" << number(x) << "\" y1=\"" << top_margin - 10 << "\" x2=\"" << number(x)
       << "\" y2=\"" << bottom_ << "\" stroke=\"purple\" stroke-dasharray=\"4 3\"><title>SIGINT "
       << (sigint.during_wait ? "in the wait after " : "in ") << vcam::op_name(sigint.op) << " " << sigint.count
       << ", line " << sigint.line << "</title></line>\n";
}

void RecordingPlot::finish() {
  // The recorded time at each label: when the first frame at or past its
  // timestamp was ready, in seconds since the recording began.
  for (std::size_t i = 0; i < axis_times_.size(); ++i) {
    const AxisTime &label = axis_times_[i];
    if (!label.found)
      continue;
    char seconds[40];
    // Integer arithmetic cuts to whole microseconds without rounding: 1234567890 ns becomes
    // "1.234567 s".
    std::snprintf(seconds, sizeof seconds, "%llu.%06llu s", static_cast<unsigned long long>(label.ready_ns / 1000000000),
                  static_cast<unsigned long long>(label.ready_ns / 1000 % 1000000));
    out_ << "<text class=\"axis-time\" data-timestamp=\"" << label.timestamp << "\" data-ready-ns=\"" << label.ready_ns
         << "\" x=\"" << number(x_of(label.at)) << "\" y=\"" << bottom_ + 38 << "\" text-anchor=\""
         << (i == 0 ? "start" : i + 1 == axis_times_.size() ? "end" : "middle") << "\" fill=\"#555\">" << seconds
         << "</text>\n";
  }
  // Has to make the same choice as the constructor, which opened either a group or a whole
  // document.
  out_ << (place_.in_group ? "</g>\n" : "</svg>\n");
}
