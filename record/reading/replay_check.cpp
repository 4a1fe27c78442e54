#include "replay_check.h"

#include <array>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "escaped_text.h"

namespace {

// quorlin's three streams, by creation index.
constexpr std::size_t stream_count = 3;

struct Ended {
  std::string what;
};

}  // namespace

void ReplayCheck::on_resolutions(const std::string &sizes) {
  resolutions_given_ = true;
  resolutions_ = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] != ' ' && (i == 0 || sizes[i - 1] == ' '))
      ++resolutions_;
  }
}

void ReplayCheck::note_stream(std::uint32_t index) {
  if (index >= stream_count && !other_stream_) {
    other_stream_ = true;
    other_stream_index_ = index;
  }
}

void ReplayCheck::on_wait(const WaitEvent &wait) {
  if (wait.kind != "poll" && other_wait_.empty())
    other_wait_ = wait.kind;
  last_wait_after_ = std::max(last_wait_after_, wait.after_call);
}

void ReplayCheck::on_wrote(std::uint32_t, std::uint64_t after_call) {
  wrote_ = true;
  wrote_after_ = std::max(wrote_after_, after_call);
}

void ReplayCheck::on_returned(const ReturnedEvent &returned) {
  std::vector<Frame> &frames = streams_[returned.stream].frames;
  if (returned.frame >= 1 && returned.frame <= frames.size() && returned.returned_ns != 0)
    frames[returned.frame - 1].give_back_recorded = true;
}

void ReplayCheck::on_frame(const FrameEvent &frame) {
  note_stream(frame.stream);
  streams_[frame.stream].frames.push_back(
      {frame.timestamp, frame.ready_call, frame.delayed, frame.line, frame.returned_ns != 0});
}

void ReplayCheck::on_context(const ContextEvent &context) {
  if (context.word == "process" && process_.empty())
    process_ = context.text;
  if (context.word == "program" && program_.empty())
    program_ = context.text;
  if (context.word == "forked" && !forked_) {
    forked_ = true;
    forked_part_ = context.part;
    forked_after_ = context.after_call;
  }
  exec_ = exec_ || context.word == "exec";
  if (context.word == "killed" && killed_by_ == 0) {
    killed_by_ = std::atoi(context.text.c_str());
    killed_text_ = context.text;
    killed_line_ = context.line;
  }
  reset_ = reset_ || context.word == "reset";
  // As the relay gives it: "after call N: REASON".
  if (context.word != "stopped" || stopped_)
    return;
  stopped_ = true;
  const std::size_t colon = context.text.find(':');
  stopped_after_ = std::stoull(context.text.substr(11, colon - 11));
  stopped_reason_ = context.text.substr(colon + 2);
}

void ReplayCheck::on_end(const EndEvent &end) {
  note_stream(end.stream);
  streams_[end.stream].end = end;
}

void ReplayCheck::on_failure(const FailureEvent &failure) {
  if (failure.per_stream)
    note_stream(failure.stream);
  if (!failure.per_stream)
    failures_.push_back(failure);
  else if (failure.op == vcam::Op::get_buffer)
    streams_[failure.stream].fetch_failures[failure.count] = failure;
  else
    streams_[failure.stream].unref_failures[failure.count] = failure;
}

// quorlin's calls, one by one, answered as the virtual camera answers a
// scenario on the call clock: the call numbers of its set-up, of each
// cycle's descriptors, fetches, frames, timestamps and give-backs, and of
// each line (tool/synchronization_cycle.cpp, tool/main.cpp).
class QuorlinOnTheCallClock {
public:
  explicit QuorlinOnTheCallClock(const ReplayCheck &recording) : recording_(recording) {
    for (std::size_t i = 0; i < stream_count; ++i) {
      const auto found = recording.streams_.find(static_cast<std::uint32_t>(i));
      streams_[i].script = found == recording.streams_.end() ? &none_ : &found->second;
    }
    for (const SigintEvent &sigint : recording.sigints_)
      sigint_rules_.insert({static_cast<int>(sigint.op), sigint.count, sigint.during_wait});
    count_what_a_killed_replay_goes_through();
  }

