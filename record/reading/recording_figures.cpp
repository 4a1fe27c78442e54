/*
 * Folds a recording's events, one at a time, into figures of bounded size. Handlers that concern a
 * stream ask stream() for its entry first and leave out the per-stream work when it returns null.
 * on_frame compares a fetched frame with the one before it, so events have to arrive in the
 * recording's order. It also queues frames whose give-back time is not known yet, and on_returned
 * later closes those entries by frame number.
 */
#include "recording_figures.h"

#include <algorithm>

namespace {

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

std::string after(const std::string &text, std::size_t at) {
  const std::size_t first = text.find_first_not_of(' ', at);
  return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace

// A lookup also creates: a stream named only by a failure, an end or a settings comment gets an
// entry with zero frames. Pointers into the map stay valid while other streams are added.
StreamFigures *RecordingFigures::stream(std::uint32_t index) {
  const auto found = streams.find(index);
  if (found != streams.end())
    return &found->second;
  if (streams.size() >= max_followed_streams) {
    // Counted once each, in memory bounded like the rest: past the limit
    // only a count grows.
    if (unfollowed_.size() < max_followed_streams) {
      // emplace says true only for an index not yet in the map, so a stream with a thousand events
      // raises the count once.
      if (unfollowed_.emplace(index, true).second)
        ++streams_not_followed;
    }
    return nullptr;
  }
  return &streams[index];
}

void RecordingFigures::on_comment(const std::string &text, std::size_t) {
  // "# quorlin-record: ..." is the recorder's header, or the command's note
  // of the signal that killed the program; "# stream K settings ..." the
  // settings the scenario language has no statement for.
  const std::string body = after(text, 0);
  // The longer prefix is tested first, or the death note would be taken for the header. Both share
  // the 16 characters that are skipped.
  if (starts_with(body, "quorlin-record: the process was killed")) {
    death = after(body, 16);
  } else if (starts_with(body, "quorlin-record: ")) {
    if (header.empty())
      header = after(body, 16);
  } else if (starts_with(body, "stream ")) {
    // In "stream 12 settings a b" the number starts at 7, number_end is 9, and the settings start
    // at 19, after the ten characters of " settings ".
    const std::size_t number_end = body.find(' ', 7);
    const std::string number = body.substr(7, number_end == std::string::npos ? std::string::npos : number_end - 7);
    // Ten digits are enough for the largest 32-bit index and few enough that stoull cannot
    // overflow. The npos test stands before compare, which would throw on that position.
    if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos ||
        number_end == std::string::npos || body.compare(number_end, 10, " settings ") != 0)
      return;
    const std::uint64_t index = std::stoull(number);
    // Ten digits can still spell 9999999999, which the cast would fold onto some other stream's
    // index.
    if (index > UINT32_MAX)
      return;
    if (StreamFigures *figures = stream(static_cast<std::uint32_t>(index)))
      figures->settings = after(body, number_end + 10);
  }
}

void RecordingFigures::on_library(const std::string &choice) {
  // Not an observation: what replay must not add.
  if (choice == "empty-after-ready 0")
    return;
  if (library.size() < 16)
    library.push_back(choice);
}

void RecordingFigures::on_frame(const FrameEvent &frame) {
  StreamFigures *figures = stream(frame.stream);
  if (!frame.fetched) {
    if (figures != nullptr)
      ++figures->unfetched;
    return;
  }
  // Counts fetched frames of unfollowed streams too, so it can exceed the sum over the streams.
  ++frames;
  if (figures == nullptr)
    return;
  if (figures->frames == 0) {
    figures->first = frame.timestamp;
    figures->first_line = frame.line;
  } else if (frame.timestamp > figures->last) {
    const std::uint64_t step = frame.timestamp - figures->last;
    // smallest_step starts at 0, so the first step has to be taken without comparing.
    if (figures->steps.total() == 0 || step < figures->smallest_step)
      figures->smallest_step = step;
    figures->largest_step = std::max(figures->largest_step, step);
    figures->steps.add(step);
  } else {
    ++figures->backwards;
  }
  // Moves even after a backwards timestamp: 100, 200, 150, 250 gives two steps of 100 and one
  // backwards.
  figures->last = frame.timestamp;
  ++figures->frames;
  // A time of 0 means none was recorded, and such a frame leaves the previous readiness in place.
  if (frame.ready_ns > 0) {
    if (figures->previous_ready_ns > 0 && frame.ready_ns >= figures->previous_ready_ns)
      figures->ready_period.add(frame.ready_ns - figures->previous_ready_ns);
    figures->previous_ready_ns = frame.ready_ns;
    if (frame.fetched_ns >= frame.ready_ns)
      figures->ready_to_fetch.add(frame.fetched_ns - frame.ready_ns);
  }
  if (frame.fetched_ns > 0 && frame.returned_ns >= frame.fetched_ns && frame.returned_ns > 0) {
    figures->fetch_to_return.add(frame.returned_ns - frame.fetched_ns);
  } else if (frame.fetched_ns > 0 && frame.returned_ns == 0) {
    // frames was already raised above, so the numbers kept here count fetched frames from 1, as
    // on_returned expects them.
    figures->awaiting_return.emplace_back(figures->frames, frame.fetched_ns);
    if (figures->awaiting_return.size() > 64)
      figures->awaiting_return.erase(figures->awaiting_return.begin());
  }
}

void RecordingFigures::on_returned(const ReturnedEvent &returned) {
  StreamFigures *figures = stream(returned.stream);
  if (figures == nullptr)
    return;
  auto &awaiting = figures->awaiting_return;
  for (auto at = awaiting.begin(); at != awaiting.end(); ++at) {
    if (at->first != returned.frame)
      continue;
    // A give-back timed before its fetch adds no length, but its entry is still removed.
    if (returned.returned_ns >= at->second)
      figures->fetch_to_return.add(returned.returned_ns - at->second);
    awaiting.erase(at);
    return;
  }
}

void RecordingFigures::on_wait(const WaitEvent &wait) {
  if (wait.end_ns < wait.start_ns)
    return;
  const std::uint64_t length = wait.end_ns - wait.start_ns;
  // Compared before waits.add, which would make this wait part of the largest. Of equally long
  // waits the first is kept.
  if (waits.count() == 0 || length > waits.largest())
    longest_wait_after = wait.after_call;
  waits.add(length);
}

void RecordingFigures::on_context(const ContextEvent &context_line) {
  if (context.size() < 24)
    context.emplace_back(context_line.word, context_line.text);
  else
    ++context_not_kept;
}

void RecordingFigures::on_end(const EndEvent &end) {
  if (StreamFigures *figures = stream(end.stream)) {
    figures->ending = end.ending;
    figures->ending_call = end.call;
  }
}

void RecordingFigures::on_failure(const FailureEvent &failure) {
  std::string text = vcam::op_name(failure.op);
  if (failure.per_stream) {
    StreamFigures *figures = stream(failure.stream);
    if (figures == nullptr)
      return;
    // Counted apart, so that these answers do not use up the few failures kept as text.
    if (failure.op == vcam::Op::get_buffer && failure.code == 13) {
      ++figures->no_buffer_answers;
      return;
    }
    text += (failure.op == vcam::Op::get_buffer ? " fetch " : " give-back ") + std::to_string(failure.count);
    text += failure.silent ? ": silent" : ": code " + std::to_string(failure.code) + ", " + failure.message;
    figures->failures.add(text);
    return;
  }
  text += " call " + std::to_string(failure.count);
  text += failure.silent ? ": silent" : ": code " + std::to_string(failure.code) + ", " + failure.message;
  failures.add(text);
}

void RecordingFigures::on_sigint(const SigintEvent &sigint) {
  const std::string call = std::string(vcam::op_name(sigint.op)) + " " + std::to_string(sigint.count);
  sigints.add(sigint.during_wait ? "in the wait after " + call : "between calls, in " + call);
}
