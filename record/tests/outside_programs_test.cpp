// Round trips of programs that are not quorlin: a small client of the
// library (outside_client.c) that waits in each of the ways a program may,
// runs two threads, forks, execs, holds many frames, exits from its SIGINT
// handler, meets limits, or gets odd answers from a preload behind the
// recorder. Each row runs the client plain, then under quorlin-record: the
// recorded run must do what the plain one did, and each part of its
// recording, replayed, must give that process's lines again.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_output.h"
#include "quorlin_process.h"
#include "recorded_quorlin.h"
#include "recording_commands.h"
#include "scratch_folder.h"

namespace {

struct Finished {
  std::string out;  // standard output and error together
  int status = -1;  // the exit status, or 128 + the signal
};

// Runs the program to its end with tests/support's starter, within a
// deadline: a replay that hangs is a failure, not a hung suite.
Finished run_to_end(const std::string &program, const std::vector<std::string> &arguments,
                    const std::string &scenario, const std::vector<std::string> &environment) {
  ProcessSetup setup;
  setup.merge_output = true;
  setup.arguments = arguments;
  setup.environment = environment;
  QuorlinProcess process = start_quorlin(program, scenario, "", setup);
  const EndedProcess ended = wait_for_end(process, {}, deadline_in(std::chrono::seconds(30)));
  return {ended.output.out, ended.status()};
}

// The lines that begin with the tag, or every line for an empty tag; sorted
// when the order between threads is the scheduler's.
std::string lines_of(const std::string &out, const std::string &tag, bool sorted) {
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (tag.empty() || line.rfind(tag + " ", 0) == 0)
      lines.push_back(line);
  }
  if (sorted)
    std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// One process's part of the recording: the client's arguments that replay
// it, and the tag of its lines in the recorded run ("" for all of them).
struct Part {
  std::vector<std::string> arguments;
  std::string tag;
  std::string holds = "";  // a statement the part must hold, or ""
  std::string lacks = "";  // a statement it must not hold, or ""
};

struct OutsideRow {
  const char *name;
  std::vector<std::string> arguments;
  const char *scenario;
  const char *odd_answer;  // QUORLIN_TEST_ODD_ANSWER for the preload behind the recorder, or ""
  std::vector<Part> parts;
  bool sorted = false;  // the lines' order is the threads'
  // The recorder stops part way (a limit): it says so once, and the replay
  // refuses what came after with a message naming the stop.
  bool stops = false;
  // The recording no longer applies (the program reset the camera): its
  // replay, and the check, refuse it with this message.
  const char *refused = "";
  std::string label = "";  // the row's name, when made up (name empty)
};

std::string row_name(const OutsideRow &row) { return *row.name != '\0' ? row.name : row.label; }

void PrintTo(const OutsideRow &row, std::ostream *out) { *out << row_name(row); }

const char *const three_frames = "mode scripted\nstream 0 100 200 300 hangup\n";

std::vector<OutsideRow> outside_rows() {
  std::vector<OutsideRow> rows;
  for (const char *way : {"poll", "ppoll", "select", "pselect", "epoll_wait", "epoll_pwait"})
    rows.push_back({way, {way}, three_frames, "", {{{way}, ""}}});
  // Which thread makes the first stream is the scheduler's: both get the same frames.
  rows.push_back({"TwoThreads", {"threads"}, "mode scripted\nstream 0 100 200 300 hangup\nstream 1 100 200 300 hangup\n",
                  "", {{{"threads"}, ""}}, true});
  rows.push_back({"ForkBeforeTheFirstCall", {"fork"}, three_frames, "",
                  {{{"as", "P", "poll"}, "P"}, {{"as", "C", "poll"}, "C"}}, true});
  rows.push_back({"ExecAnotherProgram", {"exec"}, three_frames, "",
                  {{{"as", "1", "poll"}, "1", "\nexec /proc/self/exe\n"}, {{"as", "W", "poll"}, "W"}}});
  const char *const two_streams = "mode scripted\nstream 0 100 200 300 hangup\nstream 1 100 200 300 hangup\n";
  rows.push_back({"ExecThatFails", {"exec-fails"}, two_streams, "",
                  {{{"exec-fails"}, "", "\nexec /nonexistent/quorlin_outside_client\n# the exec before failed"}}});
  OutsideRow reset{"ResetTheCamera", {"reset"}, three_frames, "", {{{"reset"}, "", "\nreset c"}}};
  reset.refused = "the recorded program reset the virtual camera after call ";
  rows.push_back(reset);
  rows.push_back({"MoreHeldFramesThanAnyTable", {"hold", "40"},
                  "mode scripted\npool 64\nstream 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
                  "27 28 29 30 31 32 33 34 35 36 37 38 39 40 hangup\n",
                  "", {{{"hold", "40"}, ""}}});
  rows.push_back({"SigintHandlerThatExits", {"exit-in-handler"}, "mode scripted\nstream 0 100 200 300 hangup\n"
                  "sigint get_buffer 2\n", "", {{{"exit-in-handler"}, ""}}});
  rows.push_back({"TightDescriptorLimit", {"limit-files", "16"}, three_frames, "", {{{"limit-files", "16"}, ""}}});
  OutsideRow file_size{"FileSizeLimit", {"limit-fsize", "1000", "poll"}, three_frames, "",
                       {{{"limit-fsize", "1000", "poll"}, ""}}};
  file_size.stops = true;
  rows.push_back(file_size);
  for (const char *answer : {"empty", "code-0", "negative", "blank", "trailing", "controls", "domain", "long"}) {
    OutsideRow odd{answer, {"poll"}, three_frames, answer, {{{"poll"}, ""}}};
    rows.push_back(odd);
  }
  // A print through each of the C library's stream functions between two
  // calls: answered as without the recorder (what it answered and errno
  // after it are printed) and marked after the first call; one that fails
  // (its descriptor closed, its stream unbuffered) is not marked.
  const char *const one_map = "mode scripted\n";
  struct Through {
    const char *function;
    const char *fd;
    bool fails;
  };
  const Through throughs[] = {
      {"printf", "1", false}, {"vprintf", "1", false}, {"fprintf", "1", false}, {"vfprintf", "1", false},
      {"__printf_chk", "1", false}, {"__vprintf_chk", "1", false}, {"__fprintf_chk", "1", false},
      {"__vfprintf_chk", "1", false}, {"puts", "1", false}, {"fputs", "1", false}, {"fputs_unlocked", "1", false},
      {"fputc", "1", false}, {"fputc_unlocked", "1", false}, {"putc", "1", false}, {"putc_unlocked", "1", false},
      {"putchar", "1", false}, {"putchar_unlocked", "1", false}, {"fwrite", "1", false},
      {"fwrite_unlocked", "1", false}, {"fflush", "1", false}, {"fflush_unlocked", "1", false},
      {"fflush-all", "1", false}, {"__overflow", "1", false}, {"dprintf", "1", false}, {"vdprintf", "1", false},
      {"__dprintf_chk", "1", false}, {"__vdprintf_chk", "1", false}, {"wprintf", "1", false},
      {"vwprintf", "1", false}, {"fwprintf", "1", false}, {"vfwprintf", "1", false}, {"__wprintf_chk", "1", false},
      {"__vwprintf_chk", "1", false}, {"__fwprintf_chk", "1", false}, {"__vfwprintf_chk", "1", false},
      {"fputws", "1", false}, {"fputws_unlocked", "1", false}, {"fputwc", "1", false},
      {"fputwc_unlocked", "1", false}, {"putwc", "1", false}, {"putwc_unlocked", "1", false},
      {"putwchar", "1", false}, {"putwchar_unlocked", "1", false}, {"__woverflow", "1", false},
      // The standard error's: unbuffered, and the messages that go only there.
      {"fprintf", "2", false}, {"fputs", "2", false}, {"fwrite", "2", false}, {"fflush", "2", false},
      {"dprintf", "2", false}, {"fputws", "2", false}, {"perror", "2", false}, {"warn", "2", false},
      {"warnx", "2", false}, {"vwarn", "2", false}, {"vwarnx", "2", false},
      // Failing, on a closed descriptor (not dprintf: the C library leaks
      // its buffer when it fails so, which the sanitizers rightly report).
      {"printf", "1", true}, {"fputs", "1", true}, {"putc", "1", true}, {"fwrite", "1", true},
      {"__overflow", "1", true}, {"fputs", "2", true}, {"__fprintf_chk", "2", true}, {"vfprintf", "2", true},
      {"fputws", "2", true}, {"putwc", "1", true}};
  for (const Through &through : throughs) {
    std::vector<std::string> arguments{"through", through.function, through.fd};
    if (through.fails)
      arguments.push_back("closed");
    const std::string mark = std::string("\nwrote ") + through.fd + " c1\n";
    Part part{arguments, "", through.fails ? "" : mark, through.fails ? mark : ""};
    rows.push_back({"", arguments, one_map, "", {part}});
    rows.back().label = std::string("Through_") + through.function + "_" + through.fd + (through.fails ? "_fails" : "");
  }
  return rows;
}

class OutsidePrograms : public ::testing::TestWithParam<OutsideRow> {};

TEST_P(OutsidePrograms, RecordAsTheyRanAndReplayPartByPart) {
  // The client is started without the emulator, which cannot follow it.
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR the command starts its command without the emulator";
  const OutsideRow &row = GetParam();
  ScratchFolder folder;
  const std::string scenario = folder.path() + "/scenario";
  std::ofstream(scenario) << row.scenario;
  // A sanitized client wants its runtime first; the preloads come before it.
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> environment{std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0"};
  if (*row.odd_answer != '\0') {
    environment.push_back(std::string("LD_PRELOAD=") + QUORLIN_ODD_ANSWERS_PRELOAD);
    environment.push_back(std::string("QUORLIN_TEST_ODD_ANSWER=") + row.odd_answer);
  }
  const Finished plain = run_to_end(QUORLIN_OUTSIDE_CLIENT, row.arguments, scenario, environment);
  ASSERT_NE(plain.out, "") << "the client printed nothing";

  const std::string recording = folder.path() + "/recording";
  std::vector<std::string> recorded_arguments{recording, "--", QUORLIN_OUTSIDE_CLIENT};
  recorded_arguments.insert(recorded_arguments.end(), row.arguments.begin(), row.arguments.end());
  const Finished recorded = run_to_end(record_command(), recorded_arguments, scenario, environment);
  EXPECT_EQ(recorded.status, plain.status);
  std::string recorded_out = recorded.out;
  if (row.stops) {
    // Said once, when it happened, between the program's own lines.
    const std::string said = "quorlin-record: stopped recording into " + recording + ": the file size limit\n";
    const std::size_t at = recorded_out.find(said);
    ASSERT_NE(at, std::string::npos) << recorded_out;
    recorded_out.erase(at, said.size());
    EXPECT_EQ(recorded_out.find("quorlin-record:"), std::string::npos) << recorded_out;
  }
  EXPECT_EQ(lines_of(recorded_out, "", row.sorted), lines_of(plain.out, "", row.sorted));

  for (std::size_t i = 0; i < row.parts.size(); ++i) {
    const std::string part = i == 0 ? recording : recording + "." + std::to_string(i + 1);
    SCOPED_TRACE("part " + part);
    const std::string text = read_file(part);
    EXPECT_NE(text.find("\nprocess " + std::to_string(i + 1) + " pid "), std::string::npos) << text;
    EXPECT_NE(text.find(row.parts[i].holds), std::string::npos) << text;
    if (!row.parts[i].lacks.empty()) {
      EXPECT_EQ(text.find(row.parts[i].lacks), std::string::npos) << text;
    }
    const Finished replayed = run_to_end(QUORLIN_OUTSIDE_CLIENT, row.parts[i].arguments, part, {});
    if (*row.refused != '\0') {
      EXPECT_NE(replayed.out.find(row.refused), std::string::npos) << replayed.out;
      continue;
    }
    if (row.stops) {
      EXPECT_NE(text.find("\nstopped c"), std::string::npos) << text;
      EXPECT_NE(replayed.out.find("the recording stopped after call"), std::string::npos) << replayed.out;
      continue;
    }
    EXPECT_EQ(lines_of(replayed.out, row.parts[i].tag, row.sorted), lines_of(plain.out, row.parts[i].tag, row.sorted))
        << text;
  }
  EXPECT_EQ(read_file(recording + "." + std::to_string(row.parts.size() + 1)), "") << "a part more than the processes";

  // The readers find every part and say whose it is ("process: N pid P", or
  // "process N pid P" in a part's line); the check, which
  // models quorlin's cycle, judges no part of this client's. A recording
  // that no longer applies both refuse with the camera's message.
  std::ostringstream summary;
  std::ostringstream checked;
  std::ostringstream refused;
  if (*row.refused != '\0') {
    EXPECT_EQ(summarise_recording(recording, summary, refused), 1) << summary.str();
    EXPECT_EQ(check_recording(recording, checked, refused), 1) << checked.str();
    const std::string said = refused.str();
    EXPECT_NE(said.find(row.refused), std::string::npos) << said;
    EXPECT_NE(said.find(row.refused, said.find(row.refused) + 1), std::string::npos) << "the summary and the check both refuse it:\n" << said;
    return;
  }
  EXPECT_EQ(summarise_recording(recording, summary, refused), 0) << refused.str();
  EXPECT_EQ(check_recording(recording, checked, refused), 3) << checked.str() << refused.str();
  EXPECT_EQ(refused.str(), "");
  for (std::size_t i = 0; i < row.parts.size(); ++i)
    EXPECT_NE(summary.str().find(" " + std::to_string(i + 1) + " pid "), std::string::npos) << summary.str();
  EXPECT_EQ(checked.str().find("the replay ends"), std::string::npos) << checked.str();
  EXPECT_EQ(checked.str().find("the replay hangs"), std::string::npos) << checked.str();
}

INSTANTIATE_TEST_SUITE_P(Rows, OutsidePrograms, ::testing::ValuesIn(outside_rows()),
                         [](const ::testing::TestParamInfo<OutsideRow> &row_info) {
                           std::string name = row_name(row_info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
