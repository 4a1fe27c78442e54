// The printed line: timestamps in the order of the stream handles' values,
// each frame given back as its timestamp is written.
#include <algorithm>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "frame_line.h"
#include "camera_fixture.h"

namespace {

class FrameLine : public VirtualCamera {
protected:
  // Streams 0, 1 and 2 by creation, each holding one frame stamped with its
  // creation index plus one, so the line shows the order of the streams.
  FrameSet fetch_one_frame_each(const std::string &more_scenario = "") {
    use("mode scripted\nstream 0 1 idle\nstream 1 2 idle\nstream 2 3 idle\n" + more_scenario);
    start_streams(3);
    FrameSet frames;
    for (ZylStream *stream : streams_) {
      GError *error = nullptr;
      pollfd wait{zyl_stream_get_fd(stream, &error), POLLIN, 0};
      EXPECT_EQ(poll(&wait, 1, 30000), 1) << "no frame within 30 s";
      ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
      EXPECT_NE(buffer, nullptr) << (error != nullptr ? error->message : "");
      g_clear_error(&error);
      if (buffer != nullptr)
        frames[stream] = zyl_buffer_get_frame(buffer);
    }
    return frames;
  }

  // Creation indexes in ascending order of the stream handles' values.
  std::vector<std::size_t> by_handle_value() const {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < streams_.size(); ++i)
      order.push_back(i);
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return std::less<ZylStream *>()(streams_[a], streams_[b]); });
    return order;
  }

  // The first count streams' stamps in that order, each followed by a space.
  std::string stamps_by_handle_value(std::size_t count) const {
    std::string stamps;
    for (std::size_t i = 0; i < count; ++i)
      stamps += std::to_string(by_handle_value()[i] + 1) + " ";
    return stamps;
  }
};

TEST_F(FrameLine, FollowsTheHandlesValuesAndGivesEveryFrameBack) {
  FrameSet frames = fetch_one_frame_each();
  ASSERT_EQ(frames.size(), 3u);
  std::string line;
  GError *error = nullptr;
  append_line_and_give_back(frames, line, &error);
  EXPECT_EQ(line, stamps_by_handle_value(3) + "\n");
  EXPECT_EQ(error, nullptr);
  give_back_all(frames);
  expect_nothing_held();
}

// The line stops after the refused frame; it and the frames after it in the
// line's order are what the caller still has to deal with.
TEST_F(FrameLine, RefusedGiveBackEndsTheLineAfterThatFrame) {
  FrameSet frames = fetch_one_frame_each("fail buffer_unref 2\n");
  ASSERT_EQ(frames.size(), 3u);
  std::string line;
  GError *error = nullptr;
  EXPECT_THROW(append_line_and_give_back(frames, line, &error), std::runtime_error);
  g_clear_error(&error);
  EXPECT_EQ(line, stamps_by_handle_value(2));
  give_back_all(frames);
  EXPECT_EQ(value("buffers.outstanding"), "1");
  EXPECT_EQ(value("stream." + std::to_string(by_handle_value()[1]) + ".held"), "1");
}

}  // namespace
