// The virtual camera's test fixture.
#include "camera_fixture.h"

#include <sstream>

// Turns the library's C calls into steps a test can chain, so a failing call shows up as a test
// failure carrying the library's own message. The static helpers work on streams the test owns,
// while start_streams keeps its streams in streams_, where TearDown drops them before it resets
// the camera. The accounting is fetched and parsed anew for each question, so a value read earlier
// does not follow later calls.
void VirtualCamera::TearDown() {
  for (ZylStream *stream : streams_) {
    if (stream != nullptr)
      g_object_unref(stream);
  }
  streams_.clear();
  zyl_virtual_reset(nullptr, nullptr);
}

void VirtualCamera::use(const char *scenario) {
  GError *error = nullptr;
  // ASSERT_TRUE returns from this function only, so a test whose scenario is refused still runs on
  // after the failure is recorded.
  ASSERT_TRUE(zyl_virtual_reset(scenario, &error)) << (error != nullptr ? error->message : "no message");
}

AccountingReport VirtualCamera::report() {
  Freed<gchar> text(zyl_virtual_report());
  std::istringstream in(text != nullptr ? text.get() : "");
  return parse_accounting_report(in);
}

std::string VirtualCamera::value(const std::string &key) { return report()[key]; }

ZylMap *VirtualCamera::settings(guint32 format, guint32 width, guint32 height) {
  ZylMap *map = zyl_map_new();
  zyl_map_set_uint32(map, "format", format);
  zyl_map_set_uint32(map, "width", width);
  zyl_map_set_uint32(map, "height", height);
  zyl_map_set_boolean(map, "socket.blocking", FALSE);
  return map;
}

Owned<ZylStream> VirtualCamera::started(guint32 format, guint32 width, guint32 height) {
  GError *error = nullptr;
  Owned<ZylStream> stream(zyl_stream_new(settings(format, width, height), nullptr, &error));
  EXPECT_TRUE(stream) << error->message;
  // A stream that fails to start is still returned, with the failure recorded, so the caller gets
  // a non-null owner either way.
  if (stream && !zyl_stream_start(stream.get(), &error))
    ADD_FAILURE() << error->message;
  return stream;
}

ZylBuffer *VirtualCamera::fetch(ZylStream *stream) {
  GError *error = nullptr;
  ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
  ErrorPtr owned(error);
  EXPECT_NE(buffer, nullptr) << (error != nullptr ? error->message : "no error");
  return buffer;
}

void VirtualCamera::give_back(ZylStream *stream, ZylBuffer *buffer) {
  GError *error = nullptr;
  // The call gets the address of this function's own copy, so the null check below says nothing of
  // the caller's pointer, which keeps its old value.
  EXPECT_TRUE(zyl_stream_buffer_unref(stream, &buffer, &error)) << error->message;
  EXPECT_EQ(buffer, nullptr);
}

std::vector<ZylStream *> VirtualCamera::start_streams(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    GError *error = nullptr;
    ZylStream *stream = zyl_stream_new(settings(3, 640, 360), nullptr, &error);
    EXPECT_NE(stream, nullptr) << (error != nullptr ? error->message : "no message");
    if (stream == nullptr || !zyl_stream_start(stream, &error)) {
      ADD_FAILURE() << "cannot start stream " << i << ": " << (error != nullptr ? error->message : "");
      g_clear_error(&error);
      if (stream != nullptr)
        g_object_unref(stream);
      break;
    }
    // Only started streams are kept; one that failed was released above, so the result may be
    // shorter than count.
    streams_.push_back(stream);
  }
  return streams_;
}

void VirtualCamera::expect_nothing_held() const {
  AccountingReport values = report();
  EXPECT_EQ(values["buffers.outstanding"], "0");
  EXPECT_EQ(values["misuse.count"], "0") << values["misuse.0"];
  // The index doubles as the report's stream number, which holds only when the test created no
  // other stream since the reset.
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const std::string key = "stream." + std::to_string(i) + ".max_held";
    // Stops here on a missing key, because std::stoi throws on empty text.
    ASSERT_NE(values[key], "") << key;
    EXPECT_LE(std::stoi(values[key]), 1) << key;
  }
}
