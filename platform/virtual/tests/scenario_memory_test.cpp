// A scenario file that cannot be loaded for lack of memory is a bad scenario
// naming the file, never a scenario cut short or the live camera in its place.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "camera_fixture.h"
#include "refusals.h"

namespace {

using ScenarioMemory = VirtualCamera;

// What one way of loading answered while allocations were refused.
struct Attempt {
  long allocations = 0;  // tried while refusing
  std::string message;   // of the failed call; empty when it succeeded
};

std::string taken(GError *error) {
  std::string message = error != nullptr ? error->message : "";
  if (error != nullptr)
    g_error_free(error);
  return message;
}

// The library loading ZYL_VCAM_SCENARIO in its first call, as in a process of quorlin.
Attempt first_call_loads(long nth, bool onward) {
  GError *error = nullptr;
  zyl_virtual_unload();
  refuse_allocation(nth, onward);
  ZylChannel *channel = zyl_channel_get(1, &error);
  Attempt attempt{stop_refusing(), taken(error)};
  if (channel != nullptr)
    g_object_unref(channel);
  return attempt;
}

std::string scenario_path;

// Descriptors open in this process (the one that reads them included).
int open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int count = 0;
  while (readdir(dir) != nullptr)
    ++count;
  closedir(dir);
  return count;
}

Attempt reset_loads(long nth, bool onward) {
  GError *error = nullptr;
  refuse_allocation(nth, onward);
  const gboolean loaded = zyl_virtual_reset_from_file(scenario_path.c_str(), &error);
  Attempt attempt{stop_refusing(), taken(error)};
  EXPECT_EQ(loaded != FALSE, attempt.message.empty());
  return attempt;
}

// Every allocation of a load is refused in turn, once alone and once with
// every one after it. A refusal inside the load makes the scenario bad for
// good; one outside it fails that call alone, and then either the file's
// scenario is in force, whole, or (a failed reset) the one before it. No
// refusal leaves the file open.
TEST_F(ScenarioMemory, RefusedAllocationsMakeABadScenarioNamingTheFile) {
  if (!library_allocations_refusable()) {
    GTEST_SKIP() << "the library's allocations do not reach this program's operator new";
  }
  gchar *path = nullptr;
  const int fd = g_file_open_tmp("vcam-XXXXXX.scenario", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  scenario_path = path;
  g_free(path);
  // The mode comes last: a scenario cut short at any line runs live.
  std::ofstream(scenario_path) << "# each line is in force only if every line before it was read\n"
                                  "rate 50\n"
                                  "pool 2\n"
                                  "resolutions 320x180 2560x1440\n"
                                  "fail get_buffer 3 code 13 message no buffer yet\n"
                                  "mode flood\n";
  ASSERT_EQ(setenv("ZYL_VCAM_SCENARIO", scenario_path.c_str(), 1), 0);
  const std::string out_of_memory = scenario_path + ": cannot load scenario file: out of memory";
  const int descriptors = open_descriptors();
  ASSERT_GT(descriptors, 0);

  struct Way {
    const char *name;
    std::function<Attempt(long, bool)> attempt;
    std::string refused_outside;  // message of a refusal outside the load
    const char *mode_after;       // in force after such a refusal
  };
  const Way ways[] = {
      {"first call", first_call_loads, "zyl_channel_get: std::bad_alloc", "flood"},
      {"reset from file", reset_loads, "zyl_virtual_reset_from_file: std::bad_alloc", "live"},
  };
  for (const Way &way : ways) {
    for (const bool onward : {false, true}) {
      long inside_load = 0;
      for (long nth = 1; nth < 100'000; ++nth) {
        SCOPED_TRACE(std::string(way.name) + (onward ? ", from allocation " : ", allocation ") + std::to_string(nth) +
                     " refused");
        use(nullptr);
        const Attempt attempt = way.attempt(nth, onward);
        EXPECT_EQ(open_descriptors(), descriptors) << "the scenario file was left open";
        if (attempt.allocations < nth) {
          EXPECT_EQ(attempt.message, "");
          EXPECT_EQ(value("mode"), "flood");
          EXPECT_EQ(value("scenario.error"), "");
          break;
        }
        if (attempt.message == out_of_memory) {
          ++inside_load;
          GError *error = nullptr;
          EXPECT_EQ(zyl_channel_get(1, &error), nullptr);
          EXPECT_EQ(taken(error), out_of_memory) << "the scenario stays bad once memory is back";
          EXPECT_EQ(value("scenario.error"), out_of_memory);
          EXPECT_EQ(value("scenario"), scenario_path);
        } else {
          EXPECT_EQ(attempt.message, way.refused_outside);
          EXPECT_EQ(value("mode"), way.mode_after);
          EXPECT_EQ(value("scenario.error"), "");
        }
      }
      EXPECT_GT(inside_load, 0) << "no refusal fell inside the load";
    }
  }
  unsetenv("ZYL_VCAM_SCENARIO");
  std::remove(scenario_path.c_str());
  // Without the variable, loading again is the live camera, not what was in force.
  zyl_virtual_unload();
  EXPECT_EQ(value("mode"), "live");
}

}  // namespace
