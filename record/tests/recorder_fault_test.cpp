// The recorder's own failures: a recording it cannot create or write, and a
// process killed while it records. The program goes on as without it, and
// what was recorded before the fault is whole.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preload.h"
#include "process_output.h"
#include "quorlin_process.h"
#include "recorded_quorlin.h"

namespace {

RunOptions three_sets_run() {
  RunOptions options;
  options.scenario = three_sets;
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  return options;
}

void expect_same_run_but_one_line(const RunResult &plain, const RunResult &recorded, const std::string &line) {
  ASSERT_FALSE(recorded.timed_out);
  EXPECT_EQ(recorded.out, plain.out);
  EXPECT_EQ(recorded.err, line + plain.err);
  EXPECT_EQ(recorded.exit_status, plain.exit_status);
  EXPECT_EQ(without_scenario(recorded.report), without_scenario(plain.report));
}

struct UnwritableRow {
  const char *name;
  const char *recording;
  const char *message;
};

void PrintTo(const UnwritableRow &row, std::ostream *out) { *out << row.name; }

const UnwritableRow unwritable_rows[] = {
    {"NoSuchFolder", "/nonexistent-folder/recording",
     "quorlin-record: cannot create /nonexistent-folder/recording: No such file or directory\n"},
    {"AFolder", "/", "quorlin-record: cannot create /: Is a directory\n"},
    {"ADevice", "/dev/full", "quorlin-record: cannot create /dev/full: not a regular file\n"},
};

class UnwritableRecording : public ::testing::TestWithParam<UnwritableRow> {};

TEST_P(UnwritableRecording, IsSaidOnceAndTheRunGoesOn) {
  const RunResult plain = run_quorlin(three_sets_run());
  const RecordedRun recorded = run_recorded_quorlin(three_sets_run(), GetParam().recording);
  expect_same_run_but_one_line(plain, recorded.run, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwritableRecording, ::testing::ValuesIn(unwritable_rows),
                         [](const ::testing::TestParamInfo<UnwritableRow> &row_info) { return row_info.param.name; });

// The recorder's own memory running out, behind it: its tables and long
// statements (anonymous mappings), or the mapping of its recording file.
// The run is the plain one, with one line of the recorder's more.
struct NoMemoryRow {
  const char *name;
  const char *maps;     // QUORLIN_TEST_RECORDER_MAPS
  const char *said;     // the line, after "quorlin-record: " and before the recording's path
  const char *because;  // after the path
  const char *in_recording;  // what the recording says of it, or "" when there is none
};

void PrintTo(const NoMemoryRow &row, std::ostream *out) { *out << row.name; }

const NoMemoryRow no_memory_rows[] = {
    {"TablesAndLongStatements", "anonymous", "no memory left for recording into ",
     ": the settings of the streams are left out from here on\n",
     "# the recorder had no memory left for the settings of the streams: it is left out from here on\n"},
    {"TheRecordingsMapping", "file", "cannot map ", ": Cannot allocate memory\n", ""},
};

class RecorderWithoutMemory : public ::testing::TestWithParam<NoMemoryRow> {};

TEST_P(RecorderWithoutMemory, SaysSoOnceAndTheRunGoesOn) {
  const NoMemoryRow &row = GetParam();
  ScratchFolder folder;
  const RunResult plain = run_quorlin(three_sets_run());
  RunOptions options = three_sets_run();
  options.process.environment.push_back(std::string("QUORLIN_TEST_RECORDER_MAPS=") + row.maps);
  const std::string path = folder.path() + "/recording";
  const RecordedRun recorded = run_recorded_quorlin(options, path, QUORLIN_RECORDER_NO_MAP_PRELOAD);
  expect_same_run_but_one_line(plain, recorded.run, std::string("quorlin-record: ") + row.said + path + row.because);
  if (*row.in_recording != '\0')
    EXPECT_NE(recorded.recording.find(row.in_recording), std::string::npos) << recorded.recording;
  else
    EXPECT_EQ(recorded.recording, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, RecorderWithoutMemory, ::testing::ValuesIn(no_memory_rows),
                         [](const ::testing::TestParamInfo<NoMemoryRow> &row_info) { return row_info.param.name; });

// A disk that fills part way: the recording is the whole statements that
// fitted, a prefix of the whole one, and the run goes on.
TEST(RecorderFaults, DiskFullPartWayKeepsWhatFitted) {
  ScratchFolder folder;
  const RunResult plain = run_quorlin(three_sets_run());
  const RecordedRun whole = run_recorded_quorlin(three_sets_run(), folder.path() + "/whole");
  // Room for about half of it, ending inside a frame's statement.
  const std::size_t room = whole.recording.find("\nstream ", whole.recording.size() / 2) + 5;
  ASSERT_LT(room, whole.recording.size()) << whole.recording;
  RunOptions options = three_sets_run();
  options.process.environment.push_back("QUORLIN_TEST_DISK_ROOM=" + std::to_string(room));
  const std::string path = folder.path() + "/cut";
  const RecordedRun cut = run_recorded_quorlin(options, path, QUORLIN_FULL_DISK_PRELOAD);
  expect_same_run_but_one_line(plain, cut.run,
                               "quorlin-record: stopped recording into " + path + ": no space left on the device\n");
  ASSERT_LE(cut.recording.size(), room);
  ASSERT_GT(cut.recording.size(), room / 2);
  EXPECT_EQ(cut.recording.back(), '\n');
  // The last statement says where and why it stopped.
  std::string statements = statements_of(cut.recording);
  const std::size_t last = statements.rfind('\n', statements.size() - 2) + 1;
  EXPECT_EQ(statements.substr(last, 9), "stopped c") << statements;
  EXPECT_NE(statements.find(" no space left on the device\n", last), std::string::npos) << statements;
  statements.erase(last);
  EXPECT_EQ(statements_of(whole.recording).compare(0, statements.size(), statements), 0) << statements;
  // What fitted replays: the lines up to the fault, then, in place of a wait
  // for what the recording no longer has, the refusal that says why.
  RunOptions replay;
  replay.scenario = cut.recording;
  const RunResult replayed = run_quorlin(replay);
  ASSERT_FALSE(replayed.timed_out);
  EXPECT_EQ(plain.out.compare(0, replayed.out.size(), replayed.out), 0) << replayed.out;
  EXPECT_NE(replayed.err.find(": the recording stopped after call "), std::string::npos) << replayed.err;
  EXPECT_NE(replayed.err.find("(no space left on the device): nothing past it is replayed\n"), std::string::npos)
      << replayed.err;
  EXPECT_TRUE(replayed.exited);
  EXPECT_EQ(replayed.exit_status, 1);
}

// A process killed outright leaves every statement written before it died:
// each line it printed is in the recording, frame by frame.
TEST(RecorderFaults, SigkillLeavesEveryLinePrintedInTheRecording) {
  // valgrind killed leaves a log without its error summary, which the
  // memcheck stage rightly counts as a run it could not check.
  const char *emulator = std::getenv("QUORLIN_EMULATOR");
  if (emulator != nullptr && std::string(emulator).find("valgrind") != std::string::npos)
    GTEST_SKIP() << "under valgrind (QUORLIN_EMULATOR) a killed run leaves a log without its summary";
  ScratchFolder folder;
  const std::string recording = folder.path() + "/recording";
  ProcessSetup setup;
  setup.environment = recorder_environment(recorder_library(), recording);
  QuorlinProcess process = start_quorlin(QUORLIN_BINARY, "", folder.path() + "/report", setup);
  ProcessOutput output;
  const auto deadline = deadline_in(std::chrono::seconds(30));
  read_output_until(
      process, output, [](const ProcessOutput &so_far) { return std::count(so_far.out.begin(), so_far.out.end(), '\n') >= 5; },
      deadline);
  kill(process.pid, SIGKILL);
  // Whatever it printed before it died.
  const EndedProcess ended = wait_for_end(process, output, deadline);
  const std::string &out = ended.output.out;
  ASSERT_FALSE(ended.timed_out);
  ASSERT_FALSE(ended.exited);
  const std::string text = read_file(recording);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(statements_of(text).find("end\n"), std::string::npos);
  std::size_t start = 0;
  int lines = 0;
  while (true) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos)
      break;
    const std::string timestamp = out.substr(start, out.find(' ', start) - start);
    for (int stream = 0; stream < 3; ++stream) {
      const std::string statement = "stream " + std::to_string(stream) + " " + timestamp;
      const bool recorded =
          text.find(statement + "\n") != std::string::npos || text.find(statement + "@") != std::string::npos;
      EXPECT_TRUE(recorded) << statement << " not in\n" << text;
    }
    ++lines;
    start = end + 1;
  }
  EXPECT_GE(lines, 5);
  // The recording replays to the same last line, then waits as the killed
  // run did.
  RunOptions replay;
  replay.scenario = text;
  replay.interrupt_after_lines = lines;
  replay.interrupt_when_waiting = true;
  const RunResult replayed = run_quorlin(replay);
  ASSERT_FALSE(replayed.timed_out);
  EXPECT_EQ(replayed.out, out.substr(0, out.rfind('\n') + 1));
  EXPECT_EQ(replayed.err, "quorlin: : Interrupted system call\n");
}

}  // namespace
