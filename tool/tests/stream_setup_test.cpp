// Stream set-up on the virtual camera: the streams it opens, its failures,
// and what it releases on every way out.
#include <string>

#include <gtest/gtest.h>

#include "stream_setup.h"
#include "camera_fixture.h"

namespace {

class StreamSetup : public VirtualCamera {
protected:
  std::string stream_value(std::size_t index, const char *what) const {
    return value("stream." + std::to_string(index) + "." + what);
  }

  // Set-up's own objects, the filter map and the channel, are gone.
  void expect_setup_released() const {
    EXPECT_EQ(value("channels.alive"), "0");
    EXPECT_EQ(value("channels.created"), "1");
  }
};

TEST_F(StreamSetup, OpensTheFixedStreamAndTheTwoReportedSizes) {
  struct Case {
    const char *resolutions;
    const char *size1;
    const char *size2;
  };
  // An entry equal to the fixed size still gives a stream of its own, of format 3.
  const Case cases[] = {{"640x360 1280x720", "640x360", "1280x720"}, {"1920x1080 960x540", "1920x1080", "960x540"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.resolutions);
    use(std::string("mode scripted\nresolutions ") + c.resolutions + "\n");
    streams_ = open_streams(nullptr);
    ASSERT_EQ(streams_.size(), 3u);
    const char *sizes[] = {"1920x1080", c.size1, c.size2};
    const char *formats[] = {"0", "3", "3"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(stream_value(i, "size"), sizes[i]);
      EXPECT_EQ(stream_value(i, "format"), formats[i]);
      EXPECT_EQ(stream_value(i, "started"), "1");
      EXPECT_EQ(stream_value(i, "settings"),
                std::string("format=") + formats[i] + " width=" + std::to_string(std::stoi(sizes[i])) + " height=" +
                    std::string(sizes[i]).substr(std::string(sizes[i]).find('x') + 1) + " socket.blocking=false");
    }
    expect_setup_released();
    // Only the three settings maps live on, owned by their streams.
    EXPECT_EQ(value("maps.alive"), "3");
    release_streams(streams_);
    EXPECT_EQ(value("maps.alive"), "0");
    EXPECT_EQ(value("streams.alive"), "0");
  }
}

// Each row makes one step of set-up fail; set-up must report the library's
// text (or its own, for a wrong count) and release what it obtained.
struct FailureCase {
  const char *name;
  const char *scenario;
  const char *message;
  int streams_created;
  const char *started;     // per stream created, whether it was started: "110" for 1 and 2 but not 3
  const char *maps_alive;  // settings maps never handed to a stream
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const FailureCase &row, std::ostream *out) { *out << row.name; }

class SetupFailure : public StreamSetup, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailure, ReportsAndReleasesWhatItObtained) {
  const FailureCase &c = GetParam();
  use(std::string("mode scripted\n") + c.scenario);
  try {
    streams_ = open_streams(nullptr);
    ADD_FAILURE() << "set-up did not fail";
  } catch (const std::runtime_error &failure) {
    EXPECT_STREQ(failure.what(), c.message);
  }
  EXPECT_EQ(value("streams.created"), std::to_string(c.streams_created));
  for (int i = 0; i < c.streams_created; ++i)
    EXPECT_EQ(stream_value(i, "started"), std::string(1, c.started[i])) << "stream " << i;
  EXPECT_EQ(value("streams.alive"), "0");
  EXPECT_EQ(value("channels.alive"), "0");
  EXPECT_EQ(value("maps.alive"), c.maps_alive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailure,
    ::testing::Values(
        FailureCase{"ChannelMissing", "channel missing\n", "video channel 1 is not available", 0, "", "0"},
        FailureCase{"QueryFails", "fail get_resolutions 1 message no answer\n", "no answer", 0, "", "0"},
        FailureCase{"NoResolution", "resolutions\n", "channel 1 reported 0 minmax resolutions for format 3, expected 2",
                    0, "", "0"},
        FailureCase{"OneResolution", "resolutions 640x360\n",
                    "channel 1 reported 1 minmax resolutions for format 3, expected 2", 0, "", "0"},
        FailureCase{"ThreeResolutions", "resolutions 640x360 960x540 1280x720\n",
                    "channel 1 reported 3 minmax resolutions for format 3, expected 2", 0, "", "0"},
        FailureCase{"SecondStreamNotCreated", "fail stream_new 2 message no such size\n", "no such size", 1, "1", "1"},
        // The first two streams were created and started before the third start.
        FailureCase{"ThirdStartFails", "fail stream_start 3 message sensor busy\n", "sensor busy", 3, "110", "0"},
        FailureCase{"StartFailsWithoutError", "fail stream_start 1 silent\n",
                    "zyl_stream_start failed without an error message", 1, "0", "2"}),
    [](const ::testing::TestParamInfo<FailureCase> &row) { return row.param.name; });

}  // namespace
