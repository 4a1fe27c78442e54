/*
 * Turns the figures of a recording and the matching of its streams into a short text report. The
 * summary goes from the run as a whole, to chosen streams in full, to how the streams' timestamps
 * stand to each other. One ranking, `worse`, picks both the streams told in full and the
 * comparison lines, and `streams_told_in_full` caps both; what is left over is counted instead of
 * listed. Nothing is kept between calls. The figures and the matching must come from the same
 * recording, since the stream indexes of one are looked up in the other with `at`, which throws on
 * an index it lacks.
 */
#include "recording_summary.h"

#include <algorithm>
#include <string>
#include <vector>

#include "escaped_text.h"

namespace {

// Nanoseconds as milliseconds to the microsecond, exactly.
std::string ms(std::uint64_t ns) {
  // The microseconds within the millisecond: 5004900 ns is 5004 us, which leaves 4, padded below
  // to "004" and printed as "5.004 ms". What is under a microsecond is dropped, not rounded.
  std::string micro = std::to_string(ns / 1000 % 1000);
  // The remainder is at most 999, so it has one to three digits and the pad length cannot go below
  // zero.
  micro.insert(0, 3 - micro.size(), '0');
  return std::to_string(ns / 1000000) + "." + micro + " ms";
}

std::string sampled(const TimeSample &sample) { return sample.exact() ? "" : " (median of a sample)"; }

// Each group of times is printed only if it has a sample, so no median is asked of an empty one.
// The semicolon on the `held:` line depends on whether its second half follows.
void print_times(const StreamFigures &stream, std::ostream &out) {
  if (stream.ready_period.count() > 0)
    out << "  period: ready every " << ms(stream.ready_period.median()) << " (median), from "
        << ms(stream.ready_period.smallest()) << " to " << ms(stream.ready_period.largest())
        << sampled(stream.ready_period) << "\n";
  // How long its frames waited for their fetch, and were held, in one line.
  const bool waited = stream.ready_to_fetch.count() > 0;
  const bool held = stream.fetch_to_return.count() > 0;
  if (!waited && !held)
    return;
  out << "  held:";
  if (waited)
    out << " ready to fetched median " << ms(stream.ready_to_fetch.median()) << ", largest "
        << ms(stream.ready_to_fetch.largest()) << sampled(stream.ready_to_fetch) << (held ? ";" : "");
  if (held)
    out << " fetched to given back median " << ms(stream.fetch_to_return.median()) << ", largest "
        << ms(stream.fetch_to_return.largest()) << sampled(stream.fetch_to_return);
  out << "\n";
}

void print_few(const char *what, const FewKept &list, const char *indent, std::ostream &out) {
  for (const std::string &entry : list.first)
    out << indent << what << escaped(entry) << "\n";
  // `count` covers entries that were not kept, `first` only those that were. The test also guards
  // the unsigned subtraction: with 12 counted and 5 kept it prints "and 7 more".
  if (list.count > list.first.size())
    out << indent << "and " << list.count - list.first.size() << " more\n";
}

std::string ending_text(const StreamFigures &stream) {
  switch (stream.ending) {
  case StreamEnding::hangup:
    return "hung up after its last frame";
  case StreamEnding::error:
    return "its descriptor reported an error after its last frame";
  // Idle leaves the switch for the text below, which claims no end because none was recorded.
  case StreamEnding::idle:
    break;
  }
  return "none seen (idle, or the run stopped first)";
}

// `relation` may be null, for a stream the matching holds nothing on; its gaps then read "none".
void print_stream(std::uint32_t index, const StreamFigures &stream, const StreamRelation *relation,
                  std::ostream &out) {
  out << "stream " << index << ": " << (stream.settings.empty() ? "(settings unknown)" : escaped(stream.settings))
      << "\n";
  out << "  frames fetched: " << stream.frames;
  if (stream.frames > 0)
    out << ", first " << stream.first << ", last " << stream.last;
  out << "\n";
  // Tested first so that the most common step is asked for only when there is one.
  if (stream.steps.total() == 0) {
    out << "  steps: none\n";
  } else {
    const auto [common, times] = stream.steps.most_common();
    out << "  steps: most common " << common << " (" << times << " of " << stream.steps.total() << "), smallest "
        << stream.smallest_step << ", largest " << stream.largest_step << "; gaps: ";
    if (relation == nullptr || relation->gaps == 0)
      out << "none\n";
    else
      out << relation->gaps << ", some " << relation->missing << " frames missing\n";
  }
  if (stream.backwards > 0)
    out << "  timestamps not after the one before: " << stream.backwards << "\n";
  if (stream.unfetched > 0)
    out << "  seen ready by its last wait, never fetched: " << stream.unfetched << "\n";
  print_times(stream, out);
  out << "  code 13 answers: " << stream.no_buffer_answers << "; other failures: ";
  if (stream.failures.count == 0)
    out << "none\n";
  else
    out << stream.failures.count << "\n";
  print_few("", stream.failures, "    ", out);
  out << "  end: " << ending_text(stream) << "\n";
}

// How a stream's timestamps stand to the first stream's, in one line; empty
// when it shares every one of them.
std::string relation_text(std::uint32_t first, std::uint32_t index, const StreamFigures &stream,
                          const StreamFigures &first_stream, const StreamRelation &relation) {
  const std::string them = "stream " + std::to_string(first) + "'s";
  // The most timestamps the two streams could share. A stream of 90 frames that all occur among
  // the first stream's 100 shares everything, and the 10 it lacks are not held against it.
  const std::uint64_t fewer = std::min(stream.frames, first_stream.frames);
  std::string text = "stream " + std::to_string(index) + ": ";
  // Units come before the counts, because timestamps in different units say nothing by matching or
  // failing to match. This return also skips the note on incomplete counts.
  if (relation.unit_ratio > 1) {
    text += "the units differ: its steps are " + std::to_string(relation.unit_ratio) + " times " +
            (relation.unit_larger ? them + " steps" : "smaller than " + them) +
            ", so its timestamps are in another unit";
    return text;
  }
  // Also the way out for a stream without frames, where both sides are 0; `print_across` counts
  // such streams in a line of their own.
  if (relation.shared_with_first == fewer)
    return "";
  // A shift is believed only when more than half of the possible matches bear it out: of 90, 46
  // matches are enough (92 > 90) and 45 are not.
  if (relation.shift.magnitude != 0 && relation.shifted_matches * 2 > fewer) {
    text += "its timestamps are " + them + " shifted by " + relation.shift.text() + " (" +
            std::to_string(relation.shifted_matches) + " of " + std::to_string(fewer) + " match so)";
  } else {
    text += "shares " + std::to_string(relation.shared_with_first) + " of " + std::to_string(fewer) +
            " timestamps with " + "stream " + std::to_string(first) + ", and is no constant shift of it";
  }
  if (!relation.complete)
    text += " (streams far apart in the file: counts may be short)";
  return text;
}

// Worse first: a different unit, then the fewest shared with the first.
bool worse(const StreamRelation &a, const StreamRelation &b) {
  if ((a.unit_ratio > 1) != (b.unit_ratio > 1))
    return a.unit_ratio > 1;
  return a.shared_with_first < b.shared_with_first;
}

// Whether a stream has more to tell than its frames: a failure, an end, no
// frames, or timestamps that the first stream does not share.
bool troubled(const RecordingFigures &figures, const StreamMatching &matching, std::uint32_t index) {
  // The stream's own troubles are looked at first, as they count even without a relation to
  // compare by. Gaps in its timestamps make it troubled too.
  const StreamFigures &stream = figures.streams.at(index);
  if (stream.frames == 0 || stream.failures.count > 0 || stream.no_buffer_answers > 0 ||
      stream.ending != StreamEnding::idle || stream.backwards > 0)
    return true;
  const auto relation = matching.relations().find(index);
  // The first stream cannot be measured against itself, so only the checks above apply to it.
  if (relation == matching.relations().end() || !matching.has_first() || index == matching.first_stream())
    return false;
  const std::uint64_t fewer = std::min(stream.frames, figures.streams.at(matching.first_stream()).frames);
  return relation->second.unit_ratio > 1 || relation->second.shared_with_first < fewer || relation->second.gaps > 0;
}

void print_across(const RecordingFigures &figures, const StreamMatching &matching, std::ostream &out) {
  std::size_t with_frames = 0;
  for (const auto &[index, stream] : figures.streams)
    with_frames += stream.frames > 0 ? 1 : 0;
  if (figures.streams.size() < 2)
    return;
  const SharedTimestamps &shared = matching.all_share();
  out << "across streams: " << shared.count() << " timestamps all " << figures.streams.size() << " streams share";
  if (shared.count() > 0)
    out << ", first " << shared.first() << ", last " << shared.last();
  if (!shared.complete())
    out << " (some streams go backwards or run far ahead in the file: at least that many)";
  out << "\n";
  if (with_frames < figures.streams.size())
    out << "  " << figures.streams.size() - with_frames << " of the streams have no frames\n";
  // Without a first stream there is nothing to compare the others with, and `first_stream` is not
  // asked.
  if (!matching.has_first())
    return;
  const std::uint32_t first = matching.first_stream();
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  std::vector<std::uint32_t> order;
  for (const auto &[index, relation] : matching.relations()) {
    if (index != first)
      order.push_back(index);
  }
  // Sorted before the lines are counted out, so that the cap below cuts off the mildest cases.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return worse(matching.relations().at(a), matching.relations().at(b));
  });
  std::size_t told = 0;
  std::size_t untold = 0;
  for (std::uint32_t index : order) {
    const std::string text = relation_text(first, index, figures.streams.at(index), figures.streams.at(first),
                                           matching.relations().at(index));
    // A stream that shares everything takes no line and enters neither count.
    if (text.empty())
      continue;
    if (told < streams_told_in_full) {
      out << "  " << text << "\n";
      ++told;
    } else {
      ++untold;
    }
  }
  if (untold > 0)
    out << "  and " << untold << " more streams that do not share every timestamp with stream " << first << "\n";
}

}  // namespace

