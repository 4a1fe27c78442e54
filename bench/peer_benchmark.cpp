// The same matching done by a well-known exact-time synchroniser, beside the
// cycle on the virtual camera in this process: ROS 1 message_filters, its
// ExactTime policy over three pass-through inputs, no transport, one thread.
//
//   peer_benchmark CASE SETS
//
// runs SETS sets of CASE and checks each; callgrind counts the instructions
// of the function that runs them, the camera's own left out (bench/run.sh
// --peer). The cases:
//
//   peer-aligned    the three inputs get a message each with one timestamp
//   peer-lagging    input 0 first gets a message one step older, which never
//                   completes a set and is dropped when the newer one does
//   cycle-aligned   quorlin's three streams deliver frames with one timestamp
//   cycle-lagging   stream 0 first delivers a frame one step older, which
//                   the prune pass gives back before it fetches the newer one
//                   (scripted frames: each ready once the one before is fetched)
//   peer-messages   the peer's messages made alone, as peer-aligned makes them
//
// Both sides do the same work a set: the peer is handed the messages and
// calls back with the matched three; the cycle fetches the frames, returns
// the matched three and they are given back as quorlin's run loop does. The
// peer's messages are made in its loop, as feeding it costs; peer-messages
// shows how much of the peer's rows that is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <glib.h>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <message_filters/pass_through.h>
#include <message_filters/sync_policies/exact_time.h>
#include <message_filters/synchronizer.h>
#include <ros/time.h>
#include <std_msgs/Header.h>

#include <zylstream_virtual.h>

#include "scope_guard.h"
#include "stream_setup.h"
#include "synchronization_cycle.h"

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

// The cycle's frames as a script of the virtual camera: set c at 2c on every
// stream; a lagging stream 0 delivers 2c - 1 before each.
void script_the_camera(std::uint64_t sets, bool lagging) {
  std::string scenario = "mode scripted\n";
  for (int stream = 0; stream < 3; ++stream) {
    scenario += "stream " + std::to_string(stream);
    for (std::uint64_t set = 1; set <= sets; ++set)
      scenario += (lagging && stream == 0 ? " " + std::to_string(2 * set - 1) : "") + " " + std::to_string(2 * set);
    scenario += "\n";
  }
  GError *error = nullptr;
  if (!zyl_virtual_reset(scenario.c_str(), &error)) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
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

Outcome run_case(const std::string &name, std::uint64_t sets) {
  if (name == "peer-aligned" || name == "peer-lagging")
    return peer_sets(sets, name == "peer-lagging");
  if (name == "peer-messages")
    return message_sets(sets);
  if (name != "cycle-aligned" && name != "cycle-lagging")
    throw std::invalid_argument("no case " + name);
  script_the_camera(sets, name == "cycle-lagging");
  StreamList streams = open_streams(nullptr);
  auto release = on_scope_exit([&streams] { release_streams(streams); });
  const Outcome outcome = cycle_sets(streams, sets);
  gchar *report = zyl_virtual_report();
  auto free_report = on_scope_exit([report] { g_free(report); });
  const std::string text = report;
  if (text.find("\nbuffers.outstanding=0\n") == std::string::npos || text.find("\nmisuse.count=0\n") == std::string::npos)
    throw std::runtime_error(name + ": a buffer was not given back, or the camera saw a misuse:\n" + text);
  return outcome;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fputs("usage: peer_benchmark peer-aligned|peer-lagging|peer-messages|cycle-aligned|cycle-lagging SETS\n",
               stderr);
    return 2;
  }
  try {
    // The messages' receipt time reads the clock; the library wants it set
    // up first, as a program that is no node does.
    ros::Time::init();
    const std::string name = argv[1];
    const std::uint64_t sets = std::strtoull(argv[2], nullptr, 10);
    const Outcome outcome = run_case(name, sets);
    if (outcome.sets != sets || !outcome.matched)
      throw std::runtime_error(name + ": " + std::to_string(outcome.sets) + " sets of " + std::to_string(sets) +
                               (outcome.matched ? "" : ", not all of one timestamp"));
    return 0;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "peer_benchmark: %s\n", failure.what());
    return 1;
  }
}
