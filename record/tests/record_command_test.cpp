// quorlin-record as a person runs it: the command's status passed on, its
// help, and the recorder found from the command's own place.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_output.h"
#include "quorlin_process.h"
#include "recorded_quorlin.h"
#include "scratch_folder.h"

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

// A copy of the file, which may be executed.
void copy_file(const std::string &from, const std::string &to) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(to.c_str(), 0755);
}

// The lines of quorlin-record's own in err, and err without them.
std::pair<int, std::string> own_lines(const std::string &err) {
  std::istringstream in(err);
  int own = 0;
  std::string rest;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("quorlin-record: ", 0) == 0)
      ++own;
    else
      rest += line + "\n";
  }
  return {own, rest};
}

// quorlin-record's memory running out at each of its allocations in turn,
// from the first to past the last, as it records and as it reads the
// recording: it never aborts. Recording, either it says so in one line,
// with status 125 or 126, and the command did not run; or the command ran
// as it would have, its status passed on, and quorlin-record said at most
// one line of its own. Reading, either the output is whole or it stops
// short, and one line and a failing status say why.
struct MemoryRow {
  const char *name;
  const char *reading;  // the reading's option, or "" for the recording itself
};

void PrintTo(const MemoryRow &row, std::ostream *out) { *out << row.name; }

const MemoryRow memory_rows[] = {
    {"Recording", ""},
    {"Summary", "--summary"},
    {"Check", "--check"},
    {"Plot", "--plot"},
};

class OwnMemory : public ::testing::TestWithParam<MemoryRow> {};

TEST_P(OwnMemory, RunningOutIsOneLineAndAStatus) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  if (recorder_sanitized)
    GTEST_SKIP() << "the sanitizers' allocator answers operator new itself, out of the preload's reach";
  const MemoryRow &row = GetParam();
  const bool recording_it = *row.reading == '\0';
  ScratchFolder folder;
  const std::string scenario = folder.path() + "/scenario";
  { std::ofstream(scenario) << "mode scripted\nstream 0 100 200 idle\nstream 1 200 hangup\nstream 2 150 200 idle\n"; }
  const std::string recording = folder.path() + "/recording";
  const std::vector<std::string> recorded{recording, "--", QUORLIN_BINARY};
  const CommandResult recorded_whole = run_record_command(recorded, {"ZYL_VCAM_SCENARIO=" + scenario});
  ASSERT_EQ(recorded_whole.status, 1) << recorded_whole.err;
  const std::vector<std::string> command = recording_it ? recorded : std::vector<std::string>{row.reading, recording};
  const std::string kept = folder.path() + "/kept";
  if (!recording_it) {
    ASSERT_EQ(rename(recording.c_str(), kept.c_str()), 0);
  }
  const std::vector<std::string> environment{"ZYL_VCAM_SCENARIO=" + scenario};
  const auto run = [&](std::vector<std::string> extra) {
    // Each reading reads the recording as it was made.
    if (!recording_it)
      copy_file(kept, recording);
    extra.insert(extra.end(), environment.begin(), environment.end());
    return run_record_command(command, extra);
  };
  const CommandResult whole = recording_it ? recorded_whole : run({});
  ASSERT_NE(whole.out, "") << whole.err;
  const std::string said = folder.path() + "/refused";
  for (int from = 1;; ++from) {
    SCOPED_TRACE("allocations refused from the " + std::to_string(from) + "th on");
    ASSERT_LT(from, 100000) << "no end of allocations";
    std::remove(said.c_str());
    const CommandResult result = run({std::string("LD_PRELOAD=") + QUORLIN_NO_MEMORY_PRELOAD,
                                      "QUORLIN_TEST_NO_MEMORY_FROM=" + std::to_string(from),
                                      "QUORLIN_TEST_NO_MEMORY_SAID=" + said});
    ASSERT_NE(result.status, -1) << "quorlin-record ended by a signal\n" << result.err;
    const auto [own, rest] = own_lines(result.err);
    const bool refused = !read_file(said).empty();
    if (!refused || (result.status == whole.status && result.out == whole.out && result.err == whole.err)) {
      EXPECT_EQ(result.status, whole.status);
      EXPECT_EQ(result.out, whole.out);
      EXPECT_EQ(result.err, whole.err);
    } else if (!recording_it) {
      EXPECT_EQ(own, 1) << result.err;
      EXPECT_EQ(rest, "") << result.err;
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(whole.out.compare(0, result.out.size(), result.out), 0) << result.out;
    } else if (result.out.empty()) {
      EXPECT_EQ(own, 1) << result.err;
      EXPECT_EQ(rest, "") << result.err;
      EXPECT_TRUE(result.status == 125 || result.status == 126) << result.status << "\n" << result.err;
    } else {
      EXPECT_EQ(result.out, whole.out);
      EXPECT_EQ(result.status, whole.status) << result.err;
      EXPECT_LE(own, 1) << result.err;
      EXPECT_EQ(rest, whole.err);
    }
    if (HasFailure() || !refused)
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OwnMemory, ::testing::ValuesIn(memory_rows),
                         [](const ::testing::TestParamInfo<MemoryRow> &row_info) { return row_info.param.name; });

