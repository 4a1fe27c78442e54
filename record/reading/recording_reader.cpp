/*
 * Connects the camera's scenario parser to a list of listeners. read_recording gives the parser a
 * sink, and the sink turns each statement it knows into an event and passes it to the listeners in
 * list order before it returns. A listener can therefore rely on what earlier statements told it.
 * A last line that was cut short is reported after the parsing, and only if that succeeded.
 */
#include "recording_reader.h"

#include <string_view>
#include <variant>

#include "scenario_source.h"

namespace {

// Words are joined by single spaces, so the spacing of the file is not kept. With no word at or
// after from, the result is empty.
std::string joined(const std::vector<std::string_view> &words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from)
      text += ' ';
    text.append(words[i]);
  }
  return text;
}

StreamEnding ending_of(vcam::StreamEnd end) {
  // There is no default, so a compiler that checks switches can point out an enumerator added
  // later. Until then such a value would read as idle.
  switch (end) {
  case vcam::StreamEnd::hang_up:
    return StreamEnding::hangup;
  case vcam::StreamEnd::error:
    return StreamEnding::error;
  case vcam::StreamEnd::idle:
    break;
  }
  return StreamEnding::idle;
}

// Leaves per_stream and stream at their defaults; the caller sets them from the statement around
// the failure.
FailureEvent failure_event(const vcam::Failure &failure, std::size_t line) {
  FailureEvent event;
  event.op = failure.op;
  event.count = failure.call;
  event.ready_call = failure.ready_call;
  event.code = failure.code;
  event.silent = failure.silent;
  event.message = failure.message;
  event.line = line;
  return event;
}

// Turns each statement into events for the listeners.
class Relay final : public vcam::StatementSink {
public:
  // Only a reference is kept, so the list has to outlive the relay. read_recording meets this,
  // since its relay is a local variable.
  explicit Relay(const std::vector<RecordingListener *> &listeners) : listeners_(listeners) {}

