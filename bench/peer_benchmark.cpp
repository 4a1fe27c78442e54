// The same matching done by a well-known exact-time synchroniser, beside the
// cycle on the instant platform: ROS 1 message_filters, its ExactTime policy
// over three pass-through inputs, no transport, one thread.
//
//   peer_benchmark CASE SETS [--count]
//
// runs SETS sets of CASE and prints the nanoseconds a set: for the cycle its
// own time, poll() apart. With --count it runs only those sets, untimed, for
// callgrind to count their instructions. The cases:
//
//   peer-aligned    the three inputs get a message each with one timestamp
//   peer-lagging    input 0 first gets a message one step older, which never
//                   completes a set and is dropped when the newer one does
//   cycle-aligned   the three streams deliver frames with one timestamp
//   cycle-lagging   stream 0 first delivers a frame one step older, which
//                   the prune pass gives back before it fetches the newer one
//
// Both sides do the same work a set: the peer is handed the messages and
// calls back with the matched three; the cycle fetches the frames, returns
// the matched three and they are given back as quorlin's run loop does. The
// peer's messages are made in the loop (that is what feeding it costs); the
// case peer-messages makes them alone, so that cost can be taken off.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <message_filters/pass_through.h>
#include <message_filters/sync_policies/exact_time.h>
#include <message_filters/synchronizer.h>
#include <ros/time.h>
#include <std_msgs/Header.h>

#include "instant_platform.h"
#include "stream_handles.h"
#include "synchronization_cycle.h"
#include "timed_poll.h"

// A frame as a message: what the synchroniser matches on is its header's stamp.
struct FrameMessage {
  std_msgs::Header header;
};

namespace ros::message_traits {
template <>
struct HasHeader<FrameMessage> : TrueType {};
}  // namespace ros::message_traits

