// Reader of the virtual camera's line-based scenario language (man/zylstream-virtual.7 describes it).
#include "statement_reader.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace vcam {

namespace {

// Turns scenario text, one line at a time, into typed statements. StatementReader::read splits a
// line into words, settles blank, comment, cut-short and after-end lines itself, and hands the
// rest to a LineParser, which picks a reader from a table by the first word. What a line means for
// later ones is kept in seen_, which outlives the parser made for that line. finish belongs after
// the last line, because the mode and the lines that conflict with it are settled only there.
// Words are views into the caller's text, so that text must outlive their use.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words point into line and copy nothing; rest_from relies on that to find a word's place
// again. Runs of blanks separate words without making empty ones, so callers may read the first
// character of a word unchecked.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i]))
      ++i;
    // Blanks at the end of the line leave start at its end, with no word to add.
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A carriage return counts as blank, so a line that ended in CR LF does not carry the CR into a
// message or a name.
std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Decimal, or hexadecimal with 0x; the whole unsigned 64-bit range.
bool parse_u64(std::string_view text, guint64 &value) {
  int base = 10;
  // A bare "0x" is too short for the prefix, stays decimal, and is refused below because the
  // conversion stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty())
    return false;
  // from_chars takes neither a sign nor leading blanks here and reports overflow as an error.
  // Comparing end with the end of the text refuses trailing characters, such as the "a" of "12a".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Both bounds are inclusive. value may already hold the parsed number when the range refuses it,
// so it counts only after true.
bool parse_range(std::string_view text, guint64 low, guint64 high, guint64 &value) {
  return parse_u64(text, value) && value >= low && value <= high;
}

// The first x separates the sides, so the width is decimal only: "0x10x20" splits into "0" and
// "10x20", and the 0 is refused. The height may be hexadecimal: "640x0x168" is 640 by 360. size is
// written only on success.
bool parse_size(std::string_view text, ZylResolution &size) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos)
    return false;
  guint64 w = 0;
  guint64 h = 0;
  if (!parse_range(text.substr(0, x), 1, G_MAXUINT32, w) || !parse_range(text.substr(x + 1), 1, G_MAXUINT32, h))
    return false;
  // The ranges above end at G_MAXUINT32, so these casts lose nothing.
  size.width = static_cast<guint32>(w);
  size.height = static_cast<guint32>(h);
  return true;
}