  // The first branch that matches takes the statement, and one that matches none is passed over
  // without an event.
  void take(vcam::Statement &statement) override {
    const std::size_t line = statement.line;
    const std::vector<std::string_view> &words = statement.words;
    if (const auto *comment = std::get_if<vcam::CommentStatement>(&statement.value)) {
      // Drops the character that marks the comment; the space after it stays, and listeners have
      // to skip it themselves.
      const std::string body(comment->text.substr(1));
      for (RecordingListener *listener : listeners_)
        listener->on_comment(body, line);
    } else if (const auto *stream = std::get_if<vcam::StreamStatement>(&statement.value)) {
      relay_stream(line, *stream);
    } else if (const auto *fail = std::get_if<vcam::FailStatement>(&statement.value)) {
      FailureEvent event = failure_event(fail->failure, line);
      event.per_stream = fail->per_stream;
      event.stream = fail->stream;
      for (RecordingListener *listener : listeners_)
        listener->on_failure(event);
    } else if (const auto *sigint = std::get_if<vcam::SigintStatement>(&statement.value)) {
      const vcam::SignalRule &rule = sigint->rule;
      SigintEvent event{rule.op, rule.call, rule.during_wait, line};
      for (RecordingListener *listener : listeners_)
        listener->on_sigint(event);
    } else if (words[0] == "mode" || words[0] == "resolutions" || words[0] == "library") {
      // These statements are chosen by their first word, not by the type of their value, and go on
      // as text. This branch stands before the tests by type below, so it also takes a statement
      // that one of those would match.
      const std::string rest = joined(words, 1);
      for (RecordingListener *listener : listeners_) {
        if (words[0] == "mode")
          listener->on_mode(rest);
        else if (words[0] == "resolutions")
          listener->on_resolutions(rest);
        else
          listener->on_library(rest);
        // Such a statement reaches a listener twice: first as plain text, then here with its
        // number.
        if (const auto *empty = std::get_if<vcam::EmptyAfterReadyStatement>(&statement.value))
          listener->on_empty_after_ready(empty->every);
      }
    } else if (const auto *pool = std::get_if<vcam::PoolStatement>(&statement.value)) {
      for (RecordingListener *listener : listeners_)
        listener->on_pool(pool->pool);
    } else if (const auto *wait = std::get_if<vcam::WaitStatement>(&statement.value)) {
      const WaitEvent event{wait->kind, wait->after_call, wait->start_ns, wait->end_ns, line};
      for (RecordingListener *listener : listeners_)
        listener->on_wait(event);
    } else if (const auto *returned = std::get_if<vcam::ReturnedStatement>(&statement.value)) {
      const ReturnedEvent event{returned->stream, returned->frame, returned->returned_ns, line};
      for (RecordingListener *listener : listeners_)
        listener->on_returned(event);
    } else if (const auto *context = std::get_if<vcam::ContextStatement>(&statement.value)) {
      const ContextEvent event{context->word, context->text, line};
      for (RecordingListener *listener : listeners_)
        listener->on_context(event);
    } else if (const auto *stopped = std::get_if<vcam::StoppedStatement>(&statement.value)) {
      // Sent as a context event with the text put together here, such as "after call 12: " and the
      // reason, so a listener that just stores words and texts needs no handler of its own for it.
      const ContextEvent event{"stopped", "after call " + std::to_string(stopped->after_call) + ": " + stopped->reason,
                               line};
      for (RecordingListener *listener : listeners_)
        listener->on_context(event);
    } else if (const auto *forked = std::get_if<vcam::ForkedStatement>(&statement.value)) {
      // The part and the call are passed as numbers too, which spares a listener from parsing them
      // out of the text.
      const ContextEvent event{"forked",
                               "from part " + std::to_string(forked->part) + " after call " +
                                   std::to_string(forked->after_call),
                               line, forked->part, forked->after_call};
      for (RecordingListener *listener : listeners_)
        listener->on_context(event);
    } else if (const auto *reset = std::get_if<vcam::ResetStatement>(&statement.value)) {
      // The 0 fills the place of the part, which a reset does not have.
      const ContextEvent event{"reset", "after call " + std::to_string(reset->after_call), line, 0,
                               reset->after_call};
      for (RecordingListener *listener : listeners_)
        listener->on_context(event);
    } else if (std::holds_alternative<vcam::RecordingStatement>(statement.value)) {
      for (RecordingListener *listener : listeners_)
        listener->on_recording();
    } else if (const auto *wrote = std::get_if<vcam::WroteStatement>(&statement.value)) {
      for (RecordingListener *listener : listeners_)
        listener->on_wrote(wrote->fd, wrote->after_call);
    } else if (std::holds_alternative<vcam::EndStatement>(statement.value)) {
      for (RecordingListener *listener : listeners_)
        listener->on_recording_end(line);
    }
  }

private:
  // One statement can hold several frames, and their events all carry its line. The end goes out
  // after the frames, because a listener may place it by the stream's last frame.
  void relay_stream(std::size_t line, const vcam::StreamStatement &stream) {
    for (const vcam::ScriptedFrame &frame : stream.frames) {
      // The last value says whether the frame was fetched. It is false only for a frame with a
      // readiness time but neither a timestamp nor a fetch time. A frame with timestamp 0 and no
      // recorded times still counts as fetched, since 0 can be a real timestamp.
      FrameEvent event{stream.index, frame.timestamp, frame.ready_call, frame.delay_ns > 0, line,
                       frame.ready_ns, frame.fetched_ns, frame.returned_ns,
                       frame.timestamp != 0 || frame.ready_ns == 0 || frame.fetched_ns != 0};
      for (RecordingListener *listener : listeners_)
        listener->on_frame(event);
    }
    if (stream.ended) {
      const EndEvent event{stream.index, ending_of(stream.end), stream.end_call, line};
      for (RecordingListener *listener : listeners_)
        listener->on_end(event);
    }
  }

  // Borrowed from the caller of read_recording, as are the listeners it points to.
  const std::vector<RecordingListener *> &listeners_;
};

}  // namespace

bool read_recording(const std::string &path, const std::vector<RecordingListener *> &listeners,
                    std::string &error, vcam::ReadFor purpose) {
  Relay relay(listeners);
  vcam::EndOfText end;
  // Listeners are called from inside this call, so by the time it returns they have had the events
  // of the statements taken.
  const bool read = vcam::read_scenario_file(path, relay, end, error, purpose);
  // After a failed read the listeners hear nothing more, and the caller learns of it from the
  // result.
  if (read && !end.cut.empty()) {
    for (RecordingListener *listener : listeners)
      listener->on_cut(end.cut);
  }
  return read;
}