namespace {

using Input = message_filters::PassThrough<FrameMessage>;
using Policy = message_filters::sync_policies::ExactTime<FrameMessage, FrameMessage, FrameMessage>;
using MessagePointer = boost::shared_ptr<const FrameMessage>;

MessagePointer message_at(std::uint64_t ns) {
  auto message = boost::make_shared<FrameMessage>();
  message->header.stamp.fromNSec(ns);
  return message;
}

struct Outcome {
  std::uint64_t sets = 0;
  bool matched = true;  // every set carried one timestamp, the one fed
};

// Measured as a whole under callgrind (--toggle-collect), so kept out of line.
__attribute__((noinline)) Outcome peer_sets(std::uint64_t sets, bool lagging) {
  Input inputs[3];
  message_filters::Synchronizer<Policy> synchroniser(Policy(10), inputs[0], inputs[1], inputs[2]);
  Outcome outcome;
  std::uint64_t expected = 0;
  // The library calls back with nine messages, the unused inputs' empty; its
  // users bind the ones they have, as here.
  const boost::function<void(const MessagePointer &, const MessagePointer &, const MessagePointer &)> on_set =
      [&](const MessagePointer &first, const MessagePointer &second, const MessagePointer &third) {
        const std::uint64_t stamp = first->header.stamp.toNSec();
        outcome.matched = outcome.matched && stamp == expected && second->header.stamp.toNSec() == stamp &&
                          third->header.stamp.toNSec() == stamp;
        ++outcome.sets;
      };
  using namespace boost::placeholders;
  synchroniser.registerCallback(boost::bind(on_set, _1, _2, _3));
  for (std::uint64_t set = 1; set <= sets; ++set) {
    // Steps of two leave room for the lagging input's older message.
    expected = 2 * set;
    if (lagging)
      inputs[0].add(message_at(expected - 1));
    for (Input &input : inputs)
      input.add(message_at(expected));
  }
  return outcome;
}

__attribute__((noinline)) Outcome message_sets(std::uint64_t sets) {
  Outcome outcome;
  for (std::uint64_t set = 1; set <= sets; ++set) {
    for (int input = 0; input < 3; ++input) {
      const MessagePointer message = message_at(2 * set);
      outcome.matched = outcome.matched && message->header.stamp.toNSec() == 2 * set;
    }
    ++outcome.sets;
  }
  return outcome;
}

StreamList instant_streams(bool lagging) {
  StreamList streams;
  for (int i = 0; i < 3; ++i) {
    ZylStream *stream = zyl_stream_new(zyl_map_new(), nullptr, nullptr);
    zyl_stream_start(stream, nullptr);
    // The lagging stream hands out every step, the others every second one:
    // set c finds it at 2c - 1 while they are at 2c.
    if (lagging && i == 0)
      instant_stream_pace(stream, 1, 1);
    else
      instant_stream_pace(stream, 2, 2);
    streams.push_back(stream);
  }
  return streams;
}

__attribute__((noinline)) Outcome cycle_sets(const StreamList &streams, std::uint64_t sets) {
  Outcome outcome;
  for (std::uint64_t set = 1; set <= sets; ++set) {
    FrameSet frames = collect_synchronized_frames(streams, nullptr);
    for (auto &[stream, frame] : frames) {
      outcome.matched = outcome.matched && zyl_frame_get_timestamp(frame) == 2 * set;
      give_back_frame(stream, &frame, nullptr);
    }
    outcome.matched = outcome.matched && frames.size() == streams.size();
    ++outcome.sets;
  }
  return outcome;
}

// The nanoseconds a set of the case, the waits' time taken off for the cycle.
double timed_case(const std::string &name, std::uint64_t sets) {
  const double clock_ns = clock_read_ns();
  Outcome outcome;
  double waits_per_set = 0;
  std::int64_t elapsed = 0;
  std::int64_t polled = 0;
  if (name == "peer-aligned" || name == "peer-lagging" || name == "peer-messages") {
    const std::int64_t start = now_ns();
    outcome = name == "peer-messages" ? message_sets(sets) : peer_sets(sets, name == "peer-lagging");
    elapsed = now_ns() - start;
  } else if (name == "cycle-aligned" || name == "cycle-lagging") {
    const bool lagging = name == "cycle-lagging";
    StreamList streams = instant_streams(lagging);
    waits_per_set = lagging ? 2 : 1;
    const std::int64_t polled_before = polled_ns();
    const std::int64_t start = now_ns();
    outcome = cycle_sets(streams, sets);
    elapsed = now_ns() - start;
    polled = polled_ns() - polled_before;
    release_streams(streams);
  } else {
    throw std::invalid_argument("no case " + name);
  }
  if (outcome.sets != sets || !outcome.matched)
    throw std::runtime_error(name + ": " + std::to_string(outcome.sets) + " sets of " + std::to_string(sets) +
                             (outcome.matched ? "" : ", not all of one timestamp"));
  // Two clock reads time each wait: one falls inside the span, one outside.
  const double clock_reads = static_cast<double>(sets) * waits_per_set * 1.5 * clock_ns;
  return (static_cast<double>(elapsed - polled) - clock_reads) / static_cast<double>(sets);
}

// The first sets pay for one-time set-up (type registration, first page
// touches): when timed, a tenth of the run goes before the timed part.
double run_case(const std::string &name, std::uint64_t sets, bool warm_up) {
  if (warm_up)
    timed_case(name, sets / 10 + 1);
  return timed_case(name, sets);
}

}  // namespace

int main(int argc, char **argv) {
  const bool counting = argc == 4 && std::string(argv[3]) == "--count";
  if (argc != 3 && !counting) {
    std::fputs(
        "usage: peer_benchmark peer-aligned|peer-lagging|peer-messages|cycle-aligned|cycle-lagging SETS "
        "[--count]\n",
        stderr);
    return 2;
  }
  try {
    // The messages' receipt time reads the clock; the library wants it set
    // up first, as a program that is no node does.
    ros::Time::init();
    // Counting instructions under callgrind, exactly SETS sets run, and the
    // clock reads around each poll() would count as the cycle's own.
    time_polls(!counting);
    std::printf("%.1f\n", run_case(argv[1], std::strtoull(argv[2], nullptr, 10), !counting));
    return 0;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "peer_benchmark: %s\n", failure.what());
    return 1;
  }
}
