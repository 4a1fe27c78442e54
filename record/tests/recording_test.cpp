// What the recorder writes of quorlin's runs on scenarios whose answers are
// known, and that quorlin does exactly what it does without the recorder.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "recorded_quorlin.h"

namespace {

// The recorder must leave the run as it is: same lines, report, status and
// accounting.
void expect_same_run(const RunResult &plain, const RunResult &recorded, const std::string &extra_error = "") {
  ASSERT_FALSE(plain.timed_out);
  ASSERT_FALSE(recorded.timed_out);
  EXPECT_EQ(recorded.out, plain.out);
  EXPECT_EQ(recorded.err, extra_error + plain.err);
  EXPECT_EQ(recorded.exited, plain.exited);
  EXPECT_EQ(recorded.exit_status, plain.exit_status);
  EXPECT_EQ(recorded.signal, plain.signal);
  EXPECT_EQ(without_scenario(recorded.report), without_scenario(plain.report));
}

TEST(Recording, HoldsEveryAnswerInFetchOrderAndTheInterruptedWait) {
  ScratchFolder folder;
  RunOptions options;
  options.scenario = three_sets;
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RecordedRun recorded = run_recorded_quorlin(options, folder.path() + "/recording");
  ASSERT_FALSE(recorded.run.timed_out);
  EXPECT_EQ(recorded.run.out, "100 100 100 \n200 200 200 \n300 300 300 \n");
  EXPECT_EQ(recorded.run.err, "quorlin: : Interrupted system call\n");
  // Set-up makes 26 calls and cycle 1 three get_fd calls, so its wait sees
  // every stream ready after call 29. Cycle 2's wait follows call 50; it
  // fetches 200 150 200 and gives the 150 back with call 62, and the wait
  // after call 63 sees stream 1's 200. Cycle 4's wait, after get_fd 10-12,
  // takes the SIGINT. Each line is written after its set's last give-back,
  // the failure report after the interrupted wait.
  EXPECT_EQ(statements_of(recorded.recording),
            "recording\n"
            "mode scripted\n"
            "library empty-after-ready 0\n"
            "resolutions 640x360 1280x720\n"
            "library readiness pipe\n"
            "library frame slot\n"
            "stream 0 100@c29\n"
            "stream 1 100@c29\n"
            "stream 2 100@c29\n"
            "library slot cleared\n"
            "wrote 1 c47\n"
            "stream 0 200@c50\n"
            "stream 1 150@c50\n"
            "stream 2 200@c50\n"
            "stream 1 200@c63\n"
            "wrote 1 c75\n"
            "stream 0 300@c78\n"
            "stream 1 300@c78\n"
            "stream 2 300@c78\n"
            "wrote 1 c96\n"
            "sigint wait after get_fd 12\n"
            "wrote 2 c99\n"
            "end\n");
  EXPECT_NE(recorded.recording.find("# stream 1 settings format=3 width=640 height=360 socket.blocking=false\n"),
            std::string::npos)
      << recorded.recording;
}

// A frame is ready from the call before the wait that first saw it, not
// from a moment: stream 0's comes a second late, in the second wait, which
// also sees stream 1 hang up once its one frame is fetched.
TEST(Recording, HoldsTheCallFromWhichAFrameWasReadyAndAHangUp) {
  ScratchFolder folder;
  RunOptions options;
  options.scenario =
      "mode scripted\n"
      "stream 0 100@1000 idle\n"
      "stream 1 100 hangup\n"
      "stream 2 100 idle\n";
  const RecordedRun recorded = run_recorded_quorlin(options, folder.path() + "/recording");
  ASSERT_FALSE(recorded.run.timed_out);
  EXPECT_EQ(recorded.run.err, "quorlin: stream 1: descriptor hung up\n");
  const std::string statements = statements_of(recorded.recording);
  for (const char *statement : {"stream 1 100@c29\nstream 2 100@c29\n", "stream 1 hangup@c35\n", "stream 0 100@c35\n"})
    EXPECT_NE(statements.find(statement), std::string::npos) << statement << "in:\n" << statements;
}

TEST(Recording, HoldsTheLibrarysChoices) {
  ScratchFolder folder;
  RunOptions options;
  options.scenario = std::string(three_sets) +
                     "library frame buffer\nlibrary slot kept\nlibrary readiness counter\nlibrary settings caller\n"
                     "library domain other-camera-error\n"
                     "fail get_buffer 2 code 13 message no buffer yet\n";
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RecordedRun recorded = run_recorded_quorlin(options, folder.path() + "/recording");
  const std::string statements = statements_of(recorded.recording);
  for (const char *choice : {"library frame buffer\n", "library slot kept\n", "library readiness counter\n",
                             // quorlin releases its streams, never their maps.
                             "library settings caller\n", "library domain other-camera-error\n",
                             // The process's second fetch is stream 1's first, seen
                             // ready by the first wait, after call 29.
                             "fail get_buffer stream 1 fetch 1@c29 code 13 message no buffer yet\n"})
    EXPECT_NE(statements.find(choice), std::string::npos) << choice << "in:\n" << statements;
}

struct AnswerRow {
  const char *name;
  const char *scenario_line;  // added to three_sets
  const char *statement;      // what the recording must hold for it
};

void PrintTo(const AnswerRow &row, std::ostream *out) { *out << row.name; }

// Failures counted across the process keep their count; those of one
// stream's fetches and give-backs are tied to that stream; a SIGINT between
// calls is tied to the last call made before it.
const AnswerRow answer_rows[] = {
    {"ChannelMissing", "fail channel_get 1 code 3 message channel 1 is not there",
     "fail channel_get 1 code 3 message channel 1 is not there"},
    {"ResolutionsRefused", "fail get_resolutions 1 code 2 message bad filter",
     "fail get_resolutions 1 code 2 message bad filter"},
    {"StreamRefusedSilently", "fail stream_new 2 silent", "fail stream_new 2 silent"},
    {"StartRefused", "fail stream_start 3 code 5 message sensor is busy",
     "fail stream_start 3 code 5 message sensor is busy"},
    {"DescriptorRefused", "fail get_fd 5 code 1 message no descriptor", "fail get_fd 5 code 1 message no descriptor"},
    // get_buffer 5: cycle 2's second fetch, stream 1's second.
    {"FetchFails", "fail get_buffer 5 code 1 message fetch failed",
     "fail get_buffer stream 1 fetch 2@c50 code 1 message fetch failed"},
    // buffer_unref 4: the cycle gives back stream 1's 150, its second give-back.
    {"GiveBackRefusedInTheCycle", "fail buffer_unref 4 message give-back refused",
     "fail buffer_unref stream 1 unref 2 silent"},
    {"SigintInAFetch", "sigint get_buffer 5", "sigint get_buffer 5"},
    {"SigintInATimestamp", "sigint frame_get_timestamp 3", "sigint frame_get_timestamp 3"},
    {"SigintInAGiveBack", "sigint buffer_unref 2", "sigint buffer_unref 2"},
};

class RecordedAnswers : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(RecordedAnswers, AreRecordedAndChangeNothing) {
  const AnswerRow &row = GetParam();
  ScratchFolder folder;
  RunOptions options;
  options.scenario = std::string(three_sets) + row.scenario_line + "\n";
  // Runs that go on past their answer end in the interrupted wait.
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RunResult plain = run_quorlin(options);
  const RecordedRun recorded = run_recorded_quorlin(options, folder.path() + "/recording");
  expect_same_run(plain, recorded.run);
  const std::string statements = statements_of(recorded.recording);
  EXPECT_NE(statements.find(std::string(row.statement) + "\n"), std::string::npos) << statements;
  EXPECT_EQ(statements.substr(statements.size() - 4), "end\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordedAnswers, ::testing::ValuesIn(answer_rows),
                         [](const ::testing::TestParamInfo<AnswerRow> &row_info) { return row_info.param.name; });

}  // namespace