  ReplayVerdict run() {
    ReplayVerdict verdict;
    try {
      set_up();
      while (!stop_) {
        cycle();
        print_line();
        // The line leaves in one write after its last give-back.
        settle();
        ++lines_;
      }
      settle();
      if (armed_)
        killed("as it exits");
      verdict.what = "quorlin prints " + std::to_string(lines_) + " lines and exits with status 0 (the SIGINT " +
                     sigint_where_ + ")";
    } catch (const Ended &ended) {
      verdict.what = ended.what;
      verdict.hangs = hangs_;
    }
    verdict.lines = lines_;
    return verdict;
  }

private:
  struct StreamState {
    const ReplayCheck::Stream *script = nullptr;
    std::size_t next = 0;          // its next frame
    std::uint64_t fetches = 0;     // counted, failures included
    std::uint64_t give_backs = 0;  // counted, refusals included
    bool held = false;
    std::uint64_t timestamp = 0;  // of the frame held
    std::size_t held_frame = 0;   // its place in the script
    bool dead = false;            // left the wait, its descriptor dead
  };
  using Op = vcam::Op;

  [[noreturn]] void fail(const std::string &what) {
    // The camera's end of the failing call comes first.
    settle();
    // A line that a refused give-back cuts short still comes out, unended;
    // the run then ends by the recording's signal if that was armed.
    throw Ended{"quorlin prints " + std::to_string(lines_) + " lines" + (in_line_ ? " and part of one" : "") +
                " and fails: quorlin: " + what + (armed_ ? "; then it " + killed_text("as it exits") : "")};
  }

  // A recording whose program a signal ended (`killed N`) replays until all
  // it holds is gone through (each frame fetched, each recorded give-back
  // made, each rule's call come, every call its statements name reached),
  // and the camera then ends the program by that signal: at the end of that
  // call, or, when the program wrote after it (`wrote`), as the next call
  // begins or the program exits. A wait before that call is woken.
  void count_what_a_killed_replay_goes_through() {
    const ReplayCheck &r = recording_;
    ends_killed_ = r.recording_ && r.killed_by_ != 0 && !r.stopped_;
    std::set<std::pair<int, std::uint64_t>> failures;
    for (const FailureEvent &failure : r.failures_)
      failures.insert({static_cast<int>(failure.op), failure.count});
    recorded_left_ = failures.size() + sigint_rules_.size();
    last_call_named_ = std::max(r.wrote_after_, r.last_wait_after_);
    for (const auto &[index, stream] : r.streams_) {
      recorded_left_ += stream.fetch_failures.size() + stream.unref_failures.size();
      for (const ReplayCheck::Frame &frame : stream.frames)
        recorded_left_ += 1 + (frame.give_back_recorded ? 1 : 0);
      last_call_named_ = std::max(last_call_named_, stream.end.call);
    }
  }

  void replayed() {
    if (ends_killed_ && recorded_left_ > 0)
      --recorded_left_;
  }

  std::string killed_text(const std::string &when) const {
    return "is killed by signal " + escaped(recording_.killed_text_) + " " + when + ", as the recorded run was (line " +
           std::to_string(recording_.killed_line_) + ")";
  }

  [[noreturn]] void killed(const std::string &when) {
    throw Ended{"quorlin prints " + std::to_string(lines_) + " lines and " + killed_text(when)};
  }

  // The camera's end of the last call, looked at before anything follows it:
  // the next call, a wait, a line written, the end of the run.
  void settle() {
    if (!ends_killed_ || armed_ || recorded_left_ > 0 || calls_ < last_call_named_)
      return;
    if (!recording_.wrote_ || recording_.wrote_after_ < calls_)
      killed("at the end of call " + std::to_string(calls_));
    armed_ = true;
  }

  // The start of a call: where an armed signal comes.
  void begin_call() {
    settle();
    if (armed_)
      killed("as call " + std::to_string(calls_ + 1) + " begins");
  }

  // A call: counted, then a failure or SIGINT of the scenario's rules.
  const FailureEvent *call(Op op) {
    begin_call();
    ++calls_;
    last_uncounted_ = false;
    const std::uint64_t count = ++counts_[static_cast<std::size_t>(op)];
    last_op_ = op;
    for (const SigintEvent &sigint : recording_.sigints_) {
      if (!sigint.during_wait && sigint.op == op && sigint.count == count && !stop_) {
        stop_ = true;
        sigint_where_ = "of line " + std::to_string(sigint.line) + ", in call " + std::to_string(calls_);
      }
    }
    for (const bool during_wait : {false, true}) {
      if (sigint_rules_.count({static_cast<int>(op), count, during_wait}) != 0)
        replayed();
    }
    for (const FailureEvent &failure : recording_.failures_) {
      if (failure.op == op && failure.count == count) {
        replayed();
        return &failure;
      }
    }
    // Past the point where a recording stopped, the camera fails every call.
    if (recording_.stopped_ && calls_ > recording_.stopped_after_)
      return stop_failure(op);
    return nullptr;
  }

