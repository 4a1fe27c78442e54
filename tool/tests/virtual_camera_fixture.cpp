// A test fixture that loads a virtual camera scenario and reads its accounting.
#include "virtual_camera_fixture.h"

#include <sstream>

#include <zylstream_virtual.h>

#include "accounting_report.h"
#include "glib_handles.h"
#include "stream_setup.h"

// Runs even after a test that has already released streams_ itself, so release_streams must accept
// the same list again.
void VirtualCameraTest::TearDown() { release_streams(streams_); }

void VirtualCameraTest::load(const std::string &scenario) {
  GError *error = nullptr;
  const gboolean loaded = zyl_virtual_reset(scenario.c_str(), &error);
  ASSERT_TRUE(loaded) << (error != nullptr ? error->message : "no message");
}

// Appends to streams_, so a second call adds to the streams of the first. A stream joins the list
// only once started: if the third of 3 fails, the list returned holds 2.
StreamList VirtualCameraTest::start_streams(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    GError *error = nullptr;
    ZylStream *stream = zyl_stream_new(make_stream_settings(3, 640, 360), nullptr, &error);
    EXPECT_NE(stream, nullptr) << (error != nullptr ? error->message : "no message");
    // The null check comes first, so zyl_stream_start never gets a null stream.
    if (stream == nullptr || !zyl_stream_start(stream, &error)) {
      ADD_FAILURE() << "cannot start stream " << i << ": " << (error != nullptr ? error->message : "");
      g_clear_error(&error);
      break;
    }
    streams_.push_back(stream);
  }
  return streams_;
}

std::map<std::string, std::string> VirtualCameraTest::report() const {
  GMemoryPtr<gchar> text(zyl_virtual_report());
  std::istringstream in(text.get());
  return parse_accounting_report(in);
}

std::string VirtualCameraTest::report_value(const std::string &key) const {
  const auto values = report();
  const auto found = values.find(key);
  // A missing key gives a text that names it, such as "<missing maps.alive>", so a comparison with
  // "0" fails and shows which key was absent.
  return found == values.end() ? std::string("<missing " + key + ">") : found->second;
}

void VirtualCameraTest::expect_nothing_held() const {
  // One report serves all the checks below, so they describe the same moment.
  const auto values = report();
  EXPECT_EQ(values.at("buffers.outstanding"), "0");
  EXPECT_EQ(values.at("misuse.count"), "0") << (values.count("misuse.0") ? values.at("misuse.0") : "");
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const std::string key = "stream." + std::to_string(i) + ".max_held";
    // At most 1, not exactly 1, because a stream that delivered no frame passes too.
    EXPECT_LE(std::stoi(values.at(key)), 1) << key;
  }
}
