// The summary on recordings written for the purpose: each row a recording
// and what the summary must say of it, the faults of the summary's former
// private reader among them (a 20-digit number, a device, a directory, a cut
// last line, thousands of streams, distances past 2^63).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "recording_commands.h"
#include "scratch_folder.h"

namespace {

// Runs summarise_recording on small files and checks its status, output and error text. The
// recordings are built as text, written to a scratch folder by write_file and read through
// summarise, which gathers the three results in one Summary. The table test looks there for lines
// that must and text that must not appear; two further tests try paths that are not regular files,
// and compare the message for a bad recording with the one a quorlin run reports for the same
// text.
struct Summary {
  int status = -1;
  std::string out;
  std::string err;
};

Summary summarise(const std::string &path) {
  std::ostringstream out;
  std::ostringstream err;
  Summary summary;
  summary.status = summarise_recording(path, out, err);
  summary.out = out.str();
  summary.err = err.str();
  return summary;
}

// The bytes go out as they are, with no newline added, which the row with a cut last line depends
// on. The name is fixed, so a second call with the same folder overwrites the first file.
std::string write_file(const ScratchFolder &folder, const std::string &text) {
  const std::string path = folder.path() + "/recording";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Counts newlines, so a last line without one is not counted.
std::size_t line_count(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

const std::string head =
    "# quorlin-record: quorlin, started 2027-01-04T05:00:00Z\n"
    "recording\n"
    "mode scripted\n";

// One stream line with evenly spaced timestamps: (1, 107, 100, 3) gives "stream 1 107 207 307".
// The sums are unsigned 64-bit and would wrap past 2^64; the highest one used here,
// 18446744073709550915, still fits.
std::string frames_of(int stream, std::uint64_t first, std::uint64_t step, int count) {
  std::string line = "stream " + std::to_string(stream);
  for (int i = 0; i < count; ++i)
    line += " " + std::to_string(first + step * static_cast<std::uint64_t>(i));
  return line + "\n";
}

// An empty err_after_path means that no error text at all is expected. An entry of out_lines has
// to match up to the end of a line but may start in the middle of one; an entry of out_absent is
// looked for anywhere.
struct Row {
  const char *name;
  std::string recording;
  int status;
  std::string err_after_path;          // what follows the file's path in the message
  std::vector<std::string> out_lines;  // lines the summary must hold
  std::vector<std::string> out_absent;  // text it must not hold
};

// In the row with times, the waits last 33.2, 32.6 and 1000.000001 ms, so the median is 33.2. The
// two periods are 33.3 and 1001.4 ms, and of two the lower is given as the median. Ready to
// fetched takes 0.010, 0.100 and 0.020 ms, fetched to given back 0.19, 0.80 and 0.58 ms; the last
// of these comes from the separate "returned 0 3" line, which completes stream 0's third frame.
std::vector<Row> rows() {
  // Written stream after stream, as by hand: one stream's frames all come
  // before the other's, more than the matching keeps waiting.
  const std::string far_apart = head + frames_of(0, 100, 100, 70000) + frames_of(1, 107, 100, 70000);
  // One stream of 4000 starts at 107 instead of 100, which is enough to leave no timestamp shared
  // by all. With two streams shown, 3998 remain for the closing line.
  std::string many_streams = head;
  for (int i = 0; i < 4000; ++i)
    many_streams += frames_of(i, i == 1234 ? 107 : 100, 100, 3);
  // The shifts are chosen at the edges. With a period of 33333333, an offset of 20000000 is past
  // the half, and taking the nearest match would give -13333333, which must not appear.
  // 9223372036854775913 less 5 is 2^63 + 100, and 15 less 18446744073709550615 is
  // -18446744073709550600: neither fits a signed 64-bit number. In the row on units, 33333333 over
  // 33333 is about 1000.
  return {
      {"aligned streams", head + frames_of(0, 100, 100, 5) + frames_of(1, 100, 100, 5) + frames_of(2, 100, 100, 5),
       0, "", {"across streams: 5 timestamps all 3 streams share, first 100, last 500"}, {"shifted", "units"}},
      {"a 20-digit number is the camera's bad number, not an abort",
       head + "stream 0 100@c29\nstream 0 100000000000000000000@c30\n", 1,
       ":5: bad number '100000000000000000000@c30' for a frame timestamp\n", {"  frames fetched: 1, first 100, last 100"}, {}},
      {"a bad line's text reaches no terminal raw through the camera's message",
       head + "stream 0 100@c29\n\x1b]0;owned\x07 1\n", 1, ":5: unknown word '\\x1b]0;owned\\x07'\n",
       {"  frames fetched: 1, first 100, last 100"}, {}},
      {"a cut last line is left out, as the replay leaves it", head + "stream 0 100 200\nstream 0 30", 0, "",
       {"ended: no end recorded (killed, crashed, or still running); the last line is cut short and left out",
        "  frames fetched: 2, first 100, last 200"},
       {}},
      {"an offset larger than half the period is told as it is",
       head + frames_of(0, 1000000000, 33333333, 6) + frames_of(1, 1020000000, 33333333, 6), 0, "",
       {"across streams: 0 timestamps all 2 streams share",
        "  stream 1: its timestamps are stream 0's shifted by +20000000 (6 of 6 match so)"},
       {"-13333333"}},
      {"a shift of 2^63 and more is exact",
       head + frames_of(0, 5, 1000, 4) + frames_of(1, 9223372036854775813ull + 100, 1000, 4), 0, "",
       {"  stream 1: its timestamps are stream 0's shifted by +9223372036854775908 (4 of 4 match so)"}, {}},
      {"a shift down by nearly 2^64 is exact",
       head + frames_of(0, 18446744073709550615ull, 100, 4) + frames_of(1, 15, 100, 4), 0, "",
       {"  stream 1: its timestamps are stream 0's shifted by -18446744073709550600 (4 of 4 match so)"}, {}},
      {"timestamps in microseconds beside nanoseconds: the units differ",
       head + frames_of(0, 1000000000, 33333333, 5) + frames_of(1, 1000000, 33333, 5), 0, "",
       {"  stream 1: the units differ: its steps are 1000 times smaller than stream 0's, so its timestamps are in "
        "another unit"},
       {}},
      {"text from the camera reaches no terminal raw",
       "# quorlin-record: quorlin \x1b[2J, started now\nrecording\nmode scripted\n"
       "# stream 0 settings format=0 \x1b]0;owned\x07\n" +
           frames_of(0, 1, 1, 2) + "fail get_buffer stream 0 fetch 3 code 1 message bad \x1b[31mred\n",
       0, "",
       {"recorded: quorlin \\x1b[2J, started now", "stream 0: format=0 \\x1b]0;owned\\x07",
        "  code 13 answers: 0; other failures: 1", "    get_buffer fetch 3: code 1, bad \\x1b[31mred"},
       {"\x1b"}},
      {"times and context give the run, the period, the waits and how long frames were held",
       "recording\nstarted 2027-01-04T05:10:00.123456789Z monotonic 81342.000150000\n"
       "program /usr/bin/quorlin\narguments quorlin \x1b[2J\nmode scripted\n"
       "wait poll c28 0.002100000 0.035300000\n"
       "stream 0 100@c29 ready 0.035300000 fetched 0.035310000 returned 0.035500000\n"
       "wait poll c49 0.036000000 0.068600000\n"
       "stream 0 200@c50 ready 0.068600000 fetched 0.068700000 returned 0.069500000\n"
       "wait poll c70 0.070000000 1.070000001\n"
       "stream 0 300@c71 ready 1.070000001 fetched 1.070020001\n"
       "returned 0 3 1.070600001\n"
       "exit 0\nend\n",
       0, "",
       {"ended: the process exited with status 0", "program: /usr/bin/quorlin", "arguments: quorlin \\x1b[2J",
        "waits: 3, median 33.200 ms, largest 1000.000 ms (after call 70)",
        "  period: ready every 33.300 ms (median), from 33.300 ms to 1001.400 ms",
        "  held: ready to fetched median 0.020 ms, largest 0.100 ms; fetched to given back median 0.580 ms, largest "
        "0.800 ms"},
       {"recorded: ", "\x1b"}},
      // The recorder writes such a frame, timestamp 0, so that the replay wakes that wait.
      {"a frame its last wait saw ready but never fetched is no frame fetched",
       "recording\nmode scripted\nstream 0 100@c29 ready 0.1 fetched 0.11\nstream 1 100@c29 ready 0.1 fetched 0.12\n"
       "stream 0 200@c50 ready 0.2 fetched 0.21\nstream 1 200@c50 ready 0.2 fetched 0.22\n"
       "# stream 1: a frame its last wait saw ready, never fetched\nstream 1 0@c60 ready 0.3\nexit 1\nend\n",
       0, "",
       {"  frames fetched: 2, first 100, last 200", "  seen ready by its last wait, never fetched: 1",
        "across streams: 2 timestamps all 2 streams share, first 100, last 200"},
       {"not after the one before", "last 0", "go backwards"}},
      {"streams far apart in the file say that their counts may be short", far_apart, 0, "",
       {"across streams: 0 timestamps all 2 streams share",
        "match so) (streams far apart in the file: counts may be short)"},
       {"shifted by +7 (70000 of 70000"}},
      {"thousands of streams fit a screen and the worst is named", many_streams, 0, "",
       {"across streams: 0 timestamps all 4000 streams share",
        "  stream 1234: its timestamps are stream 0's shifted by +7 (3 of 3 match so)",
        "and 3998 more streams not shown"},
       {"stream 2: "}},
  };
}

TEST(SummaryTable, EachRecordingGetsItsFiguresOrTheCamerasMessage) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const std::string path = write_file(folder, row.recording);
    const Summary summary = summarise(path);
    EXPECT_EQ(summary.status, row.status);
    // The folder's path is known only at run time, so a row holds just what follows it. A row with
    // an error can still expect output: the frames before the bad line are summarised although the
    // status is 1.
    EXPECT_EQ(summary.err, row.err_after_path.empty() ? "" : "quorlin-record: " + path + row.err_after_path);
    for (const std::string &line : row.out_lines)
      EXPECT_NE(summary.out.find(line + "\n"), std::string::npos) << "no line '" << line << "' in:\n" << summary.out;
    for (const std::string &text : row.out_absent)
      EXPECT_EQ(summary.out.find(text), std::string::npos) << "'" << text << "' in:\n" << summary.out;
    // The limit holds for each row, the one with 4000 streams included.
    EXPECT_LE(line_count(summary.out), 40u) << summary.out;
  }
}

// What is not a regular file is refused as the camera refuses it, at once.
TEST(SummaryTable, WhatIsNotARegularFileIsRefusedByItsPath) {
  ScratchFolder folder;
  const std::string fifo = folder.path() + "/fifo";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // rather than fail it; /dev/zero in the list below would likewise never come to an end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {folder.path(), std::string("/dev/zero"), fifo}) {
    const Summary summary = summarise(path);
    EXPECT_EQ(summary.status, 1) << path;
    EXPECT_EQ(summary.out, "") << path;
    EXPECT_EQ(summary.err, "quorlin-record: " + path + ": not a regular file\n");
  }
}

