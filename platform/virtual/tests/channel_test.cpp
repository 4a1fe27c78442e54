// Tests of settings maps, channel 1, the resolution query and stream settings validation.
#include <cstring>
#include <vector>

#include "camera_fixture.h"

namespace {

using ChannelTest = VirtualCamera;

// Exercises the calls made before any frame flows: building maps, opening channel 1, asking it for
// resolutions and creating streams from settings. The resolution test goes through query, which
// resets the camera to a scenario and returns the raw set, and u32_at then picks numbers out of
// its bytes. The error tests are tables whose rows each pair an input with a fragment the message
// must contain. Several tests end on the accounting report, whose counts of live maps, channels
// and streams show who released what, so owners must be gone before those counts are read.
Freed<ZylResolutionSet> query(const char *scenario, GError **error) {
  zyl_virtual_reset(scenario, nullptr);
  Owned<ZylChannel> channel(zyl_channel_get(1, error));
  if (!channel)
    return nullptr;
  Owned<ZylMap> filter(zyl_map_new());
  zyl_map_set_uint32(filter.get(), "format", 3);
  zyl_map_set_string(filter.get(), "select", "minmax");
  return Freed<ZylResolutionSet>(zyl_channel_get_resolutions(channel.get(), filter.get(), error));
}

// Copies the bytes out rather than casting to a guint32 pointer, which keeps clear of alignment
// and aliasing rules. The offset is not checked, so the caller must know that four bytes follow
// it.
guint32 u32_at(const ZylResolutionSet *set, std::size_t offset) {
  guint32 value = 0;
  std::memcpy(&value, reinterpret_cast<const guint8 *>(set) + offset, sizeof value);
  return value;
}

TEST_F(ChannelTest, ResolutionSetHasTheStatedBytes) {
  struct Case {
    const char *scenario;
    std::vector<std::pair<guint32, guint32>> sizes;
  };
  // A null scenario gives the two live sizes, while the bare word "resolutions" gives a set that
  // exists but counts zero entries.
  const Case cases[] = {
      {nullptr, {{640, 360}, {1280, 720}}},
      {"resolutions", {}},
      {"resolutions 1920x1080", {{1920, 1080}}},
      {"resolutions 640x360 1920x1080 3840x2160", {{640, 360}, {1920, 1080}, {3840, 2160}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario != nullptr ? c.scenario : "live default");
    GError *error = nullptr;
    auto set = query(c.scenario, &error);
    ASSERT_TRUE(set) << error->message;
    guint64 count = 0;
    std::memcpy(&count, set.get(), sizeof count);
    // Must stop the test on a mismatch, since the loop below reads as many entries as the case
    // expects, not as many as the set holds.
    ASSERT_EQ(count, c.sizes.size());
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      // The count fills bytes 0 to 7 and each entry takes eight more, width before height: entry 1
      // has its width at 16 and its height at 20.
      EXPECT_EQ(u32_at(set.get(), 8 + 8 * k), c.sizes[k].first);
      EXPECT_EQ(u32_at(set.get(), 8 + 8 * k + 4), c.sizes[k].second);
    }
    set.reset();
    // The channel and the filter were released when query returned, so the set does not need
    // either of them to stay alive.
    EXPECT_EQ(value("channels.alive"), "0");
    EXPECT_EQ(value("maps.alive"), "0");
  }
}

TEST_F(ChannelTest, OnlyChannelOneExists) {
  for (gint32 number : {0, 2, -1, 1000}) {
    GError *error = nullptr;
    EXPECT_EQ(zyl_channel_get(number, &error), nullptr);
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ZYL_ERROR_NOT_FOUND);
    // The message must name the number asked for, so for -1 the text "-1" is searched.
    EXPECT_NE(std::strstr(error->message, std::to_string(number).c_str()), nullptr) << error->message;
  }
  use("channel missing");
  GError *error = nullptr;
  EXPECT_EQ(zyl_channel_get(1, &error), nullptr);
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "video channel 1 is not available");
  // A refused channel is not counted as created, not even when the scenario takes away the one
  // that normally exists.
  EXPECT_EQ(value("channels.created"), "0");
}

