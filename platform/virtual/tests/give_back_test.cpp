// Tests of giving buffers back: frame or buffer handle, slot cleared, and every misuse rejected and counted.
#include <cstring>

#include "camera_fixture.h"

namespace {

// Both streams run in flood mode, so the tests fetch without polling first. a_ is stream 0 and b_
// is stream 1 in the report, the numbers the expected keys and messages below rely on.
class GiveBackTest : public VirtualCamera {
protected:
  void SetUp() override {
    use("mode flood");
    a_ = started(0, 1920, 1080);
    b_ = started(3, 640, 360);
  }
  Owned<ZylStream> a_;
  Owned<ZylStream> b_;
};

TEST_F(GiveBackTest, EitherHandleIsAcceptedAndTheSlotCleared) {
  ZylBuffer *buffer = fetch(a_.get());
  // The give-back takes a ZylBuffer slot, so the frame handle is cast to that type. The library
  // has to recognise the handle by its value, since frame and buffer differ here.
  ZylBuffer *slot = reinterpret_cast<ZylBuffer *>(zyl_buffer_get_frame(buffer));
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(static_cast<void *>(slot), static_cast<void *>(buffer)) << "frame and buffer are distinct handles";
  EXPECT_TRUE(zyl_stream_buffer_unref(a_.get(), &slot, nullptr));
  EXPECT_EQ(slot, nullptr);
  slot = fetch(a_.get());
  EXPECT_TRUE(zyl_stream_buffer_unref(a_.get(), &slot, nullptr));
  EXPECT_EQ(slot, nullptr);
  auto values = report();
  EXPECT_EQ(values["stream.0.given_back"], "2");
  EXPECT_EQ(values["buffers.outstanding"], "0");
  EXPECT_EQ(values["misuse.count"], "0");
}

TEST_F(GiveBackTest, MisuseIsRejectedCountedAndListed) {
  ZylBuffer *returned = fetch(a_.get());
  // Giving back through the copy leaves the stale handle in returned for the double give-back
  // cases.
  ZylBuffer *copy = returned;
  give_back(a_.get(), copy);
  // Held throughout the loop, so a rejection can only come from the wrong stream or the missing
  // slot, not from a buffer that is already back.
  ZylBuffer *of_b = fetch(b_.get());
  int local = 0;
  ZylStream *released = nullptr;
  {
    Owned<ZylStream> gone = started(3, 1280, 720);
    // The stream is released when the block ends. From then on this pointer serves only as the
    // handle of a stream that is no longer live.
    released = gone.get();
  }

  struct Case {
    const char *what;
    ZylStream *stream;
    ZylBuffer *buffer;
    // True passes no slot address at all, which is a different misuse from a slot that holds null.
    bool no_slot;
    const char *fragment;
  };
  const Case cases[] = {
      {"double give-back", a_.get(), returned, false, "already given back"},
      {"double give-back of the frame handle", a_.get(), reinterpret_cast<ZylBuffer *>(zyl_buffer_get_frame(returned)),
       false, "already given back"},
      {"buffer of another stream", a_.get(), of_b, false, "of stream 1 given back to stream 0"},
      {"foreign pointer", a_.get(), reinterpret_cast<ZylBuffer *>(&local), false, "not a buffer of any live stream"},
      {"empty slot", a_.get(), nullptr, false, "slot is empty"},
      {"no slot", a_.get(), nullptr, true, "no buffer slot"},
      {"released stream", released, of_b, false, "not a live stream"},
  };
  guint64 misuse = std::stoull(value("misuse.count"));  // the frame lookup on a returned buffer counts too
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each misuse runs with and without an error out-parameter, because it must be counted and
    // listed even when the caller asks for no error.
    for (bool with_error : {true, false}) {
      ZylBuffer *slot = c.buffer;
      GError *error = nullptr;
      EXPECT_FALSE(zyl_stream_buffer_unref(c.stream, c.no_slot ? nullptr : &slot, with_error ? &error : nullptr));
      ErrorPtr owned(error);
      EXPECT_EQ(slot, c.buffer) << "a rejected give-back leaves the slot alone";
      if (with_error) {
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::strstr(error->message, c.fragment), nullptr) << error->message;
      }
      auto values = report();
      EXPECT_EQ(std::stoull(values["misuse.count"]), ++misuse);
      // The list is numbered from 0: when the count goes from 1 to 2, the new entry is misuse.1.
      EXPECT_NE(values["misuse." + std::to_string(misuse - 1)].find(c.fragment), std::string::npos);
    }
  }
  // This succeeds only if none of the rejected calls above took the buffer from b_.
  give_back(b_.get(), of_b);
  auto values = report();
  EXPECT_EQ(values["buffers.outstanding"], "0");
  EXPECT_EQ(values["stream.1.given_back"], "1");
}

TEST_F(GiveBackTest, ReadingAFrameAfterGivingItBackIsMisuse) {
  ZylBuffer *buffer = fetch(a_.get());
  ZylFrame *frame = zyl_buffer_get_frame(buffer);
  guint64 before = zyl_frame_get_timestamp(frame);
  give_back(a_.get(), buffer);
  // The give-back itself is proper use. Only the timestamp read that follows raises the count to
  // 1, and it still answers the old value.
  EXPECT_EQ(value("misuse.count"), "0");
  EXPECT_EQ(zyl_frame_get_timestamp(frame), before);
  EXPECT_EQ(value("misuse.count"), "1");
}

TEST_F(GiveBackTest, BuffersNeverGivenBackAreOutstandingAfterRelease) {
  fetch(a_.get());
  fetch(a_.get());
  // Releasing the stream does not give back the two buffers fetched above: they stay held and
  // outstanding, and only b_ is left alive.
  a_.reset();
  auto values = report();
  EXPECT_EQ(values["stream.0.released"], "1");
  EXPECT_EQ(values["stream.0.held"], "2");
  EXPECT_EQ(values["buffers.outstanding"], "2");
  EXPECT_EQ(values["streams.alive"], "1");
}

}  // namespace
