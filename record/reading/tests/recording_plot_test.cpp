// The picture read back: the SVG is parsed as XML (GLib's parser, which
// refuses a document that is not well formed) and its lanes, ticks and
// marks are counted and placed.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "recording_commands.h"
#include "scratch_folder.h"

namespace {

// Draws recordings with plot_recording and checks the SVG that comes out. Each test hands the text
// of a recording to plot_of, which writes it to a scratch file, expects status 0 and no error
// text, and gives the output to parse. There the callbacks on_start and on_text fill one flat list
// of elements in document order, and the tests pick from it by class. Attributes stay strings
// until number turns one into a position.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // its own, or of a <title> inside it
};

struct Picture {
  std::vector<Element> elements;
  std::string error;  // empty: well formed

  // The pointers lead into this picture's own elements, so the picture must outlive the list; on a
  // temporary picture only a use within the same expression, such as size(), will do. The whole
  // attribute must match: an element of class "tick shared" would be found under neither word.
  std::vector<const Element *> of_class(const std::string &kind) const {
    std::vector<const Element *> found;
    for (const Element &element : elements) {
      const auto at = element.attributes.find("class");
      if (at != element.attributes.end() && at->second == kind)
        found.push_back(&element);
    }
    return found;
  }
};

void on_start(GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values, gpointer data,
              GError **) {
  auto *picture = static_cast<Picture *>(data);
  // A title gets no entry of its own, so the element it opens in is still the last of the list
  // when on_text looks for a place for the title's words.
  if (std::string(name) == "title")
    return;
  Element element{name, {}, {}};
  for (std::size_t i = 0; names[i] != nullptr; ++i)
    element.attributes[names[i]] = values[i];
  picture->elements.push_back(element);
}

void on_text(GMarkupParseContext *context, const gchar *text, gsize length, gpointer data, GError **) {
  auto *picture = static_cast<Picture *>(data);
  // The text of a <text>, or of the <title> of the element before.
  const std::string inside = g_markup_parse_context_get_element(context);
  // GLib's text is not null-terminated, so length bounds it, and it may come in pieces, so it is
  // appended. White space between other elements is dropped here.
  if ((inside == "title" || inside == "text") && !picture->elements.empty())
    picture->elements.back().text.append(text, length);
}

Picture parse(const std::string &svg) {
  Picture picture;
  GMarkupParser parser{};
  parser.start_element = on_start;
  parser.text = on_text;
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &picture, nullptr);
  GError *error = nullptr;
  // The second call finds what the first cannot: a document that stops with elements still open.
  // It runs only if the first succeeded, and whichever fails has set error, so the message can be
  // read.
  if (!g_markup_parse_context_parse(context, svg.data(), static_cast<gssize>(svg.size()), &error) ||
      !g_markup_parse_context_end_parse(context, &error)) {
    picture.error = error->message;
    g_error_free(error);
  }
  g_markup_parse_context_free(context);
  return picture;
}

Picture plot_of(const std::string &recording) {
  ScratchFolder folder;
  const std::string path = folder.path() + "/run.recording";
  // The unnamed stream closes at the end of this statement, so the text is in the file before
  // plot_recording opens it.
  std::ofstream(path) << recording;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(plot_recording(path, out, err), 0);
  EXPECT_EQ(err.str(), "");
  Picture picture = parse(out.str());
  EXPECT_EQ(picture.error, "") << out.str();
  return picture;
}

// A missing attribute or one that is no number throws, which fails the test.
double number(const Element *element, const char *name) { return std::stod(element->attributes.at(name)); }

const std::string head = "recording\nmode scripted\n";

TEST(RecordingPlot, ALanePerStreamATickPerFrameAndTheSharedTimestampsAcross) {
  const Picture picture = plot_of(head + "stream 0 100 200 300 400\nstream 1 100 200 300 400\n"
                                         "stream 2 100 150 200 250 300 350 400\n");
  ASSERT_EQ(picture.of_class("lane").size(), 3u);
  const auto ticks = picture.of_class("tick");
  // Four frames, four and seven: a timestamp on three lanes has three ticks.
  ASSERT_EQ(ticks.size(), 15u);
  std::map<std::string, double> x_of;
  for (const Element *tick : ticks) {
    // A tick stands where its timestamp is: from 100 at the left to 400 at the right.
    const std::string at = tick->attributes.at("data-timestamp");
    EXPECT_EQ(number(tick, "x1"), number(tick, "x2"));
    if (x_of.count(at) != 0) {
      EXPECT_DOUBLE_EQ(x_of[at], number(tick, "x1")) << at;
    }
    x_of[at] = number(tick, "x1");
  }
  EXPECT_LT(x_of["100"], x_of["150"]);
  // 250 lies halfway from 100 to 400, so this holds only if the axis is linear in the timestamps.
  EXPECT_NEAR(x_of["250"] - x_of["100"], (x_of["400"] - x_of["100"]) / 2, 0.02);
  const auto shared = picture.of_class("shared");
  std::vector<std::string> shared_at;
  for (const Element *line : shared) {
    shared_at.push_back(line->attributes.at("data-timestamp"));
    EXPECT_DOUBLE_EQ(number(line, "x1"), x_of[line->attributes.at("data-timestamp")]);
  }
  EXPECT_EQ(shared_at, (std::vector<std::string>{"100", "200", "300", "400"}));
}

