// Starts the quorlin binary on the virtual camera with its output on pipes.
#include "quorlin_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

// Prepares a child's environment, argument list, descriptors and signal state, then starts it with
// posix_spawn. start_quorlin runs straight through these steps, and the helpers above it supply
// the emulator's words, the null-terminated pointer arrays and the test for overridden variables.
// On success the caller owns the process and the read ends of its pipes, while the write ends are
// closed here. The failures it throws on close the pipes made so far first.
extern char **environ;

namespace {

// Words of the optional emulator command that runs a cross-built binary.
std::vector<std::string> emulator_words() {
  std::vector<std::string> words;
  if (const char *emulator = std::getenv("QUORLIN_EMULATOR")) {
    // Splits at white space with no quoting, so "emulator -L /root" gives three words. With none,
    // quorlin's own path becomes argv[0].
    std::istringstream in(emulator);
    for (std::string word; in >> word;)
      words.push_back(word);
  }
  return words;
}

// The pointers lead into the strings themselves, so the vector must outlive the spawn and must not
// change once they are taken. The closing null is what exec needs to find the end.
std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Whether entry (NAME=VALUE) names a variable that one of replacements sets.
bool replaced(const std::vector<std::string> &replacements, const char *entry) {
  const char *equals = std::strchr(entry, '=');
  const std::size_t length = equals == nullptr ? std::strlen(entry) : static_cast<std::size_t>(equals - entry);
  for (const std::string &replacement : replacements) {
    // For the entry PATH=/bin length is 4: PATH=/x matches, while PATHS=/x fails because its
    // character 4 is S, not an equals sign. The size test comes first to keep that index in range.
    if (replacement.size() > length && replacement.compare(0, length, entry, length) == 0 && replacement[length] == '=')
      return true;
  }
  return false;
}

}  // namespace

QuorlinProcess start_quorlin(const std::string &quorlin, const std::string &scenario_path,
                             const std::string &report_path, const ProcessSetup &setup) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    // This drops inherited camera settings, so a run sees just those chosen below;
    // setup.environment is added later without this filter.
    if (std::strncmp(*entry, "ZYL_VCAM_", 9) != 0 && !replaced(setup.environment, *entry))
      env.emplace_back(*entry);
  }
  if (!scenario_path.empty())
    env.push_back("ZYL_VCAM_SCENARIO=" + scenario_path);
  if (!report_path.empty())
    env.push_back("ZYL_VCAM_REPORT=" + report_path);
  env.insert(env.end(), setup.environment.begin(), setup.environment.end());
  std::vector<char *> envp = pointers_to(env);

  std::vector<std::string> words = emulator_words();
  words.push_back(quorlin);
  words.insert(words.end(), setup.arguments.begin(), setup.arguments.end());
  std::vector<char *> argv = pointers_to(words);

  const bool out_is_pipe = setup.output == OutputTarget::pipe || setup.output == OutputTarget::reader_gone ||
                           setup.output == OutputTarget::nonblocking_pipe;
  const bool err_is_pipe = !setup.merge_output && !setup.close_error && !setup.keep_error;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0)
        close(fd);
    }
  };
  // Close-on-exec keeps the pipe ends out of children that other threads start meanwhile, which
  // would hold a write end open and delay its end of file. The copies that dup2 makes for the
  // child do not carry the flag.
  if ((out_is_pipe && pipe2(out, O_CLOEXEC) != 0) || (err_is_pipe && pipe2(err, O_CLOEXEC) != 0)) {
    close_pipes();
    throw std::runtime_error("pipe2 failed");
  }
  // Closed before the start, so even quorlin's first write finds no reader.
  if (setup.output == OutputTarget::reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  // O_NONBLOCK belongs to the open pipe end, which quorlin's descriptor 1 shares.
  if (setup.output == OutputTarget::nonblocking_pipe &&
      fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK) != 0) {
    close_pipes();
    throw std::runtime_error("cannot make standard output non-blocking");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.close_input)
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  // File actions run in the order added and before the exec, so a relative terminal path or
  // argv[0] is looked up from this folder.
  if (!setup.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, setup.working_folder.c_str());
  // Opened after the new session is made, the terminal becomes its own.
  if (!setup.terminal.empty())
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.terminal.c_str(), O_RDWR, 0);
  switch (setup.output) {
  case OutputTarget::pipe:
  case OutputTarget::reader_gone:
  case OutputTarget::nonblocking_pipe:
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    break;
  case OutputTarget::full_device:
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    break;
  case OutputTarget::closed:
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    break;
  }
  // The first match wins, so close_error overrides merge_output. With keep_error alone no branch
  // applies and the child inherits descriptor 2.
  if (setup.close_error)
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  else if (setup.merge_output)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  else if (err_is_pipe)
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // SIGINT must reach quorlin's handler, whatever this process inherited;
  // SIGPIPE takes its default unless the run is to see EPIPE instead.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  if (!setup.ignore_sigpipe)
    sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A session leader already leads its own group and may not call setpgid, so the two flags are
  // never set together.
  if (!setup.terminal.empty())
    flags |= POSIX_SPAWN_SETSID;
  else if (setup.own_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  // Group 0 means the child's own pid as the group's number; it takes effect only with
  // POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, flags);
  // An ignored signal stays ignored in the child unless reset above.
  struct sigaction previous {};
  if (setup.ignore_sigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }
  QuorlinProcess process;
  // posix_spawn does not search PATH, so argv[0], emulator or quorlin, must be a path. It returns
  // the error number instead of setting errno.
  const int spawned = posix_spawn(&process.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  // The ignored disposition belongs to this whole process, so it is put back as soon as the child
  // has been started with it.
  if (setup.ignore_sigpipe)
    sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  process.out = out[0];
  process.err = err[0];
  // The read ends now belong to process; with -1 here, close_pipes closes just the write ends.
  out[0] = err[0] = -1;
  if (spawned != 0) {
    close_pipes();
    if (process.out >= 0)
      close(process.out);
    if (process.err >= 0)
      close(process.err);
    throw std::system_error(spawned, std::generic_category(), "cannot start " + words.front());
  }
  // While this process held a write end, reading the pipe would never reach its end, even after
  // quorlin exits.
  close_pipes();
  return process;
}
