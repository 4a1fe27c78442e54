// The one fixture of the tests that drive the virtual camera in their own
// process, the camera's and the tool's: a clean scenario per test, owners of
// the handles a test takes, streams made and started, and the accounting
// report key by key. Built on the library's interfaces alone.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include <glib-object.h>
#include <gtest/gtest.h>

#include "accounting_report.h"
#include "zylstream.h"
#include "zylstream_virtual.h"

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct MemoryFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};

template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;
template <typename T>
using Freed = std::unique_ptr<T, MemoryFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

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
  // Releases the streams start_streams made, then resets the camera.
  void TearDown() override;

public:
  // Puts the scenario in force (none: the live camera); every test starts
  // from zeroed accounting.
  static void use(const char *scenario);
  static void use(const std::string &scenario) { use(scenario.c_str()); }

  static AccountingReport report();
  // One value of the report; empty when the report has no such key.
  static std::string value(const std::string &key);

  // A non-blocking settings map, in five calls: made, then four values set.
  static ZylMap *settings(guint32 format, guint32 width, guint32 height);

  // A created and started stream; the settings map goes to the stream.
  static Owned<ZylStream> started(guint32 format, guint32 width, guint32 height);

  static int fd_of(ZylStream *stream) { return zyl_stream_get_fd(stream, nullptr); }

  // Fetches one buffer, failing the test if none is ready.
  static ZylBuffer *fetch(ZylStream *stream);

  static guint64 timestamp(ZylBuffer *buffer) { return zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer)); }

  static void give_back(ZylStream *stream, ZylBuffer *buffer);

protected:
  // Creates and starts count streams at 640x360, format 3; returns every
  // stream made so far. What streams_ holds is released after the test.
  std::vector<ZylStream *> start_streams(std::size_t count);

  // Nothing held, nothing misused, and no stream of start_streams ever held two buffers.
  void expect_nothing_held() const;

  std::vector<ZylStream *> streams_;
};