  const FailureEvent *stop_failure(Op op) {
    stop_failure_.op = op;
    stop_failure_.message = recording_.origin_ + ": the recording stopped " +
                            (recording_.stopped_after_ == 0 ? std::string("before the first call")
                                                            : "after call " + std::to_string(recording_.stopped_after_)) +
                            " (" + recording_.stopped_reason_ + "): nothing past it is replayed";
    stop_failure_.line = 0;
    return &stop_failure_;
  }

  std::uint64_t count_of(Op op) const { return counts_[static_cast<std::size_t>(op)]; }

  static std::string message_of(const FailureEvent &failure, const char *function) {
    return failure.silent ? std::string(function) + " failed without an error message" : failure.message;
  }

  static std::string where(const FailureEvent &failure) {
    return failure.line == 0 ? std::string() : " (line " + std::to_string(failure.line) + ")";
  }

  void must_not_fail(Op op, const char *function) {
    if (const FailureEvent *failure = call(op))
      fail(message_of(*failure, function) + where(*failure));
  }

  void set_up() {
    // The filter map and the query, then per stream its map, the stream and its start.
    must_not_fail(Op::map_new, "zyl_map_new");
    must_not_fail(Op::map_set, "zyl_map_set");
    must_not_fail(Op::map_set, "zyl_map_set");
    must_not_fail(Op::channel_get, "zyl_channel_get");
    must_not_fail(Op::get_resolutions, "zyl_channel_get_resolutions");
    if (recording_.resolutions_ != 2)
      fail("the channel answers " + std::to_string(recording_.resolutions_) + " resolutions, not two (set-up)");
    for (std::size_t i = 0; i < stream_count; ++i) {
      must_not_fail(Op::map_new, "zyl_map_new");
      for (int key = 0; key < 4; ++key)
        must_not_fail(Op::map_set, "zyl_map_set");
      must_not_fail(Op::stream_new, "zyl_stream_new");
      must_not_fail(Op::stream_start, "zyl_stream_start");
    }
  }

  // Whether the stream's next frame waits in its pool by the time `calls`
  // calls are made: its call has come, and a buffer was free for it. Past
  // its recorded frames, a stream of a recording that stopped has one that
  // stands for what came after, whose fetch is refused (below). quorlin
  // holds one frame a stream at most, so no pool (one buffer at least)
  // keeps a frame from it; the camera's rule is kept all the same.
  bool has_frame(const StreamState &stream, std::uint64_t calls) const {
    const ReplayCheck::Stream &script = *stream.script;
    if ((stream.held ? 1u : 0u) >= recording_.pool_)
      return false;
    if (stream.next < script.frames.size()) {
      const ReplayCheck::Frame &frame = script.frames[stream.next];
      return frame.delayed || frame.ready_call <= calls;
    }
    return recording_.stopped_;
  }

  // What the stream's descriptor polls now: POLLIN, or its end.
  enum class Poll { nothing, in, hangup, error };
  Poll polled(const StreamState &stream) const {
    const ReplayCheck::Stream &script = *stream.script;
    const auto failure = script.fetch_failures.find(stream.fetches + 1);
    if (failure != script.fetch_failures.end() && failure->second.ready_call > 0 &&
        failure->second.ready_call <= calls_)
      return Poll::in;
    if (stream.next < script.frames.size() || recording_.stopped_)
      return has_frame(stream, calls_) ? Poll::in : Poll::nothing;
    if (script.end.ending != StreamEnding::idle && script.end.call <= calls_)
      return script.end.ending == StreamEnding::hangup ? Poll::hangup : Poll::error;
    return Poll::nothing;
  }

  // What a stream waited on still waits for, for the verdict of a hang.
  std::string waits_for(std::size_t i) const {
    const StreamState &stream = streams_[i];
    const ReplayCheck::Stream &script = *stream.script;
    const std::string who = "stream " + std::to_string(i);
    if (stream.next < script.frames.size()) {
      const ReplayCheck::Frame &frame = script.frames[stream.next];
      return who + " waits for its frame " + std::to_string(frame.timestamp) + " (line " + std::to_string(frame.line) +
             "), ready only from call " + std::to_string(frame.ready_call) + ", which quorlin never reaches";
    }
    if (script.end.ending != StreamEnding::idle)
      return who + " has no frame left and ends only at call " + std::to_string(script.end.call) + " (line " +
             std::to_string(script.end.line) + "), which quorlin never reaches";
    return who + " has no frame left and no end: it stays idle";
  }