// The text of a line from the word at `word` on, as written.
std::string_view rest_from(std::string_view line, std::string_view word) {
  // word must be a view into line itself, not a copy: its offset is the difference of the two
  // pointers. Blanks between later words stay as written, which joining the words again would
  // lose.
  line.remove_prefix(static_cast<std::size_t>(word.data() - line.data()));
  return without_trailing_blanks(line);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// `cN`, a count of calls.
bool parse_calls(std::string_view text, guint64 &calls) {
  // "c0" is accepted and stands for no call yet; "c" alone is not.
  return text.size() > 1 && text[0] == 'c' && parse_u64(text.substr(1), calls);
}

// One hour. In nanoseconds that is 3.6e12, well within 64 bits, so the multiplication in
// read_stream_item cannot overflow.
constexpr guint64 max_delay_ms = 3'600'000;
constexpr guint64 max_sensor_side = 16384;

// One statement of the text: the whole line (a fail message is the rest of
// it, blanks included) and its words, the statement's own word first.
struct Line {
  // The words must be views into this same text, since readers pass both to rest_from.
  std::string_view text;
  const std::vector<std::string_view> &words;
};

// A value count that a statement does not check itself.
constexpr int any_count = -1;

// Makes one line's statement, and keeps what it tells later lines in seen.
class LineParser {
public:
  // Made afresh for each line, so nothing but seen carries over from one line to the next.
  LineParser(LinesSeen &seen, ReadFor purpose) : seen_(seen), purpose_(purpose) {}

  // line must have at least one word. A false return leaves the reason in what(), without origin
  // or line number, which StatementReader::read adds.
  bool parse(const Line &line, StatementValue &out) {
    static constexpr Keyword statements[] = {
        {"mode", 1, &LineParser::read_mode},
        {"sensor", 1, &LineParser::read_sensor},
        {"rate", 1, &LineParser::read_rate},
        {"pool", 1, &LineParser::read_pool},
        {"resolutions", any_count, &LineParser::read_resolutions},
        {"channel", 1, &LineParser::read_channel},
        {"flood", 2, &LineParser::read_flood},
        {"library", any_count, &LineParser::read_library},
        {"stream", any_count, &LineParser::read_stream},
        {"fail", any_count, &LineParser::read_fail},
        {"sigint", any_count, &LineParser::read_sigint},
        {"recording", 0, &LineParser::read_recording},
        {"end", 0, &LineParser::read_end},
        {"wait", 4, &LineParser::read_wait},
        {"started", 3, &LineParser::read_started},
        {"process", 3, &LineParser::read_process},
        {"program", any_count, &LineParser::read_context_text},
        {"arguments", any_count, &LineParser::read_context_text},
        {"platform", any_count, &LineParser::read_context_text},
        {"kernel", any_count, &LineParser::read_context_text},
        {"machine", any_count, &LineParser::read_context_text},
        {"exec", any_count, &LineParser::read_context_text},
        {"exit", 1, &LineParser::read_exit},
        {"killed", any_count, &LineParser::read_killed},
        {"forked", 3, &LineParser::read_forked},
        {"reset", 1, &LineParser::read_reset},
        {"stopped", any_count, &LineParser::read_stopped},
        {"returned", 3, &LineParser::read_returned},
        {"wrote", 2, &LineParser::read_wrote},
    };
    // The count is checked before the reader runs, so a reader with a fixed count may index its
    // words freely. One listed with any_count has to check the size itself before it reads past
    // the first word.
    for (const Keyword &statement : statements) {
      if (line.words[0] == statement.word)
        return counted(line, statement.values) && (this->*statement.read)(line, out);
    }
    return wrong("unknown word '" + std::string(line.words[0]) + "'");
  }

  // Meaningful only after parse returned false.
  const std::string &what() const { return what_; }

private:
  using Reader = bool (LineParser::*)(const Line &line, StatementValue &out);

  // A statement: its word, how many values follow the word, and its reader,
  // called only when the count is right.
  struct Keyword {
    // Compared with the first word for a statement, and with the second for a choice of `library`.
    const char *word;
    // Words after the statement's own first word, or any_count.
    int values;
    Reader read;
  };

  // Returns false so that a reader can record the reason and leave in one return statement.
  bool wrong(std::string what) {
    what_ = std::move(what);
    return false;
  }

  bool counted(const Line &line, int values) {
    // The statement's own word is not a value, hence the one more: `flood 0 5` has three words for
    // its two values.
    if (values == any_count || line.words.size() == static_cast<std::size_t>(values) + 1)
      return true;
    if (values == 0)
      return wrong(std::string(line.words[0]) + " takes no values");
    return wrong(std::string(line.words[0]) + " takes " + std::to_string(values) + " value" + (values == 1 ? "" : "s"));
  }

  // Copies both texts into the message, so callers may pass temporaries.
  bool bad_number(std::string_view word, const char *what) {
    return wrong("bad number '" + std::string(word) + "' for " + what);
  }

  bool read_mode(const Line &line, StatementValue &out) {
    // Compares with mode_name, so the spelling accepted here is the one that function gives.
    for (const Mode mode : {Mode::live, Mode::scripted, Mode::flood}) {
      if (line.words[1] == mode_name(mode)) {
        seen_.mode = mode;
        // A line number here tells finish that the mode was given and must not be derived from
        // other lines. A later mode line replaces an earlier one.
        seen_.mode_line = seen_.line_no;
        out = ModeStatement{mode};
        return true;
      }
    }
    return wrong("unknown mode '" + std::string(line.words[1]) + "' (live, scripted or flood)");
  }

  bool read_sensor(const Line &line, StatementValue &out) {
    ZylResolution size{};
    // parse_size admits any 32-bit side; the sensor's limit is tighter and is checked on top.
    if (!parse_size(line.words[1], size) || size.width > max_sensor_side || size.height > max_sensor_side)
      return wrong("bad size '" + std::string(line.words[1]) + "' (WIDTHxHEIGHT, each 1..16384)");
    out = SensorStatement{size.width, size.height};
    return true;
  }

  bool read_rate(const Line &line, StatementValue &out) {
    guint64 rate = 0;
    // Zero has to be refused: the scenario builder divides by the rate when it spaces flood
    // timestamps.
    if (!parse_range(line.words[1], 1, 1000, rate))
      return bad_number(line.words[1], "rate (1..1000 frames per second)");
    out = RateStatement{static_cast<guint32>(rate)};
    return true;
  }

  bool read_pool(const Line &line, StatementValue &out) {
    guint64 pool = 0;
    if (!parse_range(line.words[1], 1, 64, pool))
      return bad_number(line.words[1], "pool (1..64 buffers)");
    out = PoolStatement{static_cast<guint32>(pool)};
    return true;
  }

  bool read_resolutions(const Line &line, StatementValue &out) {
    ResolutionsStatement resolutions;
    // With no sizes the loop does not run and the statement holds an empty list, which replaces
    // the scenario's default resolutions rather than keeping them.
    for (std::size_t i = 1; i < line.words.size(); ++i) {
      ZylResolution size{};
      if (!parse_size(line.words[i], size))
        return wrong("bad size '" + std::string(line.words[i]) + "' (WIDTHxHEIGHT)");
      resolutions.sizes.push_back(size);
    }
    out = std::move(resolutions);
    return true;
  }

  bool read_channel(const Line &line, StatementValue &out) {
    if (line.words[1] != "missing")
      return wrong("unknown channel setting '" + std::string(line.words[1]) + "' (missing)");
    out = ChannelMissingStatement{};
    return true;
  }

  bool read_flood(const Line &line, StatementValue &out) {
    FloodStatement flood;
    if (!parse_u64(line.words[1], flood.first))
      return bad_number(line.words[1], "the first flood timestamp");
    // The first timestamp may be 0, but the step must be at least 1.
    if (!parse_range(line.words[2], 1, G_MAXUINT64, flood.step))
      return bad_number(line.words[2], "the flood step");
    // Keeps the first such line, so that finish can name it if the mode turns out not to be flood.
    if (!seen_.first_flood_line)
      seen_.first_flood_line = seen_.line_no;
    out = flood;
    return true;
  }

  bool read_library(const Line &line, StatementValue &out) {
    // `library` alone gives an empty choice, which matches no table entry and so ends in the error
    // that lists the choices.
    const std::string_view choice = line.words.size() > 1 ? line.words[1] : std::string_view();
    // Must have static storage: the statement made from an entry keeps a pointer to it, which the
    // scenario builder follows after this call has returned.
    static constexpr LibrarySwitch library_switches[] = {
        {"settings", "stream", "caller", &LibraryChoices::settings_to_caller},
        {"frame", "slot", "buffer", &LibraryChoices::frame_is_buffer},
        {"readiness", "pipe", "counter", &LibraryChoices::counter_readiness},
        {"slot", "cleared", "kept", &LibraryChoices::slot_kept},
    };
    // The values of a `library` statement count its choice as the first.
    static constexpr Keyword library_statements[] = {
        {"empty-after-ready", 2, &LineParser::read_empty_after_ready},
        {"domain", any_count, &LineParser::read_domain},
        {"timestamps", 3, &LineParser::read_timestamps},
    };
    for (const LibrarySwitch &known : library_switches) {
      // Two values: the choice and its setting.
      if (choice == known.choice)
        return counted(line, 2) && read_library_switch(line, known, out);
    }
    for (const Keyword &statement : library_statements) {
      if (choice == statement.word)
        return counted(line, statement.values) && (this->*statement.read)(line, out);
    }
    return wrong("unknown library choice '" + std::string(choice) +
                 "' (settings, frame, slot, readiness, empty-after-ready, domain or timestamps)");
  }

  bool read_library_switch(const Line &line, const LibrarySwitch &known, StatementValue &out) {
    const std::string_view value = line.words[2];
    if (value != known.own && value != known.other) {
      return wrong("unknown library " + std::string(known.choice) + " '" + std::string(value) + "' (" + known.own +
                   " or " + known.other + ")");
    }
    // Records false for the first setting as well, so a later line can take back an earlier one
    // that chose the other.
    out = LibrarySwitchStatement{&known, value == known.other};
    return true;
  }

  bool read_empty_after_ready(const Line &line, StatementValue &out) {
    EmptyAfterReadyStatement empty;
    // 0 is a valid value, so the full range is parsed without a lower bound.
    if (!parse_u64(line.words[2], empty.every))
      return bad_number(line.words[2], "empty-after-ready (0: never)");
    out = empty;
    return true;
  }

  // The name as one word, or quoted: a domain may hold blanks.
  bool read_domain(const Line &line, StatementValue &out) {
    // The order of the tests matters: counted refuses a missing name before words[2] is read, and
    // also refuses an unquoted name with more words after it. The comma expression makes the
    // assignment yield true.
    if (line.words.size() < 3 || line.words[2][0] != '"')
      return counted(line, 2) && (out = DomainStatement{std::string(line.words[2])}, true);
    DomainStatement domain;
    // Taken from the line rather than the words, because splitting breaks a quoted name at its
    // blanks: "my domain" arrives as the two words `"my` and `domain"`.
    const std::string_view text = rest_from(line.text, line.words[2]);
    if (!read_text_value(text, domain.domain))
      return wrong("bad text '" + std::string(text) + "' for the domain");
    out = std::move(domain);
    return true;
  }

  bool read_timestamps(const Line &line, StatementValue &out) {
    struct Unit {
      const char *name;
      guint64 per_second;
    };
    // Ticks in one second, so `us` gives 1'000'000.
    static constexpr Unit units[] = {{"ns", 1'000'000'000}, {"us", 1'000'000}, {"ms", 1'000}};
    const Unit *unit = std::find_if(std::begin(units), std::end(units),
                                    [&](const Unit &known) { return line.words[2] == known.name; });
    if (unit == std::end(units))
      return wrong("unknown timestamp unit '" + std::string(line.words[2]) + "' (ns, us or ms)");
    TimestampsStatement timestamps;
    timestamps.unit_per_second = unit->per_second;
    if (!parse_u64(line.words[3], timestamps.base))
      return bad_number(line.words[3], "the timestamp base");
    out = timestamps;
    return true;
  }

  // Several lines of one stream append to its list, until an end word ends it.
  bool read_stream(const Line &line, StatementValue &out) {
    const std::vector<std::string_view> &words = line.words;
    guint64 index = 0;
    // The count is free in the table, so the index must be known to exist before it is read.
    if (words.size() < 2)
      return wrong("stream needs a stream index");
    if (!parse_range(words[1], 0, G_MAXUINT32, index))
      return bad_number(words[1], "the stream index");
    StreamStatement stream;
    stream.index = static_cast<guint32>(index);
    // Keeps the first stream line, for finish to name if the mode is not scripted.
    if (!seen_.first_stream_line)
      seen_.first_stream_line = seen_.line_no;
    // Ends set by earlier lines. An end word on this very line is tracked by stream.ended instead,
    // and joins the set only once the whole line is read.
    const bool ended_before = seen_.ended_streams.count(stream.index) != 0;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (const TimeWord *time = time_word(words[i])) {
        // A time belongs to the last frame of the same line. A line that starts with `ready` is
        // refused even if an earlier line gave the stream frames.
        if (stream.frames.empty() || stream.ended)
          return wrong(std::string(time->word) + " follows a frame");
        // The end of the line is tested first, so a time word without a value is reported with an
        // empty number instead of reading past the words. `100 ready 0.5` sets the frame's
        // ready_ns to 500'000'000.
        if (i + 1 == words.size() || !parse_seconds(words[i + 1], stream.frames.back().*(time->time)))
          return bad_number(i + 1 < words.size() ? words[i + 1] : "", "a time (SECONDS.NANOSECONDS)");
        // Skips the value, which would otherwise be read as a frame timestamp.
        ++i;
        continue;
      }
      // Refuses both a frame and a second end word after an end. A line with only the stream index
      // still passes.
      if (ended_before || stream.ended)
        return wrong("stream " + std::to_string(index) + " already ended with idle, hangup or error");
      if (!read_stream_item(words[i], stream))
        return false;
    }
    if (stream.ended)
      seen_.ended_streams.insert(stream.index);
    out = std::move(stream);
    return true;
  }

  // `ready T`, `fetched T` and `returned T` after a frame: its recorded times.
  struct TimeWord {
    // Paired with a pointer to the member it fills, so the three words share one piece of parsing
    // code.
    const char *word;
    guint64 ScriptedFrame::*time;
  };
  // Null means the word is no time word and is to be read as a frame or an end.
  static const TimeWord *time_word(std::string_view word) {
    static constexpr TimeWord times[] = {
        {"ready", &ScriptedFrame::ready_ns},
        {"fetched", &ScriptedFrame::fetched_ns},
        {"returned", &ScriptedFrame::returned_ns},
    };
    for (const TimeWord &known : times) {
      if (word == known.word)
        return &known;
    }
    return nullptr;
  }

  // An item is a frame or an end word, either with `@` and when: milliseconds
  // after the previous fetch (frames only), or `cN`, the process's Nth call.
  bool read_stream_item(std::string_view item, StreamStatement &stream) {
    // Without an @, at is npos and head becomes the whole item.
    const std::size_t at = item.find('@');
    const std::string_view head = item.substr(0, at);
    const std::string_view when = at == std::string_view::npos ? std::string_view() : item.substr(at + 1);
    // Tells the two forms apart by their first character: `100@c5` waits for call 5, `100@5` for 5
    // milliseconds. An empty part after the @ counts as a delay and fails there as a bad number.
    const bool by_call = !when.empty() && when[0] == 'c';
    guint64 call = 0;
    if (by_call && !parse_u64(when.substr(1), call))
      return bad_number(item, "a call number (@cN)");
    static constexpr std::pair<const char *, StreamEnd> ends[] = {
        {"idle", StreamEnd::idle}, {"hangup", StreamEnd::hang_up}, {"error", StreamEnd::error}};
    for (const auto &[word, end] : ends) {
      if (head != word)
        continue;
      // `idle` takes no condition at all, and the other ends take only a call: `hangup@50` is
      // refused, `hangup@c50` is not.
      if (at != std::string_view::npos && (!by_call || end == StreamEnd::idle))
        return wrong("bad end '" + std::string(item) + "' (idle, hangup, error, hangup@cN or error@cN)");
      stream.end = end;
      // Stays 0 when no call was given, which means that the end waits for no call.
      stream.end_call = call;
      stream.ended = true;
      return true;
    }
    ScriptedFrame frame;
    // The head is no end word by now, so it must be a number; this is also where a misspelt end
    // word is reported.
    if (!parse_u64(head, frame.timestamp))
      return bad_number(item, "a frame timestamp");
    frame.ready_call = call;
    if (at != std::string_view::npos && !by_call) {
      guint64 ms = 0;
      if (!parse_range(when, 0, max_delay_ms, ms))
        return bad_number(item, "a frame delay (TIMESTAMP@MILLISECONDS, at most 3600000, or TIMESTAMP@cCALL)");
      // Milliseconds to nanoseconds: `100@20` gives 20'000'000.
      frame.delay_ns = ms * 1'000'000;
    }
    stream.frames.push_back(frame);
    return true;
  }

  // `fail OP stream S fetch|unref N[@cM] ...`: the Nth call of OP on stream S.
  bool read_stream_count(const std::vector<std::string_view> &words, Failure &failure, guint32 &stream) {
    // The counting word depends on the operation, and null marks the operations that cannot be
    // counted per stream.
    const char *counted = failure.op == Op::get_buffer ? "fetch" : failure.op == Op::buffer_unref ? "unref" : nullptr;
    if (counted == nullptr)
      return wrong("per-stream failures are of get_buffer (fetch N) and buffer_unref (unref N)");
    // `fail get_buffer stream 0 fetch 3` has six words, so the size test covers words[3] to
    // words[5] below.
    if (words.size() < 6 || words[4] != counted)
      return wrong("fail " + std::string(words[1]) + " stream takes a stream index, '" + counted + "' and a number");
    guint64 index = 0;
    if (!parse_range(words[3], 0, G_MAXUINT32, index))
      return bad_number(words[3], "the stream index");
    const std::size_t at = words[5].find('@');
    // Only the part before an @ is the count. The temporary string behind c_str() lives until
    // bad_number has returned.
    if (!parse_range(words[5].substr(0, at), 1, G_MAXUINT64, failure.call))
      return bad_number(words[5], (std::string("the ") + counted + " number (1..)").c_str());
    if (at != std::string_view::npos) {
      const std::string_view when = words[5].substr(at + 1);
      // Only a fetch may name the call it is ready from, and that call is at least 1. The empty
      // test comes before the access to the first character.
      if (failure.op != Op::get_buffer || when.empty() || when[0] != 'c' ||
          !parse_range(when.substr(1), 1, G_MAXUINT64, failure.ready_call))
        return bad_number(words[5], "a fetch number and the call it is ready from (N@cM)");
    }
    stream = static_cast<guint32>(index);
    // The message in force unless a `message` option replaces it later in read_fail.
    failure.message =
        "injected failure of stream " + std::to_string(index) + " " + counted + " " + std::to_string(failure.call);
    return true;
  }

  // The options come in any order; `message` takes the rest of the line, so it comes last.
  bool read_fail(const Line &line, StatementValue &out) {
    const std::vector<std::string_view> &words = line.words;
    FailStatement fail;
    Failure &failure = fail.failure;
    if (words.size() < 3)
      return wrong("fail needs an operation and a call number");
    if (!op_from_name(words[1], failure.op))
      return wrong("unknown operation '" + std::string(words[1]) + "'");
    // Without an error slot there is nowhere to report the failure, so such a rule is refused
    // instead of being ignored.
    if (!op_can_fail(failure.op))
      return wrong("operation '" + std::string(words[1]) + "' takes no error slot");
    // Index of the first option word: 3 after `fail OP N`, 6 after `fail OP stream S fetch N`.
    std::size_t options = 3;
    fail.per_stream = words[2] == "stream";
    if (fail.per_stream) {
      if (!read_stream_count(words, failure, fail.stream))
        return false;
      options = 6;
    } else if (!parse_range(words[2], 1, G_MAXUINT64, failure.call)) {
      return bad_number(words[2], "the call number (1..)");
    } else {
      // A default, which a `message` option below replaces.
      failure.message = "injected failure of " + std::string(words[1]) + " call " + std::to_string(failure.call);
    }
    for (std::size_t i = options; i < words.size(); ++i) {
      if (words[i] == "silent") {
        failure.silent = true;
      } else if (words[i] == "code" && i + 1 < words.size()) {
        // Any code a library may answer, 0 and negative ones included.
        const bool negative = words[i + 1][0] == '-';
        guint64 code = 0;
        // The sign is cut off and the magnitude parsed alone. A negative code may reach
        // 2147483648, one more than a positive one, so that the lowest 32-bit value can be
        // written.
        if (!parse_range(words[i + 1].substr(negative ? 1 : 0), 0, negative ? guint64{1} + G_MAXINT32 : G_MAXINT32,
                         code))
          return bad_number(words[i + 1], "the error code");
        // Negated in 64 bits before narrowing, because 2147483648 does not fit a signed 32-bit
        // integer until it is negative.
        failure.code = negative ? static_cast<gint>(-static_cast<gint64>(code)) : static_cast<gint>(code);
        ++i;
      } else if (words[i] == "message" && i + 1 < words.size()) {
        // Taken from the line, so blanks inside the message survive. Words such as `silent` that
        // follow `message` are part of its text.
        const std::string_view rest = rest_from(line.text, words[i + 1]);
        if (!read_text_value(rest, failure.message))
          return wrong("bad text '" + std::string(rest) + "' for the message");
        // The rest of the line is used up, so its words must not be read as options.
        break;
      } else {
        return wrong("unknown fail option '" + std::string(words[i]) + "' (code N, silent, message TEXT)");
      }
    }
    out = std::move(fail);
    return true;
  }

  // `sigint OP K`, or `sigint wait after OP K`.
  bool read_sigint(const Line &line, StatementValue &out) {
    SignalRule rule;
    // No operation is named wait, so the second word is enough to tell the two forms apart.
    rule.during_wait = line.words.size() > 1 && line.words[1] == "wait";
    // The size test comes first and guards the accesses to words[2] here and to words[3] and
    // words[4] below.
    if (rule.during_wait && (line.words.size() != 5 || line.words[2] != "after"))
      return wrong("sigint wait takes 'after', an operation and a call number");
    if (!rule.during_wait && !counted(line, 2))
      return false;
    // Where the operation's name stands; its call number is the next word in both forms.
    const std::size_t at = rule.during_wait ? 3 : 1;
    if (!op_from_name(line.words[at], rule.op))
      return wrong("unknown operation '" + std::string(line.words[at]) + "'");
    if (!parse_range(line.words[at + 1], 1, G_MAXUINT64, rule.call))
      return bad_number(line.words[at + 1], "the call number (1..)");
    out = SigintStatement{rule};
    return true;
  }

  // What it changes is the treatment of the text's last line.
  bool read_recording(const Line &, StatementValue &out) {
    // Takes effect from the next line on: read then ends the text at a zero byte or at a line
    // without an end.
    seen_.recording = true;
    out = RecordingStatement{};
    return true;
  }

  // `wait KIND cN START END`. Replay wakes the ways of waiting it models
  // from the calls; another would hang it, so it is refused.
  bool read_wait(const Line &line, StatementValue &out) {
    WaitStatement wait;
    wait.kind = std::string(line.words[1]);
    // Checked before the other values, so an unsupported way of waiting is named even if the rest
    // of the line is bad too.
    if (!wait_kind_modelled(wait.kind))
      return wrong("the program waited with " + wait.kind + ", which replay does not model: it would not wake");
    // c0 is valid: the program waited before its first call.
    if (!parse_calls(line.words[2], wait.after_call))
      return bad_number(line.words[2], "the calls before the wait (cN)");
    if (!parse_seconds(line.words[3], wait.start_ns))
      return bad_number(line.words[3], "a time (SECONDS.NANOSECONDS)");
    if (!parse_seconds(line.words[4], wait.end_ns))
      return bad_number(line.words[4], "a time (SECONDS.NANOSECONDS)");
    out = std::move(wait);
    return true;
  }

  // Keeps the first word and the rest of the line as its own strings, so the result does not
  // depend on the line's buffer. The rest is empty when the word stands alone.
  static ContextStatement context_of(const Line &line) {
    const std::string_view rest = line.words.size() > 1 ? rest_from(line.text, line.words[1]) : std::string_view();
    return ContextStatement{std::string(line.words[0]), std::string(rest)};
  }

  // `started WHEN monotonic SECONDS`: the origin of the recording's times.
  bool read_started(const Line &line, StatementValue &out) {
    // Parsed only to check the line; the statement keeps the values as text.
    guint64 origin = 0;
    if (line.words[2] != "monotonic")
      return wrong("started takes the time of day, 'monotonic' and the clock's reading");
    if (!parse_seconds(line.words[3], origin))
      return bad_number(line.words[3], "a time (SECONDS.NANOSECONDS)");
    out = context_of(line);
    return true;
  }

  // `process PART pid PID`: the part of the recording and its process.
  bool read_process(const Line &line, StatementValue &out) {
    // Serves both numbers in turn, as they are checked here but kept only as text.
    guint64 value = 0;
    if (!parse_range(line.words[1], 1, G_MAXUINT64, value))
      return bad_number(line.words[1], "the part number (1..)");
    if (line.words[2] != "pid" || !parse_u64(line.words[3], value))
      return wrong("process takes a part number, 'pid' and the process id");
    out = context_of(line);
    return true;
  }

  bool read_context_text(const Line &line, StatementValue &out) {
    out = context_of(line);
    return true;
  }

  bool read_exit(const Line &line, StatementValue &out) {
    guint64 status = 0;
    // The range of a status a process can report to its parent on exit.
    if (!parse_range(line.words[1], 0, 255, status))
      return bad_number(line.words[1], "the exit status (0..255)");
    out = context_of(line);
    return true;
  }

  // `killed N [NAME]`: the signal that ended the process.
  bool read_killed(const Line &line, StatementValue &out) {
    guint64 signal = 0;
    // Words after the number are not checked; they go into the statement's text with it.
    if (line.words.size() < 2 || !parse_range(line.words[1], 1, 127, signal))
      return bad_number(line.words.size() > 1 ? line.words[1] : "", "the signal number (1..127)");
    out = context_of(line);
    return true;
  }

  // `forked from PART cN`: this part began in a child forked after its
  // parent's Nth call, whose calls go on from the parent's.
  bool read_forked(const Line &line, StatementValue &out) {
    guint64 part = 0;
    guint64 call = 0;
    if (line.words[1] != "from" || !parse_u64(line.words[2], part) || !parse_calls(line.words[3], call))
      return wrong("forked takes 'from', a part number and a call (cN)");
    // A reader that only inspects the recording gets the statement. For a replay the line is an
    // error that says why this part cannot run alone.
    if (purpose_ == ReadFor::reader) {
      out = ForkedStatement{part, call};
      return true;
    }
    return wrong("this part of the recording began in a process forked after call " + std::to_string(call) +
                 " of part " + std::to_string(part) + ": it replays only within the replay of that part");
  }

  // `reset cN`: what the program did after it came from its own scenario.
  bool read_reset(const Line &line, StatementValue &out) {
    guint64 call = 0;
    if (!parse_calls(line.words[1], call))
      return bad_number(line.words[1], "the call before the reset (cN)");
    // As in read_forked: a statement for a reader, a refusal for a replay.
    if (purpose_ == ReadFor::reader) {
      out = ResetStatement{call};
      return true;
    }
    return wrong("the recorded program reset the virtual camera after call " + std::to_string(call) +
                 ": the recording no longer applies");
  }

  // `returned K N T`
  bool read_returned(const Line &line, StatementValue &out) {
    ReturnedStatement returned;
    guint64 index = 0;
    if (!parse_range(line.words[1], 0, G_MAXUINT32, index))
      return bad_number(line.words[1], "the stream index");
    returned.stream = static_cast<guint32>(index);
    // Frames count from 1, and the scenario builder subtracts 1 to index its list, so 0 must not
    // get through.
    if (!parse_range(line.words[2], 1, G_MAXUINT64, returned.frame))
      return bad_number(line.words[2], "the frame number (1..)");
    if (!parse_seconds(line.words[3], returned.returned_ns))
      return bad_number(line.words[3], "a time (SECONDS.NANOSECONDS)");
    out = returned;
    return true;
  }

  // `wrote FD cN`
  bool read_wrote(const Line &line, StatementValue &out) {
    WroteStatement wrote;
    guint64 fd = 0;
    // Standard output and standard error.
    if (!parse_range(line.words[1], 1, 2, fd))
      return bad_number(line.words[1], "the descriptor written to (1 or 2)");
    wrote.fd = static_cast<guint32>(fd);
    if (!parse_calls(line.words[2], wrote.after_call))
      return bad_number(line.words[2], "the calls before the write (cN)");
    out = wrote;
    return true;
  }

  // `stopped cN REASON`
  bool read_stopped(const Line &line, StatementValue &out) {
    StoppedStatement stopped;
    // The size test refuses a missing reason, so words[2] exists below.
    if (line.words.size() < 3 || !parse_calls(line.words[1], stopped.after_call))
      return wrong("stopped takes a call (cN) and the reason");
    stopped.reason = std::string(rest_from(line.text, line.words[2]));
    out = std::move(stopped);
    return true;
  }

  bool read_end(const Line &, StatementValue &out) {
    // A nonzero line makes read refuse every statement after it, and its number goes into that
    // message. Blank lines and comments may still follow.
    seen_.end_line = seen_.line_no;
    out = EndStatement{};
    return true;
  }

  // Belongs to the StatementReader, and must outlive this parser.
  LinesSeen &seen_;
  ReadFor purpose_;
  std::string what_;
};

}  // namespace

