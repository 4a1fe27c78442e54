// The scenario language handed over one statement at a time: the same
// statements and the same messages from text in memory and from a file read
// in chunks, comments included, and the checks that span lines.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "scenario.h"
#include "scenario_source.h"

namespace {

using namespace vcam;

// Each statement as "LINE:KIND", with a stream's timestamps and a comment's text.
struct Collected final : StatementSink {
  std::vector<std::string> seen;

  void take(Statement &statement) override {
    std::string entry = std::to_string(statement.line) + ":" + std::to_string(statement.value.index());
    if (const auto *stream = std::get_if<StreamStatement>(&statement.value)) {
      for (const ScriptedFrame &frame : stream->frames)
        entry += " " + std::to_string(frame.timestamp);
      if (stream->ended)
        entry += " end";
    }
    if (const auto *comment = std::get_if<CommentStatement>(&statement.value))
      entry += " " + std::string(comment->text);
    seen.push_back(std::move(entry));
  }
};

std::string temp_file(const std::string &text) {
  gchar *path = nullptr;
  const int fd = g_file_open_tmp("scenario-XXXXXX", &path, nullptr);
  close(fd);
  std::string name(path);
  g_free(path);
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

// A stream line longer than the file's read chunk, so that lines cross it.
std::string long_stream_line(guint32 index, int frames) {
  std::string line = "stream " + std::to_string(index);
  for (int i = 1; i <= frames; ++i)
    line += " " + std::to_string(1'000'000'000'000ull + static_cast<guint64>(i));
  return line;
}

TEST(StatementReader, FileAndTextGiveTheSameStatementsAndMessages) {
  struct Case {
    const char *name;
    std::string text;
    const char *error;  // after "<origin>:"; empty when the text is good
  };
  const Case cases[] = {
      {"comments and blanks", "# quorlin-record: header\n\n  \t\nmode scripted\r\n# stream 0 settings x\nstream 0 5 6 idle\n",
       ""},
      {"no end of line at the end", "mode flood\nflood 1 2", ""},
      {"lines across chunks", long_stream_line(0, 9000) + "\n" + long_stream_line(1, 12000) + "\n" + long_stream_line(2, 3) + " hangup",
       ""},
      {"recording cut short", "recording\nmode scripted\nstream 0 1\nstream 0 2", ""},
      {"bad word", "mode scripted\n\nstreem 0 1\n", "3: unknown word 'streem'"},
      {"ended on an earlier line", "stream 4 1 error\n# later\nstream 4 2\n", "3: stream 4 already ended"},
      {"after end", "end\n# fine\nrate 5\n", "3: 'rate' after end (line 1)"},
      {"mode needed", "stream 0 1\nmode live\n", "1: stream scripts need mode scripted"},
      {"bad line after a long one", long_stream_line(0, 9000) + "\npool 65\n", "2: bad number '65' for pool"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_file(c.text);
    Collected from_text;
    Collected from_file;
    EndOfText text_end;
    EndOfText file_end;
    std::string text_error;
    std::string file_error;
    const bool text_good = read_scenario_text(c.text, "text", from_text, text_end, text_error);
    const bool file_good = read_scenario_file(path, from_file, file_end, file_error);
    std::remove(path.c_str());
    EXPECT_EQ(text_good, *c.error == '\0');
    EXPECT_EQ(file_good, text_good);
    if (*c.error == '\0')
      EXPECT_EQ(text_error, "");
    else
      EXPECT_EQ(text_error.rfind(std::string("text:") + c.error, 0), 0u) << text_error;
    EXPECT_EQ(file_error, text_error.empty() ? "" : path + text_error.substr(4));
    EXPECT_EQ(from_file.seen, from_text.seen);
    EXPECT_FALSE(from_text.seen.empty());
    EXPECT_EQ(file_end.mode, text_end.mode);
    EXPECT_EQ(file_end.cut, text_end.cut.empty() ? "" : path + text_end.cut.substr(4));
  }
}

TEST(StatementReader, HandsEachStatementWithItsLineAndWhatTheWholeTextTells) {
  const std::string text = "# quorlin-record: header  \n"
                           "recording\n"
                           "\n"
                           "stream 0 10 20@c3\n"
                           "stream 0 30 hangup@c9\n"
                           "fail get_buffer stream 0 fetch 2 message gone away \n"
                           "stream 1 7";
  Collected sink;
  EndOfText end;
  std::string error;
  ASSERT_TRUE(read_scenario_text(text, "rec", sink, end, error)) << error;
  const auto kind = [](const StatementValue &value) { return std::to_string(value.index()); };
  const std::vector<std::string> expected = {
      "1:" + kind(CommentStatement{}) + " # quorlin-record: header  ",
      "2:" + kind(RecordingStatement{}),
      "4:" + kind(StreamStatement{}) + " 10 20",
      "5:" + kind(StreamStatement{}) + " 30 end",
      "6:" + kind(FailStatement{}),
  };
  EXPECT_EQ(sink.seen, expected);
  EXPECT_EQ(end.mode, Mode::scripted);
  EXPECT_EQ(end.cut, "rec:7: cut short (no end of line), not replayed");

  Scenario scenario;
  ASSERT_TRUE(parse_scenario(text, "rec", scenario, error)) << error;
  ASSERT_EQ(scenario.scripts.count(0), 1u);
  const StreamScript &script = scenario.scripts.at(0);
  ASSERT_EQ(script.frames.size(), 3u);
  EXPECT_EQ(script.frames[1].ready_call, 3u);
  EXPECT_EQ(script.end, StreamEnd::hang_up);
  EXPECT_EQ(script.end_call, 9u);
  EXPECT_EQ(scenario.scripts.count(1), 0u) << "the cut line is left out";
  const auto failure = scenario.stream_failures.find(StreamCall(0, Op::get_buffer, 2));
  ASSERT_NE(failure, scenario.stream_failures.end());
  EXPECT_EQ(failure->second.message, "gone away");
}

// A call finds its rules by its operation and number: a later failure of the
// same call replaces the earlier, and both kinds of SIGINT may fall on one.
TEST(Scenario, RulesAreKeptByTheCallTheyApplyTo) {
  const std::string text = "fail channel_get 2 code 5\n"
                           "fail stream_new 2 silent\n"
                           "fail channel_get 2 code 7 message later\n"
                           "sigint map_new 3\n"
                           "sigint wait after map_new 3\n"
                           "sigint wait after get_fd 1\n";
  Scenario scenario;
  std::string error;
  ASSERT_TRUE(parse_scenario(text, "rules", scenario, error)) << error;
  ASSERT_EQ(scenario.failures.size(), 2u);
  const Failure &channel = scenario.failures.at(OpCall(Op::channel_get, 2));
  EXPECT_EQ(channel.code, 7);
  EXPECT_EQ(channel.message, "later");
  EXPECT_TRUE(scenario.failures.at(OpCall(Op::stream_new, 2)).silent);
  EXPECT_EQ(scenario.failures.count(OpCall(Op::channel_get, 1)), 0u);
  struct Case {
    Op op;
    guint64 call;
    bool raise;
    bool interrupt_wait;
  };
  const Case cases[] = {{Op::map_new, 3, true, true}, {Op::get_fd, 1, false, true}};
  ASSERT_EQ(scenario.signals.size(), 2u);
  for (const Case &c : cases) {
    SCOPED_TRACE(op_name(c.op));
    const CallSignals &signals = scenario.signals.at(OpCall(c.op, c.call));
    EXPECT_EQ(signals.raise, c.raise);
    EXPECT_EQ(signals.interrupt_wait, c.interrupt_wait);
  }
}

TEST(Operations, EachNameGivesItsOperationBack) {
  for (std::size_t i = 0; i < op_count; ++i) {
    const Op op = static_cast<Op>(i);
    Op found = Op::count;
    EXPECT_TRUE(op_from_name(op_name(op), found)) << op_name(op);
    EXPECT_EQ(found, op);
  }
  Op found = Op::count;
  EXPECT_FALSE(op_from_name("map", found));
  EXPECT_FALSE(op_from_name("", found));
  EXPECT_EQ(found, Op::count);
}

}  // namespace
