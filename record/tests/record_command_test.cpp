// quorlin-record as a person runs it: the command's status passed on, its
// help, and the recorder found from the command's own place.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_output.h"
#include "quorlin_process.h"
#include "recorded_quorlin.h"

namespace {

struct CommandResult {
  int status = -1;  // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs quorlin-record with the arguments (behind QUORLIN_EMULATOR, if set)
// and the extra variables, with tests/support's starter.
CommandResult run_record_command(const std::vector<std::string> &arguments,
                                 const std::vector<std::string> &extra = {}) {
  ProcessSetup setup;
  setup.arguments = arguments;
  setup.environment = extra;
  // A sanitized quorlin wants its runtime first; the recorder comes before it.
  const char *asan = std::getenv("ASAN_OPTIONS");
  setup.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              ":verify_asan_link_order=0");
  QuorlinProcess process = start_quorlin(record_command(), "", "", setup);
  const EndedProcess ended = wait_for_end(process, {}, deadline_in(std::chrono::seconds(60)));
  CommandResult result;
  result.status = ended.exited ? ended.exit_status : -1;
  result.out = ended.output.out;
  result.err = ended.output.err;
  return result;
}

// Behind QUORLIN_EMULATOR the command starts its command without the
// emulator: under qemu-user an aarch64 program, which does not run here,
// and under valgrind a process whose log ends at its exec, unchecked.
bool children_cannot_run() { return std::getenv("QUORLIN_EMULATOR") != nullptr; }
constexpr const char *children_cannot_run_why =
    "behind QUORLIN_EMULATOR the command would start its command without the emulator";

// A recorder built with the sanitizers needs their runtime, which a program
// built without them (the shell here) neither has nor should get.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recorder_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool recorder_sanitized = true;
#else
constexpr bool recorder_sanitized = false;
#endif
#else
constexpr bool recorder_sanitized = false;
#endif

struct StatusRow {
  const char *name;
  const char *script;  // for /bin/sh -c
  int status;
};

void PrintTo(const StatusRow &row, std::ostream *out) { *out << row.name; }

const StatusRow status_rows[] = {
    {"Success", "exit 0", 0},
    {"Failure", "exit 7", 7},
    {"KilledBySigterm", "kill -TERM $$", 128 + SIGTERM},
    {"KilledBySigkill", "kill -KILL $$", 128 + SIGKILL},
    {"NotFound", "exec /nonexistent-program", 127},
};

class RecordCommandStatus : public ::testing::TestWithParam<StatusRow> {};

// Commands that never call the library: the file is made, and stays empty.
TEST_P(RecordCommandStatus, IsTheCommands) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  if (recorder_sanitized)
    GTEST_SKIP() << "the recorder is built with the sanitizers, whose runtime the shell lacks";
  ScratchFolder folder;
  const std::string recording = folder.path() + "/recording";
  const CommandResult result = run_record_command({recording, "--", "/bin/sh", "-c", GetParam().script});
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(read_file(recording), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordCommandStatus, ::testing::ValuesIn(status_rows),
                         [](const ::testing::TestParamInfo<StatusRow> &row_info) { return row_info.param.name; });

TEST(RecordCommand, RecordsQuorlinAndPassesOnItsStatus) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  ScratchFolder folder;
  const std::string scenario = folder.path() + "/scenario";
  { std::ofstream(scenario) << "mode scripted\nstream 0 100 200 idle\nstream 1 200 hangup\nstream 2 150 200 idle\n"; }
  const std::string recording = folder.path() + "/recording";
  const CommandResult result = run_record_command({recording, "--", QUORLIN_BINARY}, {"ZYL_VCAM_SCENARIO=" + scenario});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "200 200 200 \n");
  EXPECT_EQ(result.err, "quorlin: stream 1: descriptor hung up\n");
  const std::string statements = statements_of(read_file(recording));
  EXPECT_NE(statements.find("stream 1 200@c29\n"), std::string::npos) << statements;
  EXPECT_NE(statements.find("stream 1 hangup@c43\n"), std::string::npos) << statements;
  EXPECT_EQ(statements.substr(statements.size() - 4), "end\n");
}

TEST(RecordCommand, UncreatableRecordingIsSaidAndTheCommandRunsWithoutIt) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  const CommandResult result =
      run_record_command({"/nonexistent-folder/recording", "--", "/bin/sh", "-c", "echo ran; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "ran\n");
  EXPECT_EQ(result.err, "quorlin-record: cannot create /nonexistent-folder/recording: No such file or directory\n");
}

TEST(RecordCommand, HelpAndMisuse) {
  const CommandResult help = run_record_command({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: quorlin-record FILE -- COMMAND [ARG...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const CommandResult misuse = run_record_command({"recording", "quorlin"});
  EXPECT_EQ(misuse.status, 2);
  EXPECT_EQ(misuse.out, "");
  EXPECT_EQ(misuse.err, help.out);
}

}  // namespace
