// The summary of recordings of scenarios whose answer is known: aligned
// streams, one offset by a constant, one at half the rate, one that hangs up.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "recorded_quorlin.h"
#include "recording_commands.h"

namespace {

// Records quorlin on the scenario until its wait is interrupted once it has
// printed `lines` lines, and returns the summary without the lines that
// differ from run to run: the run's context and the times.
std::string summary_of_run(const std::string &scenario, int lines) {
  ScratchFolder folder;
  RunOptions options;
  options.scenario = scenario;
  options.interrupt_after_lines = lines;
  // A SIGINT outside the wait would let the cycle finish and end the run with status 0. Holding it
  // back until quorlin waits keeps the ending, and so the kept "ended:" and "SIGINT:" lines, the
  // same on every run.
  options.interrupt_when_waiting = true;
  const RecordedRun recorded = run_recorded_quorlin(options, folder.path() + "/recording");
  // The checks here are EXPECT, as ASSERT can't be used in a function that returns a value. After
  // a failure the summary is still made and returned.
  EXPECT_FALSE(recorded.run.timed_out);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(summarise_recording(folder.path() + "/recording", out, err), 0);
  EXPECT_EQ(err.str(), "");
  // The indented entries need their two leading spaces, because a line is dropped only when it
  // begins with an entry exactly.
  static const char *const varying[] = {"recorded:", "started:", "process:", "program:", "arguments:",
                                        "platform:", "kernel:",  "machine:", "waits:",   "  period:",
                                        "  held:"};
  std::istringstream in(out.str());
  std::string summary;
  for (std::string line; std::getline(in, line);) {
    bool varies = false;
    // Searching backwards from position 0 can match only at the start of the line, so the same
    // word further along doesn't drop it.
    for (const char *start : varying)
      varies = varies || line.rfind(start, 0) == 0;
    if (!varies)
      summary += line + "\n";
  }
  return summary;
}

// The newline ties the match to the end of a line but not to its start, so extra text after the
// expected words fails while extra text before them passes.
void expect_holds(const std::string &summary, const std::string &line) {
  EXPECT_NE(summary.find(line + "\n"), std::string::npos) << "no line '" << line << "' in:\n" << summary;
}

TEST(Summary, AlignedStreamsShareEveryTimestamp) {
  const std::string summary = summary_of_run(
      "mode scripted\n"
      "stream 0 100 200 300 400 500 idle\n"
      "stream 1 100 200 300 400 500 idle\n"
      "stream 2 100 200 300 400 500 idle\n",
      5);
  // Each cycle asks for three descriptors: five printed sets use calls 1 to 15, and the sixth
  // cycle makes 16 to 18 before it waits, hence get_fd 18. Five frames give four steps.
  EXPECT_EQ(summary,
            "ended: the process exited with status 1\n"
            "resolutions: 640x360 1280x720\n"
            "library: readiness pipe; frame slot; slot cleared;\n"
            "SIGINT: in the wait after get_fd 18\n"
            "stream 0: format=0 width=1920 height=1080 socket.blocking=false\n"
            "  frames fetched: 5, first 100, last 500\n"
            "  steps: most common 100 (4 of 4), smallest 100, largest 100; gaps: none\n"
            "  code 13 answers: 0; other failures: none\n"
            "  end: none seen (idle, or the run stopped first)\n"
            "stream 1: format=3 width=640 height=360 socket.blocking=false\n"
            "  frames fetched: 5, first 100, last 500\n"
            "  steps: most common 100 (4 of 4), smallest 100, largest 100; gaps: none\n"
            "  code 13 answers: 0; other failures: none\n"
            "  end: none seen (idle, or the run stopped first)\n"
            "stream 2: format=3 width=1280 height=720 socket.blocking=false\n"
            "  frames fetched: 5, first 100, last 500\n"
            "  steps: most common 100 (4 of 4), smallest 100, largest 100; gaps: none\n"
            "  code 13 answers: 0; other failures: none\n"
            "  end: none seen (idle, or the run stopped first)\n"
            "across streams: 5 timestamps all 3 streams share, first 100, last 500\n");
}

// Nothing comes out: stream 1 runs 7 behind the others all along.
TEST(Summary, AStreamOffsetByAConstantSharesNoneAndSaysHowFar) {
  const std::string summary = summary_of_run(
      "mode scripted\n"
      "stream 0 100 200 300 400 idle\n"
      "stream 1 107 207 307 407 idle\n"
      "stream 2 100 200 300 400 idle\n",
      0);
  // With nothing shared the line must stop here, without a first and last timestamp.
  expect_holds(summary, "across streams: 0 timestamps all 3 streams share");
  expect_holds(summary, "  stream 1: its timestamps are stream 0's shifted by +7 (4 of 4 match so)");
  // Stream 2 matches stream 0 exactly, so it must get no shift line.
  EXPECT_EQ(summary.find("  stream 2: "), std::string::npos) << summary;
}

TEST(Summary, AStreamAtHalfTheRateSharesEveryOtherTimestamp) {
  const std::string summary = summary_of_run(
      "mode scripted\n"
      "stream 0 100 200 300 400 500 idle\n"
      "stream 1 100 200 300 400 500 idle\n"
      "stream 2 200 400 idle\n",
      2);
  // Only stream 2 can give this line, as the others step by 100. Its 200 is no gap, being its own
  // most common step.
  expect_holds(summary, "  steps: most common 200 (1 of 1), smallest 200, largest 200; gaps: none");
  expect_holds(summary, "across streams: 2 timestamps all 3 streams share, first 200, last 400");
}

TEST(Summary, AStreamThatHangsUpSaysSoAndAGapIsCounted) {
  const std::string summary = summary_of_run(
      "mode scripted\n"
      "stream 0 100 200 300 600 idle\n"
      "stream 1 100 200 300 600 hangup\n"
      "stream 2 100 200 300 600 idle\n",
      4);
  expect_holds(summary, "  end: hung up after its last frame");
  // The steps are 100, 100 and 300. The last spans three usual steps, so two frames are missing
  // between 300 and 600.
  expect_holds(summary, "  steps: most common 100 (2 of 3), smallest 100, largest 300; gaps: 1, some 2 frames missing");
  // The gap is in all three streams, so it costs no shared timestamp.
  expect_holds(summary, "across streams: 4 timestamps all 3 streams share, first 100, last 600");
}

}  // namespace