// Evidence is taken in order of strength: a kill signal outranks a recorded exit, which outranks
// `death`. Of repeated `exit` or `killed` lines the last one counts. A cut last line is added to
// whichever ending was chosen.
std::string ending_of_process(const RecordingFigures &figures) {
  std::string exit_status;
  std::string killed;
  for (const auto &[word, text] : figures.context) {
    if (word == "exit")
      exit_status = text;
    else if (word == "killed")
      killed = text;
  }
  std::string ending;
  if (!killed.empty())
    ending = "killed by signal " + escaped(killed);
  else if (figures.ended)
    ending = "the process exited" + (exit_status.empty() ? "" : " with status " + escaped(exit_status));
  else if (!figures.death.empty())
    ending = escaped(figures.death);
  else
    ending = "no end recorded (killed, crashed, or still running)";
  if (!figures.cut.empty())
    ending += "; the last line is cut short and left out";
  return ending;
}

// Unlike `ending_of_process`, keeps the first line of each word and ignores later ones. The
// program and the fork are appended even when there is no process line.
std::string process_of(const RecordingFigures &figures) {
  std::string process;
  std::string program;
  std::string forked;
  for (const auto &[word, text] : figures.context) {
    if (word == "process" && process.empty())
      process = "process " + text;
    else if (word == "program" && program.empty())
      program = ", program " + text;
    else if (word == "forked" && forked.empty())
      forked = ", forked " + text;
  }
  return (process.empty() ? std::string("no process line") : process) + program + forked;
}

