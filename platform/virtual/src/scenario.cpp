// Parser of the virtual camera's line-based scenario format (see docs/virtual-camera.md).
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcam {

namespace {

constexpr const char *op_names[op_count] = {
    "map_new", "map_set",    "channel_get",      "get_resolutions",     "stream_new",   "stream_start",
    "get_fd",  "get_buffer", "buffer_get_frame", "frame_get_timestamp", "buffer_unref",
};

bool op_from_name(std::string_view name, Op &op) {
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
  switch (op) {
  case Op::ChannelGet:
  case Op::GetResolutions:
  case Op::StreamNew:
  case Op::StreamStart:
  case Op::GetFd:
  case Op::GetBuffer:
  case Op::BufferUnref:
    return true;
  default:
    return false;
  }
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal, or hexadecimal with 0x; the whole unsigned 64-bit range.
bool parse_u64(std::string_view text, guint64 &value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_range(std::string_view text, guint64 low, guint64 high, guint64 &value) {
  return parse_u64(text, value) && value >= low && value <= high;
}

bool parse_size(std::string_view text, ZylResolution &size) {
  std::size_t x = text.find('x');
  if (x == std::string_view::npos)
    return false;
  guint64 w = 0;
  guint64 h = 0;
  if (!parse_range(text.substr(0, x), 1, G_MAXUINT32, w) || !parse_range(text.substr(x + 1), 1, G_MAXUINT32, h)) {
    return false;
  }
  size.width = static_cast<guint32>(w);
  size.height = static_cast<guint32>(h);
  return true;
}

constexpr guint64 max_delay_ms = 3'600'000;
constexpr off_t max_scenario_bytes = 16 * 1024 * 1024;

class Parser {
public:
  Parser(const std::string &origin, Scenario &out) : origin_(origin), out_(out) {}

  // Lines are cut from the text in place: a line stream would take an
  // allocation that fails for the end of the text and cut the scenario short.
  bool parse(std::string_view text, std::string &error) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      ++line_no_;
      std::vector<std::string_view> words = split_words(line);
      if (words.empty() || words[0][0] == '#')
        continue;
      if (!parse_line(line, words)) {
        error = origin_ + ":" + std::to_string(line_no_) + ": " + what_;
        return false;
      }
    }
    if (!mode_line_) {
      if (first_stream_line_)
        out_.mode = Mode::Scripted;
      if (first_flood_line_)
        out_.mode = Mode::Flood;
    }
    if (first_stream_line_ && out_.mode != Mode::Scripted) {
      error = origin_ + ":" + std::to_string(first_stream_line_) + ": stream scripts need mode scripted";
      return false;
    }
    if (first_flood_line_ && out_.mode != Mode::Flood) {
      error = origin_ + ":" + std::to_string(first_flood_line_) + ": flood timestamps need mode flood";
      return false;
    }
    // Other timestamps re-express the flood's default ones: from the base, one live period apart.
    if (out_.library.timestamps_given && !first_flood_line_) {
      out_.flood_first = out_.library.base;
      out_.flood_step = std::max<guint64>(1, out_.library.unit_per_second / out_.rate);
    }
    return true;
  }

private:
  bool wrong(std::string what) {
    what_ = std::move(what);
    return false;
  }

  bool arity(const std::vector<std::string_view> &words, std::size_t count) {
    if (words.size() == count + 1)
      return true;
    return wrong(std::string(words[0]) + " takes " + std::to_string(count) + " value" + (count == 1 ? "" : "s"));
  }

  bool bad_number(std::string_view word, const char *what) {
    return wrong("bad number '" + std::string(word) + "' for " + what);
  }

  bool parse_line(std::string_view line, const std::vector<std::string_view> &words) {
    std::string_view word = words[0];
    guint64 n = 0;
    if (word == "mode") {
      if (!arity(words, 1))
        return false;
      if (words[1] == "live") {
        out_.mode = Mode::Live;
      } else if (words[1] == "scripted") {
        out_.mode = Mode::Scripted;
      } else if (words[1] == "flood") {
        out_.mode = Mode::Flood;
      } else {
        return wrong("unknown mode '" + std::string(words[1]) + "' (live, scripted or flood)");
      }
      mode_line_ = line_no_;
      return true;
    }
    if (word == "sensor") {
      ZylResolution size{};
      if (!arity(words, 1))
        return false;
      if (!parse_size(words[1], size) || size.width > 16384 || size.height > 16384) {
        return wrong("bad size '" + std::string(words[1]) + "' (WIDTHxHEIGHT, each 1..16384)");
      }
      out_.sensor_width = size.width;
      out_.sensor_height = size.height;
      return true;
    }
    if (word == "rate") {
      if (!arity(words, 1))
        return false;
      if (!parse_range(words[1], 1, 1000, n))
        return bad_number(words[1], "rate (1..1000 frames per second)");
      out_.rate = static_cast<guint32>(n);
      return true;
    }
    if (word == "pool") {
      if (!arity(words, 1))
        return false;
      if (!parse_range(words[1], 1, 64, n))
        return bad_number(words[1], "pool (1..64 buffers)");
      out_.pool = static_cast<guint32>(n);
      return true;
    }
    if (word == "resolutions") {
      out_.resolutions.clear();
      for (std::size_t i = 1; i < words.size(); ++i) {
        ZylResolution size{};
        if (!parse_size(words[i], size))
          return wrong("bad size '" + std::string(words[i]) + "' (WIDTHxHEIGHT)");
        out_.resolutions.push_back(size);
      }
      return true;
    }
    if (word == "channel") {
      if (!arity(words, 1))
        return false;
      if (words[1] != "missing")
        return wrong("unknown channel setting '" + std::string(words[1]) + "' (missing)");
      out_.channel_missing = true;
      return true;
    }
    if (word == "flood") {
      guint64 step = 0;
      if (!arity(words, 2))
        return false;
      if (!parse_u64(words[1], n))
        return bad_number(words[1], "the first flood timestamp");
      if (!parse_range(words[2], 1, G_MAXUINT64, step))
        return bad_number(words[2], "the flood step");
      out_.flood_first = n;
      out_.flood_step = step;
      if (!first_flood_line_)
        first_flood_line_ = line_no_;
      return true;
    }
    if (word == "library")
      return parse_library(words);
    if (word == "stream")
      return parse_stream(words);
    if (word == "fail")
      return parse_fail(line, words);
    if (word == "sigint") {
      SignalRule rule;
      if (!arity(words, 2))
        return false;
      if (!op_from_name(words[1], rule.op))
        return wrong("unknown operation '" + std::string(words[1]) + "'");
      if (!parse_range(words[2], 1, G_MAXUINT64, rule.call))
        return bad_number(words[2], "the call number (1..)");
      out_.signals.push_back(rule);
      return true;
    }
    return wrong("unknown word '" + std::string(word) + "'");
  }

  bool parse_library(const std::vector<std::string_view> &words) {
    LibraryChoices &choices = out_.library;
    std::string_view what = words.size() > 1 ? words[1] : std::string_view();
    auto one_of = [&](const char *first, const char *second, bool &chosen) {
      if (!arity(words, 2))
        return false;
      if (words[2] != first && words[2] != second) {
        return wrong("unknown library " + std::string(what) + " '" + std::string(words[2]) + "' (" + first + " or " +
                     second + ")");
      }
      chosen = words[2] == second;
      return true;
    };
    if (what == "settings")
      return one_of("stream", "caller", choices.settings_to_caller);
    if (what == "frame")
      return one_of("slot", "buffer", choices.frame_is_buffer);
    if (what == "readiness")
      return one_of("pipe", "counter", choices.counter_readiness);
    if (what == "slot")
      return one_of("cleared", "kept", choices.slot_kept);
    if (what == "empty-after-ready") {
      if (!arity(words, 2))
        return false;
      if (!parse_u64(words[2], choices.empty_after_ready))
        return bad_number(words[2], "empty-after-ready (0: never)");
      return true;
    }
    if (what == "domain") {
      if (!arity(words, 2))
        return false;
      choices.domain = std::string(words[2]);
      return true;
    }
    if (what == "timestamps") {
      if (!arity(words, 3))
        return false;
      if (words[2] == "ns") {
        choices.unit_per_second = 1'000'000'000;
      } else if (words[2] == "us") {
        choices.unit_per_second = 1'000'000;
      } else if (words[2] == "ms") {
        choices.unit_per_second = 1'000;
      } else {
        return wrong("unknown timestamp unit '" + std::string(words[2]) + "' (ns, us or ms)");
      }
      if (!parse_u64(words[3], choices.base))
        return bad_number(words[3], "the timestamp base");
      choices.timestamps_given = true;
      return true;
    }
    return wrong("unknown library choice '" + std::string(what) +
                 "' (settings, frame, slot, readiness, empty-after-ready, domain or timestamps)");
  }

  bool parse_stream(const std::vector<std::string_view> &words) {
    guint64 index = 0;
    if (words.size() < 2)
      return wrong("stream needs a stream index");
    if (!parse_range(words[1], 0, G_MAXUINT32, index))
      return bad_number(words[1], "the stream index");
    StreamScript &script = out_.scripts[static_cast<guint32>(index)];
    if (!first_stream_line_)
      first_stream_line_ = line_no_;
    for (std::size_t i = 2; i < words.size(); ++i) {
      std::string_view item = words[i];
      if (script.ended)
        return wrong("stream " + std::to_string(index) + " already ended with idle or hangup");
      if (item == "idle" || item == "hangup") {
        script.hangup = item == "hangup";
        script.ended = true;
        continue;
      }
      ScriptedFrame frame;
      std::size_t at = item.find('@');
      if (!parse_u64(item.substr(0, at), frame.timestamp))
        return bad_number(item, "a frame timestamp");
      if (at != std::string_view::npos) {
        guint64 ms = 0;
        if (!parse_range(item.substr(at + 1), 0, max_delay_ms, ms)) {
          return bad_number(item, "a frame delay (TIMESTAMP@MILLISECONDS, at most 3600000)");
        }
        frame.delay_ns = ms * 1'000'000;
      }
      script.frames.push_back(frame);
    }
    return true;
  }

  bool parse_fail(std::string_view line, const std::vector<std::string_view> &words) {
    Failure failure;
    if (words.size() < 3)
      return wrong("fail needs an operation and a call number");
    if (!op_from_name(words[1], failure.op))
      return wrong("unknown operation '" + std::string(words[1]) + "'");
    if (!op_can_fail(failure.op))
      return wrong("operation '" + std::string(words[1]) + "' takes no error slot");
    if (!parse_range(words[2], 1, G_MAXUINT64, failure.call))
      return bad_number(words[2], "the call number (1..)");
    failure.message = "injected failure of " + std::string(words[1]) + " call " + std::to_string(failure.call);
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (words[i] == "silent") {
        failure.silent = true;
      } else if (words[i] == "code" && i + 1 < words.size()) {
        guint64 code = 0;
        if (!parse_range(words[i + 1], 1, G_MAXINT32, code))
          return bad_number(words[i + 1], "the error code");
        failure.code = static_cast<gint>(code);
        ++i;
      } else if (words[i] == "message" && i + 1 < words.size()) {
        std::string_view rest = line;
        rest.remove_prefix(static_cast<std::size_t>(words[i + 1].data() - line.data()));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
          rest.remove_suffix(1);
        }
        failure.message = std::string(rest);
        break;
      } else {
        return wrong("unknown fail option '" + std::string(words[i]) + "' (code N, silent, message TEXT)");
      }
    }
    out_.failures.push_back(failure);
    return true;
  }

  const std::string &origin_;
  Scenario &out_;
  std::size_t line_no_ = 0;
  std::size_t mode_line_ = 0;
  std::size_t first_stream_line_ = 0;
  std::size_t first_flood_line_ = 0;
  std::string what_;
};

}  // namespace

