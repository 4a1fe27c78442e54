// A test fixture that loads a virtual camera scenario and reads its accounting.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "stream_handles.h"

class VirtualCameraTest : public ::testing::Test {
protected:
  void TearDown() override;

  // Replaces the camera's scenario; every test starts from zeroed accounting.
  void load(const std::string &scenario);

  // Creates and starts count streams at 640x360, format 3; released after the test.
  StreamList start_streams(std::size_t count);

  // The camera's accounting report, key by key.
  std::map<std::string, std::string> report() const;
  std::string report_value(const std::string &key) const;

  // Nothing held, nothing misused, and no stream ever held two buffers.
  void expect_nothing_held() const;

  StreamList streams_;
};