// quorlin-record in, or run from, folders whose names hold a blank and a
// colon, which LD_PRELOAD would split: the recorder is loaded (through a
// link of a name it keeps whole, gone after the run) and records as from
// plain names, and a relative recording lands in the folder it was run from.
struct FolderRow {
  const char *name;
  const char *installed_in;  // a folder the command and the recorder are copied to, or "" for the build's
  const char *run_from;
  const char *recording;  // relative to run_from
  // TMPDIR names no folder, so that no link can be made: where one is
  // needed, that is said, and the command runs without the recorder.
  bool no_temporary_folder = false;
};

void PrintTo(const FolderRow &row, std::ostream *out) { *out << row.name; }

const FolderRow folder_rows[] = {
    {"PlainNames", "", "plain", "recording"},
    {"InstalledInOne", "install dir:1", "plain", "recording"},
    {"RunFromOne", "", "work dir:2", "a recording:3"},
    {"Both", "install dir:4", "work dir:5", "a recording:6"},
    {"NoFolderForTheLink", "install dir:7", "plain", "recording", true},
};

class FolderNames : public ::testing::TestWithParam<FolderRow> {};

TEST_P(FolderNames, RecordAsFromPlainNames) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  const FolderRow &row = GetParam();
  ScratchFolder folder;
  const std::string scenario = folder.path() + "/scenario";
  { std::ofstream(scenario) << "mode scripted\nstream 0 100 200 idle\nstream 1 200 hangup\nstream 2 150 200 idle\n"; }
  std::string command = record_command();
  std::string library = recorder_library();
  if (*row.installed_in != '\0') {
    const std::string installed = folder.path() + "/" + row.installed_in;
    ASSERT_EQ(mkdir(installed.c_str(), 0755), 0);
    command = installed + "/quorlin-record";
    copy_file(record_command(), command);
    library = installed + "/" + library.substr(library.rfind('/') + 1);
    copy_file(recorder_library(), library);
  }
  const std::string run_from = folder.path() + "/" + row.run_from;
  const std::string temporary = folder.path() + "/tmp";
  ASSERT_EQ(mkdir(run_from.c_str(), 0755), 0);
  if (!row.no_temporary_folder) {
    ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
  }
  ProcessSetup setup;
  setup.arguments = {row.recording, "--", QUORLIN_BINARY};
  setup.working_folder = run_from;
  const char *asan = std::getenv("ASAN_OPTIONS");
  setup.environment = {"TMPDIR=" + temporary,
                       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  QuorlinProcess process = start_quorlin(command, scenario, "", setup);
  const EndedProcess ended = wait_for_end(process, {}, deadline_in(std::chrono::seconds(60)));
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.status(), 1);
  EXPECT_EQ(ended.output.out, "200 200 200 \n");
  if (row.no_temporary_folder) {
    EXPECT_EQ(ended.output.err, "quorlin-record: cannot link " + library +
                                    " under a name without blanks or colons: No such file or directory\n"
                                    "quorlin: stream 1: descriptor hung up\n");
    EXPECT_EQ(access((run_from + "/" + row.recording).c_str(), F_OK), -1) << "a recording was made";
    return;
  }
  EXPECT_EQ(ended.output.err, "quorlin: stream 1: descriptor hung up\n");
  const std::string statements = statements_of(read_file(run_from + "/" + row.recording));
  EXPECT_NE(statements.find("stream 1 200@c29\n"), std::string::npos) << statements;
  EXPECT_NE(statements.find("stream 1 hangup@c43\n"), std::string::npos) << statements;
  EXPECT_EQ(statements.substr(statements.size() < 4 ? 0 : statements.size() - 4), "end\n");
  // Nothing left behind of the link.
  EXPECT_EQ(rmdir(temporary.c_str()), 0) << temporary << " is not empty";
}

INSTANTIATE_TEST_SUITE_P(Rows, FolderNames, ::testing::ValuesIn(folder_rows),
                         [](const ::testing::TestParamInfo<FolderRow> &row_info) { return row_info.param.name; });

// Run from a folder that was removed, a relative recording cannot be
// made there, and is made nowhere else (the root, say).
TEST(RecordCommand, RelativeRecordingFromAFolderThatIsGone) {
  if (children_cannot_run())
    GTEST_SKIP() << children_cannot_run_why;
  ScratchFolder folder;
  const std::string scenario = folder.path() + "/scenario";
  { std::ofstream(scenario) << "mode scripted\nstream 0 100 200 idle\nstream 1 200 hangup\nstream 2 150 200 idle\n"; }
  const std::string gone = folder.path() + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const std::string name = "quorlin-test-recording-" + std::to_string(getpid());
  ProcessSetup setup;
  setup.arguments = {"-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", gone, record_command(), name,
                     "--", QUORLIN_BINARY};
  const char *asan = std::getenv("ASAN_OPTIONS");
  setup.environment = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  QuorlinProcess process = start_quorlin("/bin/sh", scenario, "", setup);
  const EndedProcess ended = wait_for_end(process, {}, deadline_in(std::chrono::seconds(60)));
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.status(), 1);
  EXPECT_EQ(ended.output.out, "200 200 200 \n");
  EXPECT_EQ(ended.output.err, "quorlin-record: cannot create " + name +
                                  ": No such file or directory\nquorlin: stream 1: descriptor hung up\n");
  EXPECT_EQ(access(("/" + name).c_str(), F_OK), -1) << "made in /";
  std::remove(("/" + name).c_str());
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