void print_summary(const RecordingFigures &figures, const StreamMatching &matching, std::ostream &out) {
  // A missing header is mentioned only when there are no context lines either.
  if (!figures.header.empty() || figures.context.empty())
    out << "recorded: " << (figures.header.empty() ? "(no header)" : escaped(figures.header)) << "\n";
  out << "ended: " << ending_of_process(figures) << "\n";
  out << "resolutions: " << escaped(figures.resolutions) << "\n";
  out << "library:";
  for (const std::string &choice : figures.library)
    out << " " << escaped(choice) << ";";
  out << "\n";
  for (const auto &[word, text] : figures.context) {
    // These two words feed the `ended:` line instead.
    if (word != "exit" && word != "killed")
      out << word << ": " << escaped(text) << "\n";
  }
  if (figures.context_not_kept > 0)
    out << "and " << figures.context_not_kept << " more lines about the run\n";
  if (figures.waits.count() > 0)
    out << "waits: " << figures.waits.count() << ", median " << ms(figures.waits.median()) << ", largest "
        << ms(figures.waits.largest()) << " (after call " << figures.longest_wait_after << ")"
        << sampled(figures.waits) << "\n";
  print_few("failure: ", figures.failures, "", out);
  print_few("SIGINT: ", figures.sigints, "", out);

  // A few streams in full; of more, the first and the worst.
  std::vector<std::uint32_t> shown;
  for (const auto &[index, stream] : figures.streams)
    shown.push_back(index);
  // With ten streams of which six are troubled, this shows the first and the three worst, and
  // counts six as not shown. If only one is troubled, two are shown: untroubled streams do not
  // fill the free places.
  if (shown.size() > streams_told_in_full && matching.has_first()) {
    const std::uint32_t first = matching.first_stream();
    std::vector<std::uint32_t> others;
    for (std::uint32_t index : shown) {
      if (index != first && troubled(figures, matching, index))
        others.push_back(index);
    }
    // Ranked by how they stand to the first stream, not by failures, so a failing stream that
    // shares many timestamps comes late and may be cut.
    std::stable_sort(others.begin(), others.end(), [&](std::uint32_t a, std::uint32_t b) {
      return worse(matching.relations().at(a), matching.relations().at(b));
    });
    others.resize(std::min<std::size_t>(others.size(), streams_told_in_full - 1));
    // The first stream leads whatever its index, as the others are described relative to it; one
    // place was left free for it above.
    others.insert(others.begin(), first);
    shown = others;
  } else if (shown.size() > streams_told_in_full) {
    // With no first stream to rank against, simply the leading ones.
    shown.resize(streams_told_in_full);
  }
  for (std::uint32_t index : shown) {
    const auto relation = matching.relations().find(index);
    print_stream(index, figures.streams.at(index), relation == matching.relations().end() ? nullptr : &relation->second,
                 out);
  }
  if (shown.size() < figures.streams.size())
    out << "and " << figures.streams.size() - shown.size() << " more streams not shown\n";
  if (figures.streams_not_followed > 0)
    out << "and " << figures.streams_not_followed << " streams past the first " << max_followed_streams
        << ", not looked at\n";
  print_across(figures, matching, out);
}
