// Shared fixture of the virtual camera's tests: a clean scenario per test, handle owners, report lookup.
#pragma once

#include <poll.h>

#include <map>
#include <sstream>
#include <string>

#include <glib-object.h>
#include <gtest/gtest.h>

#include "accounting_report.h"
#include "glib_handles.h"
#include "stream_setup.h"
#include "zylstream.h"
#include "zylstream_virtual.h"

template <typename T>
using Owned = GObjectPtr<T>;
using ErrorPtr = GErrorPtr;

constexpr guint64 live_period_ns = 33'333'333;
constexpr int deadline_ms = 10'000;

// Poll result of one descriptor: its revents, 0 on time-out.
inline short poll_one(int fd, int timeout_ms) {
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, timeout_ms) > 0 ? wait.revents : 0;
}

class VirtualCamera : public ::testing::Test {
protected:
  void SetUp() override { use(nullptr); }
  void TearDown() override { zyl_virtual_reset(nullptr, nullptr); }

public:
  static void use(const char *scenario) {
    GError *error = nullptr;
    ASSERT_TRUE(zyl_virtual_reset(scenario, &error)) << error->message;
  }

  static AccountingReport report() {
    GMemoryPtr<gchar> text(zyl_virtual_report());
    std::istringstream in(text.get());
    return parse_accounting_report(in);
  }

  static std::string value(const std::string &key) { return report()[key]; }

  // The tool's own non-blocking settings map, five calls.
  static ZylMap *settings(guint32 format, guint32 width, guint32 height) {
    return make_stream_settings(format, width, height);
  }

  // A created and started stream; the settings map goes to the stream.
  static Owned<ZylStream> started(guint32 format, guint32 width, guint32 height) {
    GError *error = nullptr;
    Owned<ZylStream> stream(zyl_stream_new(settings(format, width, height), nullptr, &error));
    EXPECT_TRUE(stream) << error->message;
    if (stream && !zyl_stream_start(stream.get(), &error))
      ADD_FAILURE() << error->message;
    return stream;
  }

  static int fd_of(ZylStream *stream) { return zyl_stream_get_fd(stream, nullptr); }

  // Fetches one buffer, failing the test if none is ready.
  static ZylBuffer *fetch(ZylStream *stream) {
    GError *error = nullptr;
    ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
    ErrorPtr owned(error);
    EXPECT_NE(buffer, nullptr) << (error != nullptr ? error->message : "no error");
    return buffer;
  }

  static guint64 timestamp(ZylBuffer *buffer) { return zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer)); }

  static void give_back(ZylStream *stream, ZylBuffer *buffer) {
    GError *error = nullptr;
    EXPECT_TRUE(zyl_stream_buffer_unref(stream, &buffer, &error)) << error->message;
    EXPECT_EQ(buffer, nullptr);
  }
};