TEST(RecordingPlot, StreamsThatShareNothingHaveNoLineAcross) {
  // Streams 0 and 2 agree on all their timestamps, yet stream 1 is 7 off: a line across needs the
  // timestamp in every stream.
  const Picture picture = plot_of(head + "stream 0 100 200 300\nstream 1 107 207 307\nstream 2 100 200 300\n");
  EXPECT_EQ(picture.of_class("tick").size(), 9u);
  EXPECT_EQ(picture.of_class("shared").size(), 0u);
}

TEST(RecordingPlot, GapsFailuresEndsAndTheSigintAreMarked) {
  const Picture picture = plot_of(head +
                                  "stream 0 100 200 300 600 700\n"
                                  "stream 1 100 200 300 600 700 hangup\n"
                                  "fail get_buffer stream 1 fetch 3 code 13 message no buffer\n"
                                  "fail get_buffer stream 0 fetch 9 code 1 message broken \x1b[2J<&>\n"
                                  "stream 2 100 200 300 600 700 error\n"
                                  "sigint wait after get_fd 9\n");
  const auto gaps = picture.of_class("gap");
  // The steps are 100, 100, 300 and 100, so each of the three streams has one gap, from 300 to
  // 600.
  ASSERT_EQ(gaps.size(), 3u);
  for (const Element *gap : gaps) {
    EXPECT_EQ(gap->attributes.at("data-from"), "300");
    EXPECT_EQ(gap->attributes.at("data-to"), "600");
  }
  ASSERT_EQ(picture.of_class("hangup").size(), 1u);
  EXPECT_EQ(picture.of_class("hangup")[0]->attributes.at("data-stream"), "1");
  ASSERT_EQ(picture.of_class("error").size(), 1u);
  EXPECT_EQ(picture.of_class("error")[0]->attributes.at("data-stream"), "2");
  const auto failures = picture.of_class("failure");
  ASSERT_EQ(failures.size(), 2u);
  // The failures come in the order of the file, not of the lanes: stream 0's is second. The parser
  // has already turned entities back into <&>, while the escape byte was written out as the four
  // characters \x1b.
  EXPECT_EQ(failures[1]->attributes.at("data-code"), "1");
  // The message reaches the picture escaped, its markup as text.
  EXPECT_EQ(failures[1]->text, "get_buffer, code 1: broken \\x1b[2J<&>, line 6");
  const auto sigints = picture.of_class("sigint");
  ASSERT_EQ(sigints.size(), 1u);
  EXPECT_EQ(sigints[0]->text, "SIGINT in the wait after get_fd 9, line 8");
}

TEST(RecordingPlot, RecordedTimesStandUnderTheAxis) {
  // The ready times are uneven on purpose: a label worked out between the first and last times
  // would put 300 at 0.6593 s, not at its own 0.1019 s.
  const Picture picture = plot_of(head +
                                  "stream 0 100@c29 ready 0.035300000 fetched 0.035310000 returned 0.035500000\n"
                                  "stream 0 200@c50 ready 0.068600000\n"
                                  "stream 0 300@c71 ready 0.101900000\n"
                                  "stream 0 400@c92 ready 1.250000000\n"
                                  "stream 0 500@c113 ready 1.283300000\n");
  const auto times = picture.of_class("axis-time");
  ASSERT_EQ(times.size(), 5u);
  // The labels stand at 100, 200, ... 500: each frame's own ready time.
  const char *expected[] = {"0.035300 s", "0.068600 s", "0.101900 s", "1.250000 s", "1.283300 s"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i]->attributes.at("data-timestamp"), std::to_string(100 * (i + 1)));
    EXPECT_EQ(times[i]->text, expected[i]);
  }
  EXPECT_EQ(plot_of(head + "stream 0 100 200\n").of_class("axis-time").size(), 0u);
}

// A long recording draws no more ticks than a lane has room for, and the
// lane still counts every frame.
TEST(RecordingPlot, TicksCloserThanAPixelAreDrawnAsOne) {
  std::string recording = head + "stream 0";
  for (int i = 0; i < 50000; ++i)
    recording += " " + std::to_string(1000 + i);
  const Picture picture = plot_of(recording + "\n");
  ASSERT_EQ(picture.of_class("lane").size(), 1u);
  EXPECT_EQ(picture.of_class("lane")[0]->attributes.at("data-frames"), "50000");
  // 50000 frames on about 820 pixels are some 61 to a pixel; the bounds let through 821 to 4105
  // ticks.
  const std::size_t ticks = picture.of_class("tick").size();
  EXPECT_GT(ticks, 820u);       // one at least every pixel of the lane
  EXPECT_LE(ticks, 5u * 821u);  // and at most one a fifth of a pixel
}

TEST(RecordingPlot, ManyStreamsDrawAFewLanesAndSaySo) {
  std::string recording = head;
  for (int i = 0; i < 100; ++i)
    recording += "stream " + std::to_string(i) + " 100 200\n";
  const Picture picture = plot_of(recording);
  // 24 lanes of two frames make the 48 ticks, and 100 less 24 the 76 streams of the title.
  EXPECT_EQ(picture.of_class("lane").size(), 24u);
  EXPECT_EQ(picture.of_class("tick").size(), 48u);
  // This is the class "title"; <title> elements never enter the list.
  const auto title = picture.of_class("title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]->text, "run.recording (76 more streams not drawn)");
}

}  // namespace
