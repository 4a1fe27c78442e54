// SIGINT and SIGKILL at every boundary of a three-set run of quorlin, and
// SIGKILL (and SIGTERM) at every boundary of the outside client printing
// each frame's line through stdio once it gave the frame back (and of a C++
// client that prints so through iostreams): as each
// library call begins, as it has returned, and as the wait after it begins
// (boundary_signal_preload.c, behind the recorder). The run is recorded as
// a user records it, through quorlin-record, which says at the recording's
// end that a signal killed the program. The recorded run must do what the
// plain run with the same signal at the same boundary did, and its
// recording, replayed, must print the same lines and standard error and
// end the same way: by the same exit status, or killed by the same signal.
// A SIGKILL's replay ends where the recording does, and the program's
// output to its standard output and error (`wrote`) says whether it had
// printed what follows the last call recorded: between a set's last
// give-back and its line, say, whether it printed with write() (quorlin)
// or through a stream (the client). A line the client's stream still held
// when it was killed is lost in the run and in the replay alike.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "preload.h"
#include "process_output.h"
#include "recorded_quorlin.h"

namespace {

// The three sets, then every stream hangs up: the run ends by itself.
std::string three_sets_ending() {
  std::string text = three_sets;
  for (std::size_t at = text.find(" idle\n"); at != std::string::npos; at = text.find(" idle\n"))
    text.replace(at, 5, " hangup");
  return text;
}

// The program a row signals, its arguments and its scenario.
struct Signalled {
  const char *binary;
  std::vector<std::string> arguments;
  std::string scenario;
  int fewest_calls;  // what a run that is whole makes at least
  // Its lines stay in the stream's buffer until it exits: some killed run
  // printed nothing, yet its recording marks the print (`wrote 1`).
  bool keeps_lines = false;
};

const Signalled quorlin{QUORLIN_BINARY, {}, three_sets_ending(), 27};

// The client's lines after their give-backs: line-buffered, flushed after
// each line, or kept in the pipe's buffer until the client exits. It waits
// before each of its three frames and before the hang-up.
Signalled late_lines(const char *how) {
  return {QUORLIN_OUTSIDE_CLIENT, {"late", how}, "mode scripted\nstream 0 100 200 300 hangup\n", 20,
          std::string(how) == "kept"};
}
// The same in C++, through iostreams in sync with stdio.
const Signalled iostream_lines{QUORLIN_IOSTREAM_CLIENT, {}, "mode scripted\nstream 0 100 200 300 hangup\n", 20};
constexpr int client_waits = 4;

struct SignalPoint {
  const char *name;
  int signal;
  const char *when;  // "before" or "after" the call, or "wait": as the wait after it begins
  Signalled program;
};

void PrintTo(const SignalPoint &point, std::ostream *out) { *out << point.name; }

const SignalPoint signal_points[] = {
    {"SigintBefore", SIGINT, "before", quorlin},
    {"SigintAfter", SIGINT, "after", quorlin},
    {"SigkillBefore", SIGKILL, "before", quorlin},
    {"SigkillAfter", SIGKILL, "after", quorlin},
    {"LineBuffered_SigkillBefore", SIGKILL, "before", late_lines("line")},
    {"LineBuffered_SigkillAfter", SIGKILL, "after", late_lines("line")},
    {"LineBuffered_SigkillInTheWait", SIGKILL, "wait", late_lines("line")},
    {"Flushed_SigkillBefore", SIGKILL, "before", late_lines("fflush")},
    {"Flushed_SigkillAfter", SIGKILL, "after", late_lines("fflush")},
    {"Flushed_SigkillInTheWait", SIGKILL, "wait", late_lines("fflush")},
    {"Flushed_SigtermInTheWait", SIGTERM, "wait", late_lines("fflush")},
    {"KeptInTheBuffer_SigkillAfter", SIGKILL, "after", late_lines("kept")},
    {"KeptInTheBuffer_SigkillInTheWait", SIGKILL, "wait", late_lines("kept")},
    {"Iostream_SigkillAfter", SIGKILL, "after", iostream_lines},
    {"Iostream_SigkillInTheWait", SIGKILL, "wait", iostream_lines},
};

// A sanitized program wants its runtime first; the preloads come before it.
std::string asan_options() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

struct Ran {
  EndedProcess ended;
  AccountingReport report;
};

// The program on the scenario (after the library variant's statements),
// with the environment given, to its end within a deadline.
Ran run(const std::string &binary, const std::vector<std::string> &arguments, const std::string &scenario,
        const std::vector<std::string> &environment) {
  ScratchFolder folder;
  const std::string scenario_path = folder.path() + "/scenario";
  std::ofstream(scenario_path) << library_variant_statements() << scenario;
  ProcessSetup setup;
  setup.arguments = arguments;
  setup.environment = environment;
  QuorlinProcess process = start_quorlin(binary, scenario_path, folder.path() + "/report", setup);
  Ran ran;
  ran.ended = wait_for_end(process, {}, deadline_in(std::chrono::seconds(30)));
  ran.report = read_accounting_report(folder.path() + "/report");
  return ran;
}

// The boundary's preload, and the program behind it.
std::vector<std::string> at_boundary(const std::vector<std::string> &boundary) {
  std::vector<std::string> environment = boundary;
  environment.push_back(std::string("LD_PRELOAD=") + QUORLIN_BOUNDARY_SIGNAL_PRELOAD);
  environment.push_back(asan_options());
  return environment;
}

// The program under quorlin-record, the boundary's preload behind the
// recorder (quorlin-record puts its own before the LD_PRELOAD it is given).
EndedProcess run_recorded(const std::string &folder, const Signalled &program,
                          const std::vector<std::string> &boundary) {
  std::vector<std::string> arguments{folder + "/recording", "--", program.binary};
  arguments.insert(arguments.end(), program.arguments.begin(), program.arguments.end());
  return run(record_command(), arguments, program.scenario, at_boundary(boundary)).ended;
}

class SignalPoints : public ::testing::TestWithParam<SignalPoint> {};

TEST_P(SignalPoints, EveryCallBoundaryReplaysAsRecorded) {
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR a preload cannot be put behind the recorder";
  const SignalPoint &point = GetParam();
  const Signalled &program = point.program;
  const Ran unsignalled = run(program.binary, program.arguments, program.scenario, {});
  ASSERT_TRUE(unsignalled.ended.exited);
  // Every call of the run, from the first.
  int calls = 0;
  for (const auto &[key, value] : unsignalled.report) {
    if (key.rfind("calls.", 0) == 0)
      calls += std::stoi(value);
  }
  ASSERT_GE(calls, program.fewest_calls) << "the report counts no calls";
  int killed = 0;
  int marked_but_lost = 0;
  for (int call = 1; call <= calls; ++call) {
    SCOPED_TRACE(std::string(point.when) + " call " + std::to_string(call));
    const std::vector<std::string> boundary = {"QUORLIN_TEST_SIGNAL_CALL=" + std::to_string(call),
                                               std::string("QUORLIN_TEST_SIGNAL_WHEN=") + point.when,
                                               "QUORLIN_TEST_SIGNAL=" + std::to_string(point.signal)};
    const EndedProcess plain = run(program.binary, program.arguments, program.scenario, at_boundary(boundary)).ended;
    ASSERT_FALSE(plain.timed_out);
    if (!plain.exited)
      ++killed;

    ScratchFolder folder;
    const EndedProcess recorded = run_recorded(folder.path(), program, boundary);
    ASSERT_FALSE(recorded.timed_out);
    EXPECT_EQ(recorded.output.out, plain.output.out);
    EXPECT_EQ(recorded.output.err, plain.output.err);
    EXPECT_EQ(recorded.status(), plain.status());
    if (point.signal == SIGKILL && std::string(point.when) != "wait") {
      EXPECT_EQ(plain.status(), 128 + SIGKILL);
    }

    const std::string recording = read_file(folder.path() + "/recording");
    if (!plain.exited && plain.output.out.empty() && recording.find("\nwrote 1 c") != std::string::npos)
      ++marked_but_lost;
    const Ran replayed = run(program.binary, program.arguments, recording, {});
    ASSERT_FALSE(replayed.ended.timed_out) << recording;
    EXPECT_EQ(replayed.ended.output.out, plain.output.out) << recording;
    EXPECT_EQ(replayed.ended.output.err, plain.output.err) << recording;
    EXPECT_EQ(replayed.ended.exited, plain.exited) << recording;
    EXPECT_EQ(replayed.ended.status(), plain.status()) << recording;
    if (HasFailure())
      return;
  }
  if (program.keeps_lines) {
    EXPECT_GT(marked_but_lost, 0);
  }
  // A wait follows only some calls; the others run to their end.
  if (std::string(point.when) == "wait") {
    EXPECT_EQ(killed, client_waits);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalPoints, ::testing::ValuesIn(signal_points),
                         [](const ::testing::TestParamInfo<SignalPoint> &row_info) { return row_info.param.name; });

// The client killed from outside, by SIGKILL to it or SIGTERM to
// quorlin-record (which passes it on), once it printed its last frame's
// line and waits for a frame that never comes: its replay prints the same
// lines and is killed by the same signal. The signal comes once the client
// blocks in that wait: a kill as soon as the line is out can come before the
// recorder has noted the print, which it does as the print returns.
struct OutsideKill {
  const char *name;
  int signal;
  bool to_the_command;  // to the client itself, not to quorlin-record
  Signalled program;
};

void PrintTo(const OutsideKill &row, std::ostream *out) { *out << row.name; }

const OutsideKill outside_kills[] = {
    {"LineBuffered_Sigkill", SIGKILL, true, late_lines("line")},
    {"Flushed_Sigkill", SIGKILL, true, late_lines("fflush")},
    {"Flushed_SigtermToQuorlinRecord", SIGTERM, false, late_lines("fflush")},
    {"Iostream_Sigkill", SIGKILL, true, iostream_lines},
};

// The pid of the command quorlin-record (record_pid) runs, as its part of
// the recording names it; -1 unless that is record_pid's child.
pid_t command_of(pid_t record_pid, const std::string &recording) {
  const std::string said = "\nprocess 1 pid ";
  const std::size_t at = recording.find(said);
  if (at == std::string::npos)
    return -1;
  const pid_t pid = std::stoi(recording.substr(at + said.size()));
  // The parent's pid follows the command's name, in brackets, and its state.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return -1;
  std::istringstream after(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  after >> state >> parent;
  return parent == record_pid ? pid : -1;
}

class KilledWhileItWaits : public ::testing::TestWithParam<OutsideKill> {};

TEST_P(KilledWhileItWaits, ReplaysTheLinesItPrinted) {
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR the command starts its command without the emulator";
  const OutsideKill &row = GetParam();
  ScratchFolder folder;
  const std::string scenario_path = folder.path() + "/scenario";
  std::ofstream(scenario_path) << library_variant_statements() << "mode scripted\nstream 0 100 200 300 idle\n";
  const std::string recording_path = folder.path() + "/recording";
  ProcessSetup setup;
  setup.arguments = {recording_path, "--", row.program.binary};
  setup.arguments.insert(setup.arguments.end(), row.program.arguments.begin(), row.program.arguments.end());
  setup.environment = {asan_options()};
  QuorlinProcess process = start_quorlin(record_command(), scenario_path, "", setup);
  const auto deadline = deadline_in(std::chrono::seconds(30));
  ProcessOutput output;
  const bool printed = read_output_until(
      process, output, [](const ProcessOutput &so_far) { return so_far.out.find(" 300\n") != std::string::npos; },
      deadline);
  const pid_t command = printed ? command_of(process.pid, read_file(recording_path)) : -1;
  const bool waiting = command > 0 && wait_until_blocked_in_poll(command, deadline);
  const pid_t target = row.to_the_command ? command : process.pid;
  if (waiting)
    kill(target, row.signal);
  const EndedProcess ended = wait_for_end(process, output, deadline);
  ASSERT_TRUE(printed) << ended.output.out << ended.output.err;
  ASSERT_GT(command, 0);
  ASSERT_TRUE(waiting) << "the client never blocked in its wait";
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.output.err, "");
  EXPECT_EQ(ended.status(), 128 + row.signal);

  const std::string recording = read_file(recording_path);
  const Ran replayed = run(row.program.binary, row.program.arguments, recording, {});
  ASSERT_FALSE(replayed.ended.timed_out) << recording;
  EXPECT_EQ(replayed.ended.output.out, ended.output.out) << recording;
  EXPECT_EQ(replayed.ended.output.err, "") << recording;
  EXPECT_FALSE(replayed.ended.exited) << recording;
  EXPECT_EQ(replayed.ended.signal, row.signal) << recording;
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledWhileItWaits, ::testing::ValuesIn(outside_kills),
                         [](const ::testing::TestParamInfo<OutsideKill> &row_info) { return row_info.param.name; });

}  // namespace
