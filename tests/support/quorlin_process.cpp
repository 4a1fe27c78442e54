// Starts the quorlin binary on the virtual camera with its output on pipes.
#include "quorlin_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace {

// Words of the optional emulator command that runs a cross-built binary.
std::vector<std::string> emulator_words() {
  std::vector<std::string> words;
  if (const char *emulator = std::getenv("QUORLIN_EMULATOR")) {
    std::istringstream in(emulator);
    for (std::string word; in >> word;)
      words.push_back(word);
  }
  return words;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

QuorlinProcess start_quorlin(const std::string &quorlin, const std::string &scenario_path,
                             const std::string &report_path, bool merge_output) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ZYL_VCAM_", 9) != 0)
      env.emplace_back(*entry);
  }
  if (!scenario_path.empty())
    env.push_back("ZYL_VCAM_SCENARIO=" + scenario_path);
  env.push_back("ZYL_VCAM_REPORT=" + report_path);
  std::vector<char *> envp = pointers_to(env);

  std::vector<std::string> words = emulator_words();
  words.push_back(quorlin);
  std::vector<char *> argv = pointers_to(words);

  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (!merge_output && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, merge_output ? out[1] : err[1], STDERR_FILENO);
  // SIGINT must reach quorlin's handler, whatever this process inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  QuorlinProcess process;
  const int spawned = posix_spawn(&process.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (!merge_output)
    close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    if (!merge_output)
      close(err[0]);
    throw std::runtime_error("cannot start " + words.front() + ": " + std::strerror(spawned));
  }
  process.out = out[0];
  process.err = merge_output ? -1 : err[0];
  return process;
}