  [[noreturn]] void hang() {
    hangs_ = true;
    const auto held = std::count_if(streams_.begin(), streams_.end(), [](const StreamState &s) { return s.held; });
    std::string what = "quorlin prints " + std::to_string(lines_) + " lines, then its wait after call " +
                       std::to_string(calls_) + ", holding " + std::to_string(held) + " frames, never ends: ";
    bool first = true;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (streams_[i].held || streams_[i].dead)
        continue;
      what += (first ? "" : "; ") + waits_for(i);
      first = false;
    }
    if (!recording_.ended_)
      what += " (the recording has no end: its program was still running, or was killed, there)";
    throw Ended{what};
  }

  // One wait: false when it ended with nothing for quorlin to fetch.
  std::array<Poll, stream_count> wait() {
    // Armed, the camera wakes the wait, and the fetch that follows is the
    // call the signal comes at.
    begin_call();
    std::array<Poll, stream_count> found{};
    bool any = false;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (streams_[i].dead)
        continue;
      found[i] = polled(streams_[i]);
      // A stream that holds its frame is not waited on for POLLIN, but
      // poll reports its hang-up or error all the same.
      if (streams_[i].held && found[i] == Poll::in)
        found[i] = Poll::nothing;
      any = any || found[i] != Poll::nothing;
    }
    if (!any) {
      for (const SigintEvent &sigint : recording_.sigints_) {
        if (sigint.during_wait && !last_uncounted_ && sigint.op == last_op_ && sigint.count == count_of(last_op_))
          throw Ended{"quorlin prints " + std::to_string(lines_) +
                      " lines and fails: quorlin: : Interrupted system call (the SIGINT of line " +
                      std::to_string(sigint.line) + ")"};
      }
      hang();
    }
    return found;
  }

  // `library empty-after-ready N`: the fetch that would hand out the
  // process's every Nth buffer first finds nothing, once, though a frame
  // waits. That answer is a call of the clock and of the stream's own
  // fetches, yet not of the operation's: no `fail`, `sigint` or stop rule
  // numbered by it applies, and a fetch a per-stream rule fails is never one.
  bool finds_nothing_first(const StreamState &stream, bool ruled) const {
    const std::uint64_t every = recording_.empty_after_ready_;
    if (every == 0 || ruled || empty_answered_ || (handed_out_ + 1) % every != 0)
      return false;
    return has_frame(stream, calls_ + 1);
  }

  void fetch(std::size_t i) {
    StreamState &stream = streams_[i];
    const std::uint64_t fetch = ++stream.fetches;
    const auto own = stream.script->fetch_failures.find(fetch);
    if (finds_nothing_first(stream, own != stream.script->fetch_failures.end())) {
      // A code 13 answer: quorlin fetches again after its next wait.
      begin_call();
      ++calls_;
      last_op_ = Op::get_buffer;
      last_uncounted_ = true;
      empty_answered_ = true;
      return;
    }
    const FailureEvent *failure = call(Op::get_buffer);
    if (own != stream.script->fetch_failures.end()) {
      replayed();
      failure = &own->second;
    }
    if (failure != nullptr) {
      if (failure->code == 13)
        return;
      fail(message_of(*failure, "zyl_stream_get_buffer") + where(*failure));
    }
    if (stream.next >= stream.script->frames.size()) {
      failure = stop_failure(Op::get_buffer);
      fail(message_of(*failure, "zyl_stream_get_buffer") + where(*failure));
    }
    stream.held_frame = stream.next;
    stream.timestamp = stream.script->frames[stream.next++].timestamp;
    stream.held = true;
    replayed();
    ++handed_out_;
    empty_answered_ = false;
    call(Op::buffer_get_frame);
    call(Op::frame_get_timestamp);
    highest_ = std::max(highest_, stream.timestamp);
  }

  void cycle() {
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (const FailureEvent *failure = call(Op::get_fd))
        fail(message_of(*failure, "zyl_stream_get_fd") + where(*failure));
    }
    for (StreamState &stream : streams_)
      stream.dead = false;
    highest_ = 0;
    while (true) {
      const std::array<Poll, stream_count> found = wait();
      for (std::size_t i = 0; i < stream_count; ++i) {
        StreamState &stream = streams_[i];
        if (found[i] == Poll::hangup || found[i] == Poll::error) {
          const char *problem = found[i] == Poll::hangup ? "hung up" : "reported an error";
          if (!stream.held)
            fail("stream " + std::to_string(i) + ": descriptor " + problem);
          stream.dead = true;
          dead_problem_[i] = problem;
          continue;
        }
        if (stream.held || found[i] != Poll::in)
          continue;
        fetch(i);
      }
      if (std::any_of(streams_.begin(), streams_.end(), [](const StreamState &s) { return !s.held; }))
        continue;
      for (std::size_t j = 0; j < stream_count; ++j) {
        StreamState &stream = streams_[j];
        call(Op::frame_get_timestamp);
        if (highest_ > stream.timestamp) {
          give_back(j, false);
          if (stream.dead)
            fail("stream " + std::to_string(j) + ": descriptor " + dead_problem_[j]);
        }
      }
      if (std::all_of(streams_.begin(), streams_.end(), [](const StreamState &s) { return s.held; }))
        return;
    }
  }

  // A refused give-back fails the line's; the prune pass ignores it.
  void give_back(std::size_t i, bool for_the_line) {
    StreamState &stream = streams_[i];
    const std::uint64_t number = ++stream.give_backs;
    const FailureEvent *failure = call(Op::buffer_unref);
    const auto own = stream.script->unref_failures.find(number);
    if (own != stream.script->unref_failures.end()) {
      replayed();
      failure = &own->second;
    }
    if (failure == nullptr && stream.script->frames[stream.held_frame].give_back_recorded)
      replayed();
    stream.held = false;
    if (failure != nullptr && for_the_line)
      fail(message_of(*failure, "zyl_stream_buffer_unref") + where(*failure));
  }

  void print_line() {
    in_line_ = true;
    for (std::size_t i = 0; i < stream_count; ++i) {
      call(Op::frame_get_timestamp);
      give_back(i, true);
    }
    in_line_ = false;
  }

  const ReplayCheck &recording_;
  const ReplayCheck::Stream none_{};
  std::array<StreamState, stream_count> streams_{};
  std::array<const char *, stream_count> dead_problem_{};
  std::uint64_t counts_[vcam::op_count] = {};
  std::uint64_t calls_ = 0;
  Op last_op_ = Op::map_new;
  bool last_uncounted_ = false;  // the last call was an empty answer, which arms no rule
  std::set<std::tuple<int, std::uint64_t, bool>> sigint_rules_;  // (op, count, during the wait) as the camera keys them
  bool ends_killed_ = false;          // a killed recording's replay
  std::uint64_t recorded_left_ = 0;   // of what it holds, not yet gone through
  std::uint64_t last_call_named_ = 0;  // by its waits, writes and streams' ends
  bool armed_ = false;                // the signal comes as the next call begins
  std::uint64_t handed_out_ = 0;  // buffers fetched, of every stream
  bool empty_answered_ = false;   // the next buffer's empty answer was given
  std::uint64_t highest_ = 0;
  std::uint64_t lines_ = 0;
  bool stop_ = false;
  bool hangs_ = false;
  std::string sigint_where_;
  FailureEvent stop_failure_;
  bool in_line_ = false;
};