TEST_F(ChannelTest, FilterItCannotServeIsAClearError) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(ZylMap *);
    gint code;
    const char *fragment;
  };
  const Case cases[] = {
      {[](ZylMap *m) { zyl_map_set_uint32(m, "format", 0), zyl_map_set_string(m, "select", "minmax"); },
       ZYL_ERROR_NOT_SUPPORTED, "format 0"},
      {[](ZylMap *m) { zyl_map_set_uint32(m, "format", 3), zyl_map_set_string(m, "select", "all"); },
       ZYL_ERROR_NOT_SUPPORTED, "\"all\""},
      {[](ZylMap *m) { zyl_map_set_uint32(m, "format", 3); }, ZYL_ERROR_INVALID_ARGUMENT, "missing \"select\""},
      {[](ZylMap *m) { zyl_map_set_string(m, "format", "3"), zyl_map_set_string(m, "select", "minmax"); },
       ZYL_ERROR_INVALID_ARGUMENT, "\"format\" is a string"},
      {[](ZylMap *m) {
         zyl_map_set_uint32(m, "format", 3), zyl_map_set_string(m, "select", "minmax"),
             zyl_map_set_boolean(m, "fast", TRUE);
       },
       ZYL_ERROR_NOT_SUPPORTED, "unknown key \"fast\""},
  };
  Owned<ZylChannel> channel(zyl_channel_get(1, nullptr));
  ASSERT_TRUE(channel);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fragment);
    // Each row gets a new filter, so no key from an earlier row can change the error; the channel
    // is shared, which also shows that it outlives refused queries.
    Owned<ZylMap> filter(zyl_map_new());
    c.fill(filter.get());
    GError *error = nullptr;
    EXPECT_EQ(zyl_channel_get_resolutions(channel.get(), filter.get(), &error), nullptr);
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_NE(std::strstr(error->message, c.fragment), nullptr) << error->message;
  }
}

TEST_F(ChannelTest, StreamSettingsAreValidatedAndTheMapIsReleasedOnFailure) {
  struct Case {
    const char *drop;  // key left out, or null
    const char *key;   // key overwritten, or null
    int kind;          // 0: uint32, 1: boolean, 2: string
    guint32 number;
    const char *fragment;
  };
  // Every row differs in one key from a valid map of format 0, 1920x1080, non-blocking. The text
  // "size 0x1080" is width 0 by height 1080, not a hexadecimal number, and 1921 and 1081 lie one
  // past sizes that another test starts with.
  const Case cases[] = {
      {"format", nullptr, 0, 0, "missing \"format\""},
      {"width", nullptr, 0, 0, "missing \"width\""},
      {"height", nullptr, 0, 0, "missing \"height\""},
      {"socket.blocking", nullptr, 0, 0, "missing \"socket.blocking\""},
      {nullptr, "format", 0, 1, "format 1 is not supported"},
      {nullptr, "width", 0, 0, "size 0x1080"},
      {nullptr, "width", 0, 1921, "size 1921x1080"},
      {nullptr, "height", 0, 1081, "size 1920x1081"},
      {nullptr, "height", 1, 1, "\"height\" is a boolean"},
      {nullptr, "socket.blocking", 0, 0, "\"socket.blocking\" is an unsigned 32-bit number"},
      {nullptr, "channel", 0, 1, "unknown key \"channel\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fragment);
    // Held as a raw pointer because zyl_stream_new takes the map over even when it fails; an owner
    // here would release it a second time.
    ZylMap *map = zyl_map_new();
    for (const char *key : {"format", "width", "height", "socket.blocking"}) {
      if (c.drop != nullptr && std::strcmp(c.drop, key) == 0)
        continue;
      if (std::strcmp(key, "socket.blocking") == 0) {
        zyl_map_set_boolean(map, key, FALSE);
      } else {
        zyl_map_set_uint32(map, key,
                           std::strcmp(key, "width") == 0    ? 1920
                           : std::strcmp(key, "height") == 0 ? 1080
                                                             : 0);
      }
    }
    if (c.key != nullptr && c.kind == 0)
      zyl_map_set_uint32(map, c.key, c.number);
    // Setting the key again replaces its number with a boolean, so the row tests the type and not
    // the value.
    if (c.key != nullptr && c.kind == 1)
      zyl_map_set_boolean(map, c.key, TRUE);
    GError *error = nullptr;
    EXPECT_EQ(zyl_stream_new(map, nullptr, &error), nullptr);
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::strstr(error->message, c.fragment), nullptr) << error->message;
  }
  auto values = report();
  // No reset happens inside the loop, so these counts cover all the rows together: one map left
  // behind by any row would show.
  EXPECT_EQ(values["maps.alive"], "0");
  EXPECT_EQ(values["streams.created"], "0");
  EXPECT_EQ(values["misuse.count"], "0");
}

TEST_F(ChannelTest, StreamsOwnTheirSettingsMaps) {
  {
    Owned<ZylStream> fixed = started(0, 1920, 1080);
    Owned<ZylStream> same_size = started(3, 1920, 1080);
    GError *error = nullptr;
    int anything = 0;
    // A non-null second argument is refused although the settings are valid, and the map passed
    // with it is gone afterwards: the two maps alive below belong to the two started streams.
    Owned<ZylStream> reserved(zyl_stream_new(settings(3, 640, 360), &anything, &error));
    ErrorPtr owned(error);
    EXPECT_FALSE(reserved);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ZYL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(value("maps.alive"), "2");
  }
  auto values = report();
  EXPECT_EQ(values["maps.alive"], "0");
  EXPECT_EQ(values["streams.alive"], "0");
  // The report still describes a stream after its release, numbered by creation, so stream 1 is
  // the second one made above.
  EXPECT_EQ(values["stream.1.format"], "3");
  EXPECT_EQ(values["stream.1.size"], "1920x1080");
}

}  // namespace
