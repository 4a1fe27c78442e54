// The check of a replay against the replay itself: each row a recording, a
// few of them edited by hand; quorlin is run on each, and the check must
// have said what it then does: the lines it prints and how it ends, or the
// wait it hangs in (found by interrupting quorlin once it blocks there after
// those lines, and counting the calls the camera saw).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "recording_commands.h"
#include "scratch_folder.h"

namespace {

const std::string head = "recording\nmode scripted\nlibrary empty-after-ready 0\n";

struct Row {
  const char *name;
  std::string recording;
  bool hangs;
  std::string says;  // a part of the check's line
};

// Every call the camera's clock counted: its empty answers are not among
// the calls of their operation, yet they are calls.
std::uint64_t calls_in(const RunResult &run) {
  std::uint64_t calls = 0;
  for (const auto &[key, value] : run.report) {
    if (key.rfind("calls.", 0) == 0 || key == "fetches.empty_after_ready")
      calls += std::stoull(value);
  }
  return calls;
}

// Two sets of a recording with times, the first given back and its line
// written; the second given back too, or still held.
std::string killed_sets(bool second_held) {
  std::string text;
  for (int stream = 0; stream < 3; ++stream)
    text += "stream " + std::to_string(stream) + " 100@c29 ready 0.1 fetched 0.1 returned 0.1 200@c50 ready 0.2 fetched 0.2" +
            (second_held ? "" : " returned 0.2") + "\n";
  return text + "wrote 1 c47\n";
}

// The head of a recording whose library answers a fetch empty once before
// every Nth buffer.
std::string empty_after(int every) {
  return "recording\nmode scripted\nlibrary empty-after-ready " + std::to_string(every) + "\n";
}

TEST(ReplayCheck, SaysWhatQuorlinsReplayThenDoes) {
  const std::string three_sets = "stream 0 100@c29 200@c50 300@c71\n"
                                 "stream 1 100@c29 200@c50 300@c71\n"
                                 "stream 2 100@c29 200@c50 300@c71\n";
  const std::vector<Row> rows = {
      {"as recorded", head + three_sets + "sigint wait after get_fd 12\nend\n", false,
       "quorlin prints 3 lines and fails: quorlin: : Interrupted system call (the SIGINT of line 7)"},
      {"a frame taken out",
       head + "stream 0 100@c29 300@c71\nstream 1 100@c29 200@c50 300@c71\nstream 2 100@c29 200@c50 300@c71\n"
              "sigint wait after get_fd 12\nend\n",
       true, "stream 0 waits for its frame 300 (line 4), ready only from call 71, which quorlin never reaches"},
      {"a call number raised by hand",
       head + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c60\nstream 2 100@c29 200@c50\nend\n", true,
       "stream 1 waits for its frame 200 (line 5), ready only from call 60"},
      {"a stream left idle", head + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c50\nstream 2 100@c29\nend\n",
       true, "stream 2 has no frame left and no end: it stays idle"},
      {"a killed run waits where it was killed", head + "stream 0 100@c29\nstream 1 100@c29\nstream 2 100@c29\n",
       true, "(the recording has no end: its program was still running, or was killed, there)"},
      {"a hang-up ends it", head + "stream 0 100@c29 200@c50\nstream 1 100@c29 hangup@c50\nstream 2 100@c29 200@c50\n",
       false, "quorlin prints 1 lines and fails: quorlin: stream 1: descriptor hung up"},
      {"a failed fetch ends it",
       head + three_sets + "fail get_buffer stream 1 fetch 2 code 1 message broken fetch\nend\n", false,
       "quorlin prints 1 lines and fails: quorlin: broken fetch (line 7)"},
      {"an empty fetch is tried again at the next wait",
       head + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c57\n"
              "fail get_buffer stream 1 fetch 2@c50 code 13 message no buffer ready on stream 1\n"
              "stream 2 100@c29 200@c50\nsigint wait after get_fd 9\nend\n",
       false, "quorlin prints 2 lines and fails: quorlin: : Interrupted system call"},
      {"a recording that stopped fails the call past its stop", head + three_sets + "stopped c40 out of room\n", false,
       "quorlin prints 0 lines and part of one and fails: quorlin: "},
      {"a recording that stopped while quorlin waited fails the fetch after the wait",
       head + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c50\nstream 2 100@c29\nstopped c60 out of room\n", false,
       ": the recording stopped after call 60 (out of room): nothing past it is replayed"},
      {"a SIGINT between calls lets the line out", head + three_sets + "sigint buffer_unref 3\nend\n", false,
       "quorlin prints 1 lines and exits with status 0"},
      {"a stream one frame behind is pruned and catches up",
       head + "stream 0 100@c29 200@c29 300@c29\nstream 1 200@c29 300@c29\nstream 2 200@c29 300@c29\n"
              "sigint wait after get_fd 9\nend\n",
       false, "quorlin prints 2 lines and fails: quorlin: : Interrupted system call"},
      // The empty answers are calls: they bring a frame's call nearer.
      {"every fetch first finds nothing, so a later frame is reached",
       empty_after(1) + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c58\nstream 2 100@c29 200@c50\n"
                        "sigint wait after get_fd 9\nend\n",
       false, "quorlin prints 2 lines and fails: quorlin: : Interrupted system call"},
      {"every second buffer first finds nothing, and the wait hangs later",
       empty_after(2) + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c60\nstream 2 100@c29 200@c50\n"
                        "sigint wait after get_fd 9\nend\n",
       true, "then its wait after call 58, holding 2 frames, never ends: stream 1 waits for its frame 200"},
      {"past a stop an empty answer comes before the refusal",
       empty_after(1) + "stream 0 100@c29 200@c50\nstream 1 100@c29 200@c50\nstream 2 100@c29\nstopped c60 out of room\n",
       false, "quorlin prints 1 lines and fails: quorlin: "},
      // A killed recording replays to where its program was, then ends by
      // its signal: after the last line it wrote, holding two frames, in
      // the wait the recording names.
      {"a run killed after it wrote its line ends killed as the next call begins",
       head + killed_sets(false) + "wrote 1 c71\nkilled 9 SIGKILL\n", false,
       "quorlin prints 2 lines and is killed by signal 9 SIGKILL as call 72 begins"},
      {"a run killed holding frames ends killed once it has fetched them",
       head + killed_sets(true) + "killed 15 SIGTERM\n", false,
       "quorlin prints 1 lines and is killed by signal 15 SIGTERM at the end of call 57"},
      {"a run killed in its wait ends killed there",
       head + "stream 0 100@c29 ready 0.1 fetched 0.1 returned 0.1\nstream 1 100@c29 ready 0.1 fetched 0.1 returned 0.1\n"
              "stream 2 100@c29 ready 0.1 fetched 0.1 returned 0.1\nwrote 1 c47\nwait poll c50 0.2 0.3\nkilled 9 SIGKILL\n",
       false, "quorlin prints 1 lines and is killed by signal 9 SIGKILL at the end of call 50"},
      // An empty answer is no call of its operation: the rule it met waits
      // for the next fetch, and the replay goes through it once.
      {"a killed run under empty answers ends where the camera ends it",
       empty_after(2) + killed_sets(false) + "wrote 1 c71\nfail get_buffer 4 code 13 message none\nkilled 9 SIGKILL\n",
       false, "quorlin prints 1 lines and is killed by signal 9 SIGKILL at the end of call 72"},
      {"one buffer a stream is all quorlin needs", head + "pool 1\n" + three_sets + "sigint wait after get_fd 12\nend\n",
       false, "quorlin prints 3 lines and fails: quorlin: : Interrupted system call (the SIGINT of line 8)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const std::string path = folder.path() + "/recording";
    std::ofstream(path) << row.recording;
    std::ostringstream out;
    std::ostringstream err;
    const int status = check_recording(path, out, err);
    const std::string said = out.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(status, row.hangs ? 1 : 0) << said;
    EXPECT_NE(said.find(row.says), std::string::npos) << said;
    const std::size_t prints = said.find("quorlin prints ");
    ASSERT_NE(prints, std::string::npos) << said;
    const int lines = std::stoi(said.substr(prints + 15));

    RunOptions options;
    options.scenario = row.recording;
    if (row.hangs) {
      options.interrupt_after_lines = lines;
      options.interrupt_when_waiting = true;
    }
    const RunResult run = run_quorlin_once(options);
    ASSERT_FALSE(run.timed_out) << said;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), lines) << run.out;
    if (row.hangs) {
      const std::size_t after = said.find("wait after call ");
      ASSERT_NE(after, std::string::npos) << said;
      // Interrupted there, quorlin gives back the frames it holds.
      const std::size_t holding = said.find(", holding ");
      ASSERT_NE(holding, std::string::npos) << said;
      EXPECT_EQ(calls_in(run), std::stoull(said.substr(after + 16)) + std::stoull(said.substr(holding + 10))) << said;
      continue;
    }
    const std::size_t killed = said.find(" is killed by signal ");
    if (killed != std::string::npos) {
      EXPECT_FALSE(run.exited) << run.err;
      EXPECT_EQ(run.signal, std::stoi(said.substr(killed + 21))) << run.err;
      continue;
    }
    const bool fails = said.find(" and fails: ") != std::string::npos;
    EXPECT_EQ(run.exit_status, fails ? 1 : 0) << run.err;
    if (fails) {
      // The camera names the file it replays, the check the file it reads.
      std::string report = said.substr(said.find("quorlin: "));
      std::string replayed = run.err;
      for (std::string *text : {&report, &replayed}) {
        const std::size_t stop = text->find(": the recording stopped");
        if (stop != std::string::npos)
          text->erase(9, stop - 9);
      }
      EXPECT_EQ(report.compare(0, replayed.size() - 1, replayed, 0, replayed.size() - 1), 0) << "check: " << said << "replay: " << run.err;
    }
    EXPECT_EQ(said.find("part of one") != std::string::npos,
              !run.out.empty() && run.out.back() != '\n') << run.out;
  }
}

}  // namespace