const char *mode_name(Mode mode) {
  switch (mode) {
  case Mode::live:
    return "live";
  case Mode::scripted:
    return "scripted";
  case Mode::flood:
    return "flood";
  }
  // Reached only for a value outside the enumerators.
  return "live";
}

bool wait_kind_modelled(std::string_view kind) {
  static constexpr const char *modelled[] = {"poll", "ppoll", "select", "pselect", "epoll_wait", "epoll_pwait"};
  // The comparison with a string_view is by content, not by pointer.
  return std::find(std::begin(modelled), std::end(modelled), kind) != std::end(modelled);
}

// Text without an opening quote is taken as it stands, backslashes included, and may be empty.
// Quoted text is decoded up to its closing quote. value changes only on success.
bool read_text_value(std::string_view text, std::string &value) {
  if (text.empty() || text[0] != '"') {
    value = std::string(text);
    return true;
  }
  std::string decoded;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote must be the last character: `"a" b` is refused. Callers therefore pass
      // text without trailing blanks.
      if (i + 1 != text.size())
        return false;
      value = std::move(decoded);
      return true;
    }
    if (c != '\\') {
      decoded += c;
      continue;
    }
    // Steps to the character after the backslash; a text that ends in a lone backslash has none.
    if (++i == text.size())
      return false;
    switch (text[i]) {
    case '\\':
    case '"':
      decoded += text[i];
      break;
    case 'n':
      decoded += '\n';
      break;
    case 'r':
      decoded += '\r';
      break;
    case 't':
      decoded += '\t';
      break;
    case 'x': {
      // Exactly two digits are needed, and each index is tested before it is read. `\x41` gives 4
      // * 16 + 1 = 65, the letter A; further digits are ordinary text.
      const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return false;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
      break;
    }
    default:
      return false;
    }
  }
  // The text ran out before a closing quote.
  return false;
}

