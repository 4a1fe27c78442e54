// What a user sends quorlin-record reaches its command as it would have
// reached the command alone, and a command that cannot run is said in one
// line with a shell's status. Each row runs a command alone and then under
// quorlin-record in the same place, does the same things to each, and the
// two must end alike: the same output, the same status, and, for a command
// that cannot be executed, one line that says why. The command is
// signal_counter.c, which says which signals reached it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_output.h"
#include "quorlin_process.h"
#include "recorded_quorlin.h"
#include "scratch_folder.h"

namespace {

// Where the command runs.
enum class Place {
  own_group,          // leading a process group of its own, as a shell's job
  script_background,  // in a script's background: SIGINT inherited as ignored
  terminal,           // leading a session, its terminal as standard input
};

// The command.
enum class Command {
  counter,                // the signal counter
  counter_leaving_sigint,  // the signal counter, SIGINT left as inherited
  not_executable,         // a script without the permission to execute it
  another_machines,       // a program of a machine the kernel does not run
  not_found,              // a name that no folder in PATH holds
};

// What the test does, in turn, once the command has said "ready" or, in a
// row that stops quorlin-record while it starts the command, once it stopped.
enum class Step {
  sigterm,          // SIGTERM to the process the test started
  sigint,           // SIGINT to it
  sigint_to_group,  // SIGINT to its whole process group
  ctrl_c,           // Ctrl-C typed on its terminal
  hang_up,          // its terminal hangs up: the other end is closed
  sigkill,          // SIGKILL to it
  sigtstp,          // SIGTSTP to it
  stopped,          // waits until it has stopped
  sigcont,          // SIGCONT to it
  continued_seen,   // waits for the command's word that it was continued
  sigint_seen,      // waits for the command's word of one more SIGINT
  end,              // SIGUSR1 to it, after which the command exits
  let_go,           // quorlin-record, stopped while it starts the command, goes on
};

struct PassingRow {
  const char *name;
  Place place;
  Command command;
  // Where quorlin-record stops while it starts the command: "fork" or
  // "execve". The command alone then gets the first step's signal before
  // its exec, from the shell that execs it.
  const char *stop_at;
  std::vector<Step> steps;
};

void PrintTo(const PassingRow &row, std::ostream *out) { *out << row.name; }

const PassingRow passing_rows[] = {
    {"SigtermWhileRunning", Place::own_group, Command::counter, "", {Step::sigterm}},
    {"SigtermBeforeTheFork", Place::own_group, Command::counter, "fork", {Step::sigterm, Step::let_go}},
    {"SigtermBeforeTheExec", Place::own_group, Command::counter, "execve", {Step::sigterm}},
    {"SigintToTheWholeGroupOnce", Place::own_group, Command::counter, "",
     {Step::sigint_to_group, Step::sigint_seen, Step::end}},
    {"CtrlCOnTheTerminalOnce", Place::terminal, Command::counter, "", {Step::ctrl_c, Step::sigint_seen, Step::end}},
    {"TerminalHangsUp", Place::terminal, Command::counter, "", {Step::hang_up}},
    {"SigintInheritedAsIgnoredIsCaught", Place::script_background, Command::counter, "",
     {Step::sigint, Step::sigint_seen, Step::end}},
    {"SigintInheritedAsIgnoredStaysIgnored", Place::script_background, Command::counter_leaving_sigint, "",
     {Step::sigint, Step::end}},
    {"SigkillEndsTheCommandToo", Place::own_group, Command::counter, "", {Step::sigkill}},
    {"SigtstpStopsTheCommand", Place::own_group, Command::counter, "",
     {Step::sigtstp, Step::stopped, Step::sigcont, Step::continued_seen, Step::end}},
    {"NotExecutable", Place::own_group, Command::not_executable, "", {}},
    {"AnotherMachinesProgram", Place::own_group, Command::another_machines, "", {}},
    {"NotFound", Place::own_group, Command::not_found, "", {}},
};

// The command's words, its files made in folder.
std::vector<std::string> command_words(Command command, const std::string &folder) {
  switch (command) {
  case Command::counter:
    return {QUORLIN_SIGNAL_COUNTER};
  case Command::counter_leaving_sigint:
    return {QUORLIN_SIGNAL_COUNTER, "--leave-sigint"};
  case Command::not_executable: {
    const std::string path = folder + "/not-executable";
    std::ofstream(path) << "#!/bin/sh\necho ran\n";
    chmod(path.c_str(), 0644);
    return {path};
  }
  case Command::another_machines: {
    // An ELF header of a 64-bit program for machine 0xbeef, which no
    // kernel runs and no emulator is registered for.
    const std::string path = folder + "/another-machines";
    std::string header("\177ELF\2\1\1", 7);
    header.resize(16, '\0');
    header += std::string("\2\0\xef\xbe\1\0\0\0", 8);
    header.resize(64, '\0');
    std::ofstream(path, std::ios::binary) << header;
    chmod(path.c_str(), 0755);
    return {path};
  }
  case Command::not_found:
    return {"quorlin-test-no-such-command"};
  }
  return {};
}

bool runs(Command command) { return command == Command::counter || command == Command::counter_leaving_sigint; }

int signal_of(Step step) {
  switch (step) {
  case Step::sigterm:
    return SIGTERM;
  case Step::sigint:
  case Step::sigint_to_group:
  case Step::ctrl_c:
  case Step::sigint_seen:
    return SIGINT;
  case Step::sigkill:
    return SIGKILL;
  case Step::sigtstp:
  case Step::stopped:
    return SIGTSTP;
  case Step::sigcont:
  case Step::continued_seen:
    return SIGCONT;
  case Step::end:
    return SIGUSR1;
  case Step::hang_up:
    return SIGHUP;
  case Step::let_go:
    break;
  }
  return 0;
}

std::size_t count_of(const std::string &text, const std::string &word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
    ++count;
  return count;
}

// A pseudo-terminal, closed with the run.
class Terminal {
public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::system_error(errno, std::generic_category(), "no pseudo-terminal");
    slave_ = ptsname(master_);
  }
  ~Terminal() { hang_up(); }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  const std::string &slave() const { return slave_; }
  void type(char c) const {
    if (write(master_, &c, 1) != 1)
      throw std::system_error(errno, std::generic_category(), "cannot type on the terminal");
  }
  void type_line(const std::string &line) const {
    for (char c : line + "\n")
      type(c);
  }
  void hang_up() {
    if (master_ >= 0)
      close(master_);
    master_ = -1;
  }

private:
  int master_ = -1;
  std::string slave_;
};

