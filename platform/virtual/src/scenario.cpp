// Parser of the virtual camera's line-based scenario format (see docs/virtual-camera.md).
#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace vcam {

namespace {

// Turns the text of a scenario into a Scenario, one statement per line. parse_scenario fills a
// fresh Scenario through a Parser and hands it over when the whole text was good. The parser cuts
// lines and words as views into the text, finds each statement's reader by its first word in a
// table, and checks the number of values before calling it. A reader stores into the scenario or
// leaves a message, to which the origin and line number are added. What depends on several lines,
// the mode and the flood's timestamps, is settled after the last one.
constexpr const char *op_names[op_count] = {
    "map_new", "map_set",    "channel_get",      "get_resolutions",     "stream_new",   "stream_start",
    "get_fd",  "get_buffer", "buffer_get_frame", "frame_get_timestamp", "buffer_unref",
};

bool op_from_name(std::string_view name, Op &op) {
  // The position in op_names is the operation's value, here and in op_name, so the table must keep
  // the order of Op. On failure op is left as it was.
  for (std::size_t i = 0; i < op_count; ++i) {
    if (name == op_names[i]) {
      op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

// Operations that take an error slot, and so can be made to fail.
bool op_can_fail(Op op) {
  // An operation missing here is refused by read_fail, whatever call number the line gives.
  switch (op) {
  case Op::channel_get:
  case Op::get_resolutions:
  case Op::stream_new:
  case Op::stream_start:
  case Op::get_fd:
  case Op::get_buffer:
  case Op::buffer_unref:
    return true;
  default:
    return false;
  }
}

// Counting '\r' as a blank lets text with CRLF line ends parse: no word ends in a stray carriage
// return.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A run of blanks separates like a single one, and a blank line gives no words. The words point
// into the line itself, which read_fail needs to find where a message begins.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i]))
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal, or hexadecimal with 0x; the whole unsigned 64-bit range.
bool parse_u64(std::string_view text, guint64 &value) {
  int base = 10;
  // A bare "0x" is too short for the prefix and fails as decimal, at its x; "0x10" gives 16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Callers that cut a word up can pass an empty part, such as the height of "640x".
  if (text.empty())
    return false;
  // from_chars accepts no sign or leading blank and reports overflow; the end test refuses
  // trailing characters. With "12ab", value is already 12 although the result is false, so callers
  // must not use it after a failure.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Both bounds are included. A number out of range has been written to value all the same.
bool parse_range(std::string_view text, guint64 low, guint64 high, guint64 &value) {
  return parse_u64(text, value) && value >= low && value <= high;
}

bool parse_size(std::string_view text, ZylResolution &size) {
  // The first x divides the sides, so the width cannot be hexadecimal: "0x280x480" splits after
  // the "0", which is below the least width of 1.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos)
    return false;
  guint64 w = 0;
  guint64 h = 0;
  if (!parse_range(text.substr(0, x), 1, G_MAXUINT32, w) || !parse_range(text.substr(x + 1), 1, G_MAXUINT32, h))
    return false;
  // Stored once both sides are good, and the casts lose nothing, as each side was held to 32 bits.
  size.width = static_cast<guint32>(w);
  size.height = static_cast<guint32>(h);
  return true;
}

// One hour; as nanoseconds that is 3.6e12, far within 64 bits.
constexpr guint64 max_delay_ms = 3'600'000;
// Bounds the `sensor` statement; sizes in a `resolutions` line may use the full 32 bits.
constexpr guint64 max_sensor_side = 16384;

// One statement of the text: the whole line (a fail message is the rest of
// it, blanks included) and its words, the statement's own word first.
struct Line {
  // Both members are views into the text given to parse and are valid no longer than it is.
  std::string_view text;
  std::vector<std::string_view> words;
};

// A value count that a statement does not check itself.
constexpr int any_count = -1;

// Reads one text per object, since the line number and the remembered lines carry on from where
// they stand. It keeps references to the origin and the scenario, which must outlive it.
class Parser {
public:
  Parser(const std::string &origin, Scenario &out, ScenarioObserver *observer)
      : origin_(origin), out_(out), observer_(observer) {}

  // Lines are cut from the text in place: a line stream would take an
  // allocation that fails for the end of the text and cut the scenario short.
  bool parse(std::string_view text, std::string &error) {
    // A final newline leaves the text empty, so it does not start one more line.
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      // Without a newline, end is npos and substr takes all that is left.
      const Line line{text.substr(0, end), split_words(text.substr(0, end))};
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      // Counted before blank lines and comments are skipped, so that messages give the line's real
      // place in the text.
      ++line_no_;
      if (line.words.empty())
        continue;
      // A comment needs a line of its own: in "rate 30 # fast" the # is one more value, and the
      // count check refuses the line.
      if (line.words[0][0] == '#') {
        if (observer_ != nullptr)
          observer_->comment(line_no_, line.text.substr(line.text.find('#') + 1));
        continue;
      }
      // A recording ends each event with its line, so a last line without
      // one is an event that the end of the recording cut short.
      if (end == std::string_view::npos && out_.recording) {
        // Not an error: the loop ends and finish still runs on the statements before it. A
        // shortened number could otherwise pass for a whole one, as when "stream 0 1234" was cut
        // to "stream 0 12".
        out_.cut = origin_ + ":" + std::to_string(line_no_) + ": cut short (no end of line), not replayed";
        break;
      }
      // Comments and blank lines were skipped above, so they may still follow `end`.
      if (end_line_ != 0) {
        error = origin_ + ":" + std::to_string(line_no_) + ": '" + std::string(line.words[0]) + "' after end (line " +
                std::to_string(end_line_) + "): end must be the last statement";
        return false;
      }
      if (!read_statement(line)) {
        error = origin_ + ":" + std::to_string(line_no_) + ": " + what_;
        return false;
      }
      // Told after the statement has been applied, so the observer sees the scenario with this
      // line in it. A refused statement is not passed on.
      if (observer_ != nullptr)
        observer_->statement(line_no_, line.words, out_);
    }
    return finish(error);
  }

private:
  using Reader = bool (Parser::*)(const Line &line);

  // A statement: its word, how many values follow the word, and its reader,
  // called only when the count is right.
  struct Statement {
    const char *word;
    // The exact number of words after the first, or any_count when the reader checks for itself.
    int values;
    Reader read;
  };

  // A `library` choice between the virtual camera's own and another's, kept as
  // one flag that is true for the second.
  struct LibrarySwitch {
    const char *choice;
    const char *own;
    const char *other;
    // A pointer to the member, through which the single reader read_library_switch can set
    // whichever flag the table row names.
    bool LibraryChoices::*chosen;
  };

  // The result is false in every case, so a reader can refuse a line with a single return.
  bool wrong(std::string what) {
    what_ = std::move(what);
    return false;
  }

  bool counted(const Line &line, int values) {
    // The words include the statement's own: "rate 30" is two words for one value.
    if (values == any_count || line.words.size() == static_cast<std::size_t>(values) + 1)
      return true;
    if (values == 0)
      return wrong(std::string(line.words[0]) + " takes no values");
    return wrong(std::string(line.words[0]) + " takes " + std::to_string(values) + " value" + (values == 1 ? "" : "s"));
  }

  bool bad_number(std::string_view word, const char *what) {
    return wrong("bad number '" + std::string(word) + "' for " + what);
  }

  bool read_statement(const Line &line) {
    // Readers with a fixed count index their values without a check of their own. A new row with
    // any_count needs a reader that tests the number of words first.
    static constexpr Statement statements[] = {
        {"mode", 1, &Parser::read_mode},
        {"sensor", 1, &Parser::read_sensor},
        {"rate", 1, &Parser::read_rate},
        {"pool", 1, &Parser::read_pool},
        {"resolutions", any_count, &Parser::read_resolutions},
        {"channel", 1, &Parser::read_channel},
        {"flood", 2, &Parser::read_flood},
        {"library", any_count, &Parser::read_library},
        {"stream", any_count, &Parser::read_stream},
        {"fail", any_count, &Parser::read_fail},
        {"sigint", any_count, &Parser::read_sigint},
        {"recording", 0, &Parser::read_recording},
        {"end", 0, &Parser::read_end},
    };
    for (const Statement &statement : statements) {
      if (line.words[0] == statement.word)
        return counted(line, statement.values) && (this->*statement.read)(line);
    }
    return wrong("unknown word '" + std::string(line.words[0]) + "'");
  }

  // The mode is known only at the end of the text: a mode line, the lines that
  // imply a mode and the lines that need one may come in any order.
  bool finish(std::string &error) {
    // Without a `mode` line, stream lines imply scripted and flood lines imply flood. With both,
    // the second assignment wins and the check below then refuses the stream line.
    if (!mode_line_) {
      if (first_stream_line_)
        out_.mode = Mode::scripted;
      if (first_flood_line_)
        out_.mode = Mode::flood;
    }
    if (first_stream_line_ && out_.mode != Mode::scripted) {
      error = origin_ + ":" + std::to_string(first_stream_line_) + ": stream scripts need mode scripted";
      return false;
    }
    if (first_flood_line_ && out_.mode != Mode::flood) {
      error = origin_ + ":" + std::to_string(first_flood_line_) + ": flood timestamps need mode flood";
      return false;
    }
    // Other timestamps re-express the flood's default ones: from the base, one live period apart.
    if (out_.library.timestamps_given && !first_flood_line_) {
      // Worked out here because `rate` may come after `library`. In microseconds at rate 30 the
      // step is 1000000 / 30 = 33333; in milliseconds at rate 1000 it is 1. An explicit `flood`
      // line keeps its own numbers.
      out_.flood_first = out_.library.base;
      out_.flood_step = std::max<guint64>(1, out_.library.unit_per_second / out_.rate);
    }
    return true;
  }

  bool read_mode(const Line &line) {
    // Compares with mode_name, so the words read here are the ones it gives out. A later `mode`
    // line replaces an earlier one.
    for (const Mode mode : {Mode::live, Mode::scripted, Mode::flood}) {
      if (line.words[1] == mode_name(mode)) {
        out_.mode = mode;
        mode_line_ = line_no_;
        return true;
      }
    }
    return wrong("unknown mode '" + std::string(line.words[1]) + "' (live, scripted or flood)");
  }

  bool read_sensor(const Line &line) {
    ZylResolution size{};
    if (!parse_size(line.words[1], size) || size.width > max_sensor_side || size.height > max_sensor_side)
      return wrong("bad size '" + std::string(line.words[1]) + "' (WIDTHxHEIGHT, each 1..16384)");
    out_.sensor_width = size.width;
    out_.sensor_height = size.height;
    return true;
  }

  bool read_rate(const Line &line) {
    guint64 rate = 0;
    // Zero must stay out: the rate is a divisor in finish and in the live capture's periods.
    if (!parse_range(line.words[1], 1, 1000, rate))
      return bad_number(line.words[1], "rate (1..1000 frames per second)");
    out_.rate = static_cast<guint32>(rate);
    return true;
  }

  bool read_pool(const Line &line) {
    guint64 pool = 0;
    if (!parse_range(line.words[1], 1, 64, pool))
      return bad_number(line.words[1], "pool (1..64 buffers)");
    out_.pool = static_cast<guint32>(pool);
    return true;
  }

  // The line replaces the default answer, so an empty one answers nothing.
  bool read_resolutions(const Line &line) {
    // A second `resolutions` line therefore replaces the first instead of adding to it.
    out_.resolutions.clear();
    for (std::size_t i = 1; i < line.words.size(); ++i) {
      ZylResolution size{};
      if (!parse_size(line.words[i], size))
        return wrong("bad size '" + std::string(line.words[i]) + "' (WIDTHxHEIGHT)");
      out_.resolutions.push_back(size);
    }
    return true;
  }

  bool read_channel(const Line &line) {
    if (line.words[1] != "missing")
      return wrong("unknown channel setting '" + std::string(line.words[1]) + "' (missing)");
    out_.channel_missing = true;
    return true;
  }

  bool read_flood(const Line &line) {
    guint64 first = 0;
    guint64 step = 0;
    if (!parse_u64(line.words[1], first))
      return bad_number(line.words[1], "the first flood timestamp");
    // The first timestamp may be any 64-bit number, but a step of 0 is refused.
    if (!parse_range(line.words[2], 1, G_MAXUINT64, step))
      return bad_number(line.words[2], "the flood step");
    out_.flood_first = first;
    out_.flood_step = step;
    // Keeps the first line for the message in finish, while the numbers kept are those of the last
    // `flood` line.
    if (!first_flood_line_)
      first_flood_line_ = line_no_;
    return true;
  }

  bool read_library(const Line &line) {
    // A bare `library` gives an empty choice, which matches neither table and ends in the unknown
    // choice message.
    const std::string_view choice = line.words.size() > 1 ? line.words[1] : std::string_view();
    static constexpr LibrarySwitch library_switches[] = {
        {"settings", "stream", "caller", &LibraryChoices::settings_to_caller},
        {"frame", "slot", "buffer", &LibraryChoices::frame_is_buffer},
        {"readiness", "pipe", "counter", &LibraryChoices::counter_readiness},
        {"slot", "cleared", "kept", &LibraryChoices::slot_kept},
    };
    // The values of a `library` statement count its choice as the first.
    static constexpr Statement library_statements[] = {
        {"empty-after-ready", 2, &Parser::read_empty_after_ready},
        {"domain", 2, &Parser::read_domain},
        {"timestamps", 3, &Parser::read_timestamps},
    };
    for (const LibrarySwitch &known : library_switches) {
      // Two values: the choice itself and the side chosen, as in "library readiness counter".
      if (choice == known.choice)
        return counted(line, 2) && read_library_switch(line, known);
    }
    for (const Statement &statement : library_statements) {
      if (choice == statement.word)
        return counted(line, statement.values) && (this->*statement.read)(line);
    }
    return wrong("unknown library choice '" + std::string(choice) +
                 "' (settings, frame, slot, readiness, empty-after-ready, domain or timestamps)");
  }

  bool read_library_switch(const Line &line, const LibrarySwitch &known) {
    const std::string_view value = line.words[2];
    if (value != known.own && value != known.other) {
      return wrong("unknown library " + std::string(known.choice) + " '" + std::string(value) + "' (" + known.own +
                   " or " + known.other + ")");
    }
    // Naming the own side stores false, so a later line can undo an earlier one.
    out_.library.*known.chosen = value == known.other;
    return true;
  }

  bool read_empty_after_ready(const Line &line) {
    if (!parse_u64(line.words[2], out_.library.empty_after_ready))
      return bad_number(line.words[2], "empty-after-ready (0: never)");
    return true;
  }

  bool read_domain(const Line &line) {
    out_.library.domain = std::string(line.words[2]);
    return true;
  }

  bool read_timestamps(const Line &line) {
    struct Unit {
      const char *name;
      guint64 per_second;
    };
    // Units per second, from which the step between frames is got by dividing by the rate.
    static constexpr Unit units[] = {{"ns", 1'000'000'000}, {"us", 1'000'000}, {"ms", 1'000}};
    LibraryChoices &choices = out_.library;
    const Unit *unit = std::find_if(std::begin(units), std::end(units),
                                    [&](const Unit &known) { return line.words[2] == known.name; });
    if (unit == std::end(units))
      return wrong("unknown timestamp unit '" + std::string(line.words[2]) + "' (ns, us or ms)");
    choices.unit_per_second = unit->per_second;
    if (!parse_u64(line.words[3], choices.base))
      return bad_number(line.words[3], "the timestamp base");
    // Set last, once unit and base are both good; finish leaves the flood's timestamps alone
    // without it.
    choices.timestamps_given = true;
    return true;
  }

  // Several lines of one stream append to its list, until an end word ends it.
  bool read_stream(const Line &line) {
    const std::vector<std::string_view> &words = line.words;
    guint64 index = 0;
    if (words.size() < 2)
      return wrong("stream needs a stream index");
    if (!parse_range(words[1], 0, G_MAXUINT32, index))
      return bad_number(words[1], "the stream index");
    // The index operator creates the script on first mention, so "stream 3" with no items still
    // gives stream 3 an empty script.
    StreamScript &script = out_.scripts[static_cast<guint32>(index)];
    if (!first_stream_line_)
      first_stream_line_ = line_no_;
    for (std::size_t i = 2; i < words.size(); ++i) {
      // Tested before each item, so it holds within a line as well as across lines: "stream 0 5
      // idle 6" is refused at the 6.
      if (script.ended)
        return wrong("stream " + std::to_string(index) + " already ended with idle, hangup or error");
      if (!read_stream_item(words[i], script))
        return false;
    }
    return true;
  }

  // An item is a frame or an end word, either with `@` and when: milliseconds
  // after the previous fetch (frames only), or `cN`, the process's Nth call.
  bool read_stream_item(std::string_view item, StreamScript &script) {
    // "100@c5" splits into head "100" and when "c5". Without an @, at is npos and the head is the
    // whole item.
    const std::size_t at = item.find('@');
    const std::string_view head = item.substr(0, at);
    const std::string_view when = at == std::string_view::npos ? std::string_view() : item.substr(at + 1);
    const bool by_call = !when.empty() && when[0] == 'c';
    guint64 call = 0;
    // An item without a call number leaves call at 0, and "@c" with no digits is refused.
    if (by_call && !parse_u64(when.substr(1), call))
      return bad_number(item, "a call number (@cN)");
    static constexpr std::pair<const char *, StreamEnd> ends[] = {
        {"idle", StreamEnd::idle}, {"hangup", StreamEnd::hang_up}, {"error", StreamEnd::error}};
    for (const auto &[word, end] : ends) {
      if (head != word)
        continue;
      // An end word may stand alone. With an @, idle is refused in any form, and hangup and error
      // need a call: "hangup@20" fails, "hangup@c20" passes.
      if (at != std::string_view::npos && (!by_call || end == StreamEnd::idle))
        return wrong("bad end '" + std::string(item) + "' (idle, hangup, error, hangup@cN or error@cN)");
      script.end = end;
      script.end_call = call;
      script.ended = true;
      return true;
    }
    ScriptedFrame frame;
    if (!parse_u64(head, frame.timestamp))
      return bad_number(item, "a frame timestamp");
    frame.ready_call = call;
    // Reached by "100@20", which gives a delay of 20,000,000 ns, and also by "100@", whose empty
    // delay fails to parse.
    if (at != std::string_view::npos && !by_call) {
      guint64 ms = 0;
      if (!parse_range(when, 0, max_delay_ms, ms))
        return bad_number(item, "a frame delay (TIMESTAMP@MILLISECONDS, at most 3600000, or TIMESTAMP@cCALL)");
      frame.delay_ns = ms * 1'000'000;
    }
    script.frames.push_back(frame);
    return true;
  }

  // `fail OP stream S fetch|unref N[@cM] ...`: the Nth call of OP on stream S.
  bool read_stream_count(const std::vector<std::string_view> &words, Failure &failure, guint32 &stream) {
    // The word that must stand before the number depends on the operation; null means that the
    // operation has no per-stream form.
    const char *counted = failure.op == Op::get_buffer ? "fetch" : failure.op == Op::buffer_unref ? "unref" : nullptr;
    if (counted == nullptr)
      return wrong("per-stream failures are of get_buffer (fetch N) and buffer_unref (unref N)");
    // Six words at least, as in "fail get_buffer stream 0 fetch 3"; the options, if any, start at
    // the seventh.
    if (words.size() < 6 || words[4] != counted)
      return wrong("fail " + std::string(words[1]) + " stream takes a stream index, '" + counted + "' and a number");
    guint64 index = 0;
    if (!parse_range(words[3], 0, G_MAXUINT32, index))
      return bad_number(words[3], "the stream index");
    const std::size_t at = words[5].find('@');
    // Takes the part before an @, or the whole word when there is none. Numbers count from 1.
    if (!parse_range(words[5].substr(0, at), 1, G_MAXUINT64, failure.call))
      return bad_number(words[5], (std::string("the ") + counted + " number (1..)").c_str());
    if (at != std::string_view::npos) {
      const std::string_view when = words[5].substr(at + 1);
      // Fetches alone may carry a call: "fetch 3@c12" sets call to 3 and ready_call to 12, while
      // an @ after an unref number is refused.
      if (failure.op != Op::get_buffer || when.empty() || when[0] != 'c' ||
          !parse_range(when.substr(1), 1, G_MAXUINT64, failure.ready_call))
        return bad_number(words[5], "a fetch number and the call it is ready from (N@cM)");
    }
    stream = static_cast<guint32>(index);
    // The default text, such as "injected failure of stream 0 fetch 3"; a `message` option
    // replaces it afterwards.
    failure.message =
        "injected failure of stream " + std::to_string(index) + " " + counted + " " + std::to_string(failure.call);
    return true;
  }

  // The options come in any order; `message` takes the rest of the line, so it comes last.
  bool read_fail(const Line &line) {
    const std::vector<std::string_view> &words = line.words;
    Failure failure;
    if (words.size() < 3)
      return wrong("fail needs an operation and a call number");
    if (!op_from_name(words[1], failure.op))
      return wrong("unknown operation '" + std::string(words[1]) + "'");
    if (!op_can_fail(failure.op))
      return wrong("operation '" + std::string(words[1]) + "' takes no error slot");
    // Options follow "fail OP N" at index 3, or the longer per-stream form at index 6.
    std::size_t options = 3;
    const bool per_stream = words[2] == "stream";
    guint32 stream = 0;
    if (per_stream) {
      if (!read_stream_count(words, failure, stream))
        return false;
      options = 6;
    } else if (!parse_range(words[2], 1, G_MAXUINT64, failure.call)) {
      return bad_number(words[2], "the call number (1..)");
    } else {
      failure.message = "injected failure of " + std::string(words[1]) + " call " + std::to_string(failure.call);
    }
    // `code` or `message` as the last word has no value to take and falls through to the unknown
    // option message.
    for (std::size_t i = options; i < words.size(); ++i) {
      if (words[i] == "silent") {
        failure.silent = true;
      } else if (words[i] == "code" && i + 1 < words.size()) {
        guint64 code = 0;
        // The upper bound makes the cast to gint exact, and 0 is refused as a code.
        if (!parse_range(words[i + 1], 1, G_MAXINT32, code))
          return bad_number(words[i + 1], "the error code");
        failure.code = static_cast<gint>(code);
        // Steps over the code's value, which would otherwise be read as an option.
        ++i;
      } else if (words[i] == "message" && i + 1 < words.size()) {
        std::string_view rest = line.text;
        // The words are views into this same line, so the difference of the pointers is the
        // message's offset. Cutting the line there keeps inner blanks that joining the words would
        // lose: "message no   frame" keeps all three.
        rest.remove_prefix(static_cast<std::size_t>(words[i + 1].data() - line.text.data()));
        while (!rest.empty() && is_blank(rest.back()))
          rest.remove_suffix(1);
        failure.message = std::string(rest);
        // All that follows belongs to the message, even a word such as "silent".
        break;
      } else {
        return wrong("unknown fail option '" + std::string(words[i]) + "' (code N, silent, message TEXT)");
      }
    }
    // Per-stream failures are keyed by stream, operation and number, so a repeated line replaces
    // the earlier one. The others are appended, and repeats stay in the list.
    if (per_stream)
      out_.stream_failures[StreamCall(stream, failure.op, failure.call)] = failure;
    else
      out_.failures.push_back(failure);
    return true;
  }

  // `sigint OP K`, or `sigint wait after OP K`.
  bool read_sigint(const Line &line) {
    SignalRule rule;
    // No operation is called "wait", so the first value tells the two forms apart.
    rule.during_wait = line.words.size() > 1 && line.words[1] == "wait";
    // Five words exactly: "sigint wait after get_buffer 3".
    if (rule.during_wait && (line.words.size() != 5 || line.words[2] != "after"))
      return wrong("sigint wait takes 'after', an operation and a call number");
    // Also stops a bare `sigint`, so the words read below exist in both forms.
    if (!rule.during_wait && !counted(line, 2))
      return false;
    // Index of the operation, with its call number right after it: 3 after "wait after", else 1.
    const std::size_t at = rule.during_wait ? 3 : 1;
    if (!op_from_name(line.words[at], rule.op))
      return wrong("unknown operation '" + std::string(line.words[at]) + "'");
    if (!parse_range(line.words[at + 1], 1, G_MAXUINT64, rule.call))
      return bad_number(line.words[at + 1], "the call number (1..)");
    out_.signals.push_back(rule);
    return true;
  }

  // Only marks the file: what it changes is the treatment of its last line.
  bool read_recording(const Line &) {
    // Takes effect from the next line on: parse tests the flag before it reads a statement, so a
    // last line "recording" without its newline is still read.
    out_.recording = true;
    return true;
  }

  bool read_end(const Line &) {
    // Any statement after this one makes parse fail, a second `end` included.
    end_line_ = line_no_;
    return true;
  }

  const std::string &origin_;
  Scenario &out_;
  ScenarioObserver *const observer_;
  // Lines count from 1, which lets 0 in the four members below mean that no such line was seen.
  std::size_t line_no_ = 0;
  std::size_t mode_line_ = 0;
  std::size_t first_stream_line_ = 0;
  std::size_t first_flood_line_ = 0;
  std::size_t end_line_ = 0;
  // The reason a reader refused its line, without origin and line number, which parse puts in
  // front.
  std::string what_;
};

}  // namespace

// Indexes without a bounds check, so op must be one of the named operations.
const char *op_name(Op op) { return op_names[static_cast<std::size_t>(op)]; }

const char *mode_name(Mode mode) {
  switch (mode) {
  case Mode::live:
    return "live";
  case Mode::scripted:
    return "scripted";
  case Mode::flood:
    return "flood";
  }
  // Reached by a value outside the three modes, as the switch returns for each of them.
  return "live";
}

bool parse_scenario(const std::string &text, const std::string &origin, Scenario &out, std::string &error,
                    ScenarioObserver *observer) {
  // Built apart from out, so a text that fails leaves the caller's scenario as it was. The
  // observer, though, has by then been told of the statements before the bad line.
  Scenario scenario;
  scenario.origin = origin;
  if (!Parser(origin, scenario, observer).parse(text, error))
    return false;
  out = std::move(scenario);
  return true;
}

}  // namespace vcam