bool parse_seconds(std::string_view text, guint64 &ns) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  guint64 seconds = 0;
  // The digit test keeps out the hexadecimal form that parse_u64 would accept. The limit is
  // 18446744072 seconds: with 999'999'999 nanoseconds added, the sum still fits 64 bits.
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string_view::npos ||
      !parse_u64(whole, seconds) || seconds > G_MAXUINT64 / 1'000'000'000 - 1)
    return false;
  // A dot needs one to nine digits after it. "5." is refused, and so is a tenth digit, rather than
  // being rounded away.
  if (dot != std::string_view::npos &&
      (fraction.empty() || fraction.size() > 9 || fraction.find_first_not_of("0123456789") != std::string_view::npos))
    return false;
  guint64 part = 0;
  // Pads the fraction with zeros to nine digits, so its digits keep their place: "1.5" gives
  // 500'000'000 here and 1'500'000'000 in all, "0.05" gives 50'000'000.
  for (std::size_t i = 0; i < 9; ++i)
    part = part * 10 + (i < fraction.size() ? static_cast<guint64>(fraction[i] - '0') : 0);
  ns = seconds * 1'000'000'000 + part;
  return true;
}

StatementReader::StatementReader(std::string origin, ReadFor purpose) : origin_(std::move(origin)), purpose_(purpose) {}