const char *op_name(Op op) { return op_names[static_cast<std::size_t>(op)]; }

const char *mode_name(Mode mode) {
  switch (mode) {
  case Mode::Live:
    return "live";
  case Mode::Scripted:
    return "scripted";
  case Mode::Flood:
    return "flood";
  }
  return "live";
}

bool parse_scenario(const std::string &text, const std::string &origin, Scenario &out, std::string &error) {
  Scenario scenario;
  scenario.origin = origin;
  if (!Parser(origin, scenario).parse(text, error))
    return false;
  out = std::move(scenario);
  return true;
}

// Only a regular file is read, and only up to a size no scenario needs: a
// directory, a FIFO or a device would otherwise read as an empty scenario,
// block in open for ever, or fill memory. O_NONBLOCK keeps open from waiting
// for a FIFO's writer; the checks look at what was opened, not at the path.
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error) {
  error.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
    return false;
  }
  std::string text;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
  } else if (info.st_size > max_scenario_bytes) {
    error = path + ": larger than 16 MiB";
  } else {
    // The file may grow between fstat and the last read: stop one byte past the limit.
    char chunk[65536];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        error = path + ": cannot read scenario file: " + std::strerror(errno);
        break;
      }
      if (got == 0)
        break;
      text.append(chunk, static_cast<std::size_t>(got));
      if (text.size() > static_cast<std::size_t>(max_scenario_bytes)) {
        error = path + ": larger than 16 MiB";
        break;
      }
    }
  }
  close(fd);
  if (!error.empty())
    return false;
  return parse_scenario(text, path, out, error);
}

LoadedScenario load_scenario(const char *path) {
  static constexpr char out_of_memory[] = ": cannot load scenario file: out of memory";
  // Everything the answer for a lack of memory needs is allocated first, so
  // giving it allocates nothing.
  LoadedScenario unusable;
  unusable.scenario.origin = path;
  unusable.error.reserve(std::strlen(path) + sizeof out_of_memory);
  try {
    LoadedScenario loaded;
    if (load_scenario_file(path, loaded.scenario, loaded.error))
      return loaded;
    unusable.error = std::move(loaded.error);
  } catch (const std::bad_alloc &) {
    unusable.error.assign(path).append(out_of_memory);
  }
  return unusable;
}

}  // namespace vcam