namespace {

// The program's name, from a `program` line as written (quoted or not).
std::string program_name(const std::string &written) {
  std::string path;
  if (!vcam::read_text_value(written, path))
    path = written;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> ReplayCheck::not_quorlins_cycle() const {
  std::vector<std::string> reasons;
  if (forked_)
    reasons.push_back("this part began in a process forked after call " + std::to_string(forked_after_) + " of part " +
                      std::to_string(forked_part_) + ", and replays only within that part's replay");
  if (!program_.empty() && program_name(program_) != "quorlin")
    reasons.push_back("it is a recording of " + escaped(program_));
  if (exec_)
    reasons.push_back("its process ran another program part way (exec)");
  if (!other_wait_.empty())
    reasons.push_back("it waits with " + escaped(other_wait_));
  if (other_stream_)
    reasons.push_back("it has a stream " + std::to_string(other_stream_index_));
  return reasons;
}

ReplayVerdict ReplayCheck::verdict() const {
  ReplayVerdict verdict;
  if (mode_ == "live" || mode_ == "flood" || (mode_.empty() && streams_.empty())) {
    verdict.what = "not a replay of calls: in " + (mode_.empty() ? std::string("live") : mode_) +
                   " mode the camera's clock makes the frames, and no wait waits for a call";
    return verdict;
  }
  const std::vector<std::string> reasons = not_quorlins_cycle();
  if (!reasons.empty()) {
    verdict.judged = false;
    for (const std::string &reason : reasons)
      verdict.what += (verdict.what.empty() ? "" : "; ") + reason;
    verdict.what += ". The check follows quorlin's cycle (three streams, a frame of each held at most, a poll of "
                    "those it needs): it cannot judge whether another program's waits end, which frames it holds, "
                    "or what its threads and children do";
    return verdict;
  }
  return QuorlinOnTheCallClock(*this).run();
}