// The camera says the same of a bad recording: its report carries the
// message the summary gives, after the file's path.
TEST(SummaryTable, TheCameraGivesTheSameMessageForEachBadRecording) {
  // In turn: a number too large for 64 bits, a number with a letter after blank lines, a frame
  // after its stream's hangup, a line after the end, and a fetch numbered 0.
  const std::vector<std::string> bad = {
      head + "stream 0 100000000000000000000@c30\n",
      head + "\n\n   \nstream 0 12x\n",
      head + "stream 0 1 hangup\nstream 0 2\n",
      head + "end\nstream 0 1\n",
      head + "fail get_buffer stream 0 fetch 0 code 1\n",
  };
  for (const std::string &text : bad) {
    ScratchFolder folder;
    const std::string path = write_file(folder, text);
    const Summary summary = summarise(path);
    // Stops here if the recording was accepted: the error text would then lack the prefix and path
    // that are cut off next, and substr throws when it starts past the end.
    ASSERT_EQ(summary.status, 1) << text;
    const std::string ours = summary.err.substr(std::string("quorlin-record: ").size() + path.size());
    RunOptions options;
    // The run gets the text and not the path written above, so the two messages may name different
    // files and only what follows the name is compared.
    options.scenario = text;
    const RunResult run = run_quorlin_once(options);
    const std::string camera = run.at("scenario.error");
    // The first colon is taken as the end of the file's path, so that path must hold none itself.
    // The report's message has no newline, hence the one added below.
    ASSERT_NE(camera.find(':'), std::string::npos) << camera;
    EXPECT_EQ(ours, camera.substr(camera.find(':')) + "\n") << text;
  }
}

}  // namespace