// The two ends of the FIFOs the stop preload meets the test through.
class StopPoint {
public:
  explicit StopPoint(const std::string &path) : path_(path) {
    if (mkfifo((path + ".stopped").c_str(), 0600) != 0 || mkfifo((path + ".go").c_str(), 0600) != 0)
      throw std::system_error(errno, std::generic_category(), "mkfifo " + path);
    stopped_ = open((path + ".stopped").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StopPoint() { close(stopped_); }
  StopPoint(const StopPoint &) = delete;
  StopPoint &operator=(const StopPoint &) = delete;
  const std::string &path() const { return path_; }
  // Whether the preload stopped before the deadline.
  bool wait(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd fd{stopped_, POLLIN, 0};
      const int ready = poll(&fd, 1, static_cast<int>(left.count()));
      if (ready > 0 && (fd.revents & POLLIN) != 0)
        return true;
      if (ready < 0 && errno != EINTR)
        return false;
    }
  }
  void let_go() const {
    const int go = open((path_ + ".go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (go < 0)
      throw std::system_error(errno, std::generic_category(), "nothing stopped at " + path_);
    const ssize_t written = write(go, "g", 1);
    close(go);
    if (written != 1)
      throw std::system_error(errno, std::generic_category(), "cannot let go " + path_);
  }

private:
  std::string path_;
  int stopped_ = -1;
};

struct Outcome {
  EndedProcess ended;
  int exec_error = 0;  // the error of the command alone that could not start
};

const char *const script_background = "\"$@\" & echo \"pid $!\" >&2; wait \"$!\"";

// The process the script started in its background, from its word on
// standard error, which is then left out.
pid_t background_pid(ProcessOutput &output) {
  const std::size_t at = output.err.find("pid ");
  const std::size_t end = output.err.find('\n', at);
  const pid_t pid = static_cast<pid_t>(std::stol(output.err.substr(at + 4, end - at - 4)));
  output.err.erase(at, end + 1 - at);
  return pid;
}

// Runs the row's command alone (recording "") or under quorlin-record.
Outcome run_in_place(const PassingRow &row, const std::vector<std::string> &command, const std::string &recording,
                     const std::string &folder) {
  const bool recorded = !recording.empty();
  const bool stops = *row.stop_at != '\0';
  // Alone, the command meets the signal sent before its exec from the shell
  // that execs it, and the test does nothing more.
  const bool signalled_by_shell = stops && !recorded;
  std::vector<std::string> words = command;
  if (recorded) {
    words = {record_command(), recording, "--"};
    words.insert(words.end(), command.begin(), command.end());
  } else if (signalled_by_shell) {
    words = {"/bin/sh", "-c", "kill -" + std::to_string(signal_of(row.steps.front())) + " $$; exec \"$@\"", "sh"};
    words.insert(words.end(), command.begin(), command.end());
  }
  if (row.place == Place::script_background)
    words.insert(words.begin(), {"/bin/sh", "-c", script_background, "sh"});
  ProcessSetup setup;
  setup.arguments.assign(words.begin() + 1, words.end());
  // A sanitized program wants its runtime first; preloads come before it.
  const char *asan = std::getenv("ASAN_OPTIONS");
  setup.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              ":verify_asan_link_order=0");
  std::unique_ptr<StopPoint> stop;
  if (recorded && stops) {
    stop = std::make_unique<StopPoint>(folder + "/stop");
    setup.environment.push_back(std::string("LD_PRELOAD=") + QUORLIN_START_STOP_PRELOAD);
    setup.environment.push_back(std::string("QUORLIN_TEST_STOP_AT=") + row.stop_at);
    setup.environment.push_back("QUORLIN_TEST_STOP_FIFO=" + stop->path());
  }
  std::unique_ptr<Terminal> terminal;
  if (row.place == Place::terminal) {
    terminal = std::make_unique<Terminal>();
    setup.terminal = terminal->slave();
  } else if (row.place == Place::own_group) {
    setup.own_group = true;
  }

  Outcome outcome;
  QuorlinProcess process;
  try {
    process = start_quorlin(words.front(), "", "", setup);
  } catch (const std::system_error &failure) {
    outcome.exec_error = failure.code().value();
    return outcome;
  }
  const auto deadline = deadline_in(std::chrono::seconds(30));
  ProcessOutput output;
  bool ready = true;
  if (stop) {
    ready = stop->wait(deadline);
  } else if (runs(row.command) && !signalled_by_shell) {
    ready = read_output_until(
        process, output,
        [&](const ProcessOutput &so_far) {
          return so_far.out.find("ready\n") != std::string::npos &&
                 (row.place != Place::script_background || so_far.err.find('\n') != std::string::npos);
        },
        deadline);
  }
  pid_t target = process.pid;
  if (ready && row.place == Place::script_background)
    target = background_pid(output);
  std::size_t sigints_seen = 0;
  for (Step step : row.steps) {
    if (!ready || signalled_by_shell)
      break;
    switch (step) {
    case Step::sigterm:
    case Step::sigint:
    case Step::sigkill:
    case Step::sigtstp:
    case Step::sigcont:
    case Step::end:
      kill(target, signal_of(step));
      break;
    case Step::stopped:
      ready = wait_for_stop(process, deadline);
      break;
    case Step::continued_seen:
      ready = read_output_until(
          process, output,
          [&](const ProcessOutput &so_far) { return so_far.out.find("continued\n") != std::string::npos; }, deadline);
      break;
    case Step::sigint_to_group:
      kill(-target, SIGINT);
      break;
    case Step::ctrl_c:
      terminal->type('\003');
      break;
    case Step::hang_up:
      terminal->hang_up();
      break;
    case Step::sigint_seen:
      ++sigints_seen;
      ready = read_output_until(
          process, output, [&](const ProcessOutput &so_far) { return count_of(so_far.out, "sigint\n") >= sigints_seen; },
          deadline);
      break;
    case Step::let_go:
      stop->let_go();
      break;
    }
  }
  outcome.ended = wait_for_end(process, output, deadline);
  outcome.ended.timed_out = outcome.ended.timed_out || !ready;
  // The script is gone; what it left in its background goes with it.
  if (outcome.ended.timed_out && target != process.pid)
    kill(target, SIGKILL);
  return outcome;
}

class SignalPassing : public ::testing::TestWithParam<PassingRow> {};

TEST_P(SignalPassing, EndsAsTheCommandAloneInTheSamePlace) {
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR the command would start its command without the emulator";
  const PassingRow &row = GetParam();
  if (row.place == Place::terminal) {
    const int probe = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe < 0)
      GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    close(probe);
  }
  ScratchFolder folder;
  const std::vector<std::string> command = command_words(row.command, folder.path());
  const Outcome alone = run_in_place(row, command, "", folder.path());
  const std::string recording = folder.path() + "/recording";
  const Outcome recorded = run_in_place(row, command, recording, folder.path());
  ASSERT_EQ(recorded.exec_error, 0) << "quorlin-record did not start";
  ASSERT_FALSE(recorded.ended.timed_out) << "out:\n" << recorded.ended.output.out << "err:\n" << recorded.ended.output.err;
  // quorlin-record itself ends by a signal only when it gets SIGKILL.
  EXPECT_EQ(recorded.ended.exited, row.steps != std::vector<Step>{Step::sigkill});
  if (alone.exec_error != 0) {
    EXPECT_EQ(recorded.ended.output.out, "");
    EXPECT_EQ(recorded.ended.output.err,
              "quorlin-record: cannot execute " + command.front() + ": " + std::strerror(alone.exec_error) + "\n");
    EXPECT_EQ(recorded.ended.status(), alone.exec_error == ENOENT ? 127 : 126);
    return;
  }
  ASSERT_FALSE(alone.ended.timed_out) << alone.ended.output.out;
  EXPECT_EQ(recorded.ended.output.out, alone.ended.output.out);
  EXPECT_EQ(recorded.ended.output.err, alone.ended.output.err);
  EXPECT_EQ(recorded.ended.status(), alone.ended.status());
}

// An interactive shell on a terminal runs the command as a job, Ctrl-Z
// stops it, bg continues it in the background, and once it has ended the
// shell reads its next line from the terminal: the terminal is the shell's
// again, as after the command alone. Returns what the shell's jobs and
// commands printed, or where it stopped following them.
std::string job_stopped_and_continued(const std::string &command) {
  Terminal terminal;
  ProcessSetup setup;
  setup.terminal = terminal.slave();
  setup.arguments = {"-i"};
  const char *asan = std::getenv("ASAN_OPTIONS");
  setup.environment = {"ENV=", "PS1=$ ",
                       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  QuorlinProcess shell = start_quorlin("/bin/sh", "", "", setup);
  const auto deadline = deadline_in(std::chrono::seconds(30));
  ProcessOutput output;
  const auto said = [&](const std::string &what, bool on_err) {
    return read_output_until(
        shell, output,
        [&](const ProcessOutput &so_far) { return (on_err ? so_far.err : so_far.out).find(what) != std::string::npos; },
        deadline);
  };
  terminal.type_line(command);
  bool followed = said("ready\n", false);
  if (followed) {
    terminal.type('\032');
    followed = said("Stopped", true);
  }
  if (followed) {
    terminal.type_line("bg");
    followed = said("continued\n", false);
  }
  if (followed) {
    terminal.type_line("kill -USR1 %1; wait; echo job-ended");
    followed = said("job-ended\n", false);
  }
  if (followed) {
    terminal.type_line("echo shell-reads-on");
    followed = said("shell-reads-on\n", false);
  }
  terminal.type_line("exit");
  const EndedProcess ended = wait_for_end(shell, output, deadline);
  if (!followed)
    return "stopped following after:\n" + ended.output.out + ended.output.err;
  // Without the shell's word of the job, which names the command.
  std::istringstream in(ended.output.out);
  std::string lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[1]", 0) != 0)
      lines += line + "\n";
  }
  return lines;
}

TEST(JobControl, ContinuedInTheBackgroundLeavesTheTerminalToTheShell) {
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR the command would start its command without the emulator";
  const int probe = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe < 0)
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  close(probe);
  ScratchFolder folder;
  const std::string alone = job_stopped_and_continued(QUORLIN_SIGNAL_COUNTER);
  ASSERT_EQ(alone, "ready\ncontinued\nended\njob-ended\nshell-reads-on\n");
  EXPECT_EQ(job_stopped_and_continued(record_command() + " " + folder.path() + "/recording -- " + QUORLIN_SIGNAL_COUNTER),
            alone);
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalPassing, ::testing::ValuesIn(passing_rows),
                         [](const ::testing::TestParamInfo<PassingRow> &row_info) { return row_info.param.name; });

}  // namespace