// Returns Read::error for read to pass on; finish calls it only for the message it leaves in
// error_.
StatementReader::Read StatementReader::failed(std::size_t line, std::string what) {
  error_ = origin_ + ":" + std::to_string(line) + ": " + what;
  return Read::error;
}

StatementReader::Read StatementReader::read(std::string_view text, bool ended, Statement &out) {
  // A recorder writes into room it reserved ahead of its statements: a zero
  // byte is room not written yet, and the recording ends there.
  const std::size_t zero = seen_.recording ? text.find('\0') : std::string_view::npos;
  if (zero != std::string_view::npos) {
    text = text.substr(0, zero);
    // Nothing but blanks stood before the zero byte, so no event was lost and no cut message is
    // left.
    if (split_words(text).empty())
      return Read::cut;
    // The text before the zero byte is an event only partly written, so it goes the way of a last
    // line without an end.
    ended = false;
  }
  out.words = split_words(text);
  // Refers to out.words without copying it, so out.words must stay unchanged until the parser is
  // done.
  const Line line{text, out.words};
  // Counted before the blank test, so that blank lines and comments keep later line numbers right.
  const std::size_t line_no = ++seen_.line_no;
  if (line.words.empty())
    return Read::blank;
  out.line = line_no;
  // Only a # that starts the first word makes a comment; elsewhere it is ordinary text, as in a
  // fail message.
  if (line.words[0][0] == '#') {
    out.value = CommentStatement{text.substr(static_cast<std::size_t>(line.words[0].data() - text.data()))};
    return Read::statement;
  }
  // A recording ends each event with its line, so a last line without one is
  // an event that the end of the recording cut short.
  if (!ended && seen_.recording) {
    // This is no error: finish can still succeed, and the text up to here stands. Outside a
    // recording a last line without an end is parsed like the others.
    cut_ = origin_ + ":" + std::to_string(line_no) + ": cut short (no end of line), not replayed";
    return Read::cut;
  }
  if (seen_.end_line != 0) {
    return failed(line_no, "'" + std::string(line.words[0]) + "' after end (line " + std::to_string(seen_.end_line) +
                               "): end must be the last statement");
  }
  LineParser parser(seen_, purpose_);
  if (!parser.parse(line, out.value))
    return failed(line_no, parser.what());
  return Read::statement;
}

// The mode is known only at the end of the text: a mode line, the lines that
// imply a mode (a recording is scripted) and the lines that need one may come
// in any order.
bool StatementReader::finish() {
  if (!seen_.mode_line) {
    // A recording cut before its mode line is still one: the frames it
    // holds, never the live camera's.
    if (seen_.recording || seen_.first_stream_line)
      seen_.mode = Mode::scripted;
    // Flood wins when both kinds of line are present without a mode line, so the error below then
    // names the first stream line.
    if (seen_.first_flood_line)
      seen_.mode = Mode::flood;
  }
  // Also catches a mode line that contradicts the scripts: `mode live` with a `stream` line fails
  // at the stream line, wherever the mode line stands.
  if (seen_.first_stream_line && seen_.mode != Mode::scripted) {
    failed(seen_.first_stream_line, "stream scripts need mode scripted");
    return false;
  }
  if (seen_.first_flood_line && seen_.mode != Mode::flood) {
    failed(seen_.first_flood_line, "flood timestamps need mode flood");
    return false;
  }
  return true;
}

}  // namespace vcam
