// What the end-to-end tests check of every run: the shape of its lines and
// that nothing it obtained from the camera was kept.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "quorlin_runner.h"
#include "synchronized_line.h"

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// The run ended by itself within its deadline, with this exit status.
inline ::testing::AssertionResult ended_with(const RunResult &run, int status) {
  if (run.timed_out)
    return ::testing::AssertionFailure() << "killed at the deadline; err: " << run.err;
  if (!run.exited)
    return ::testing::AssertionFailure() << "killed by signal " << run.signal << "; err: " << run.err;
  if (run.exit_status != status)
    return ::testing::AssertionFailure() << "exit status " << run.exit_status << "; err: " << run.err;
  return ::testing::AssertionSuccess();
}

// Every line is one timestamp three times, each followed by a space, and the
// output ends with a complete line.
inline void expect_synchronized_lines(const std::string &out) {
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unfinished line: " << out;
  unsigned long long timestamp = 0;
  for (const std::string &line : lines_of(out))
    EXPECT_TRUE(parse_synchronized_line(line, timestamp)) << "line: '" << line << "'";
}

// Every buffer fetched went back and every object was released (but for the
// settings maps that a library variant leaves to the caller).
inline void expect_all_released(const RunResult &run) {
  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("channels.alive"), "0");
  EXPECT_EQ(check_maps_alive(run.report, 0), "");
  EXPECT_EQ(run.at("misuse.count"), "0") << run.at("misuse.0");
}
