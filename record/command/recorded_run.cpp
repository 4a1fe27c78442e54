// Runs a command with the recorder in front, as its child: the child keeps
// the terminal's SIGINT, and this process passes on the status it ends with.
#include "recorded_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

volatile pid_t child = -1;

// A signal sent to this process alone (kill, not the terminal, which signals
// the whole foreground group, the child included) goes on to the child, so
// that it ends the command and not just this wrapper.
void pass_on(int signal, siginfo_t *info, void *) {
  if (info->si_code <= 0 && child > 0)
    kill(child, signal);
}

void pass_on_signals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    // One that this process ignores, its child ignores too: leave it.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_sigaction = pass_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Caught signals take their default action again in the child at exec.
    sigaction(signal, &action, nullptr);
  }
}

std::vector<std::string> recorded_environment(const std::string &library, const std::string &recording) {
  std::vector<std::string> env;
  std::string preload = "LD_PRELOAD=" + library;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
      if ((*entry)[11] != '\0')
        preload += std::string(":") + (*entry + 11);
    } else if (std::strncmp(*entry, "QUORLIN_RECORD=", 15) != 0) {
      env.emplace_back(*entry);
    }
  }
  env.push_back(preload);
  env.push_back("QUORLIN_RECORD=" + recording);
  return env;
}

// A recording cut by a signal says so, unless its last line is cut short:
// that one must stay as it is, the last thing written.
void note_death(const std::string &recording, int signal) {
  const int file = open(recording.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (file < 0)
    return;
  struct stat about {};
  char last = '\0';
  if (fstat(file, &about) == 0 && about.st_size > 0 && pread(file, &last, 1, about.st_size - 1) == 1 && last == '\n') {
    const std::string line = "# quorlin-record: the process was killed by signal " + std::to_string(signal) + " (" +
                             strsignal(signal) + ")\n";
    const ssize_t ignored = write(file, line.data(), line.size());
    (void)ignored;
  }
  close(file);
}

}  // namespace

int run_recorded(const std::string &library, const std::string &recording, char **argv) {
  // Made here, so that a command that never calls the library leaves an empty
  // file and not an older recording.
  bool recording_made = true;
  const int file = open(recording.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) {
    std::fprintf(stderr, "quorlin-record: cannot create %s: %s\n", recording.c_str(), std::strerror(errno));
    recording_made = false;
  } else {
    close(file);
  }
  std::vector<std::string> env;
  if (recording_made) {
    env = recorded_environment(library, recording);
  } else {
    for (char **entry = environ; *entry != nullptr; ++entry)
      env.emplace_back(*entry);
  }
  std::vector<char *> envp;
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  pass_on_signals();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, envp.data());
  if (spawned != 0) {
    std::fprintf(stderr, "quorlin-record: cannot run %s: %s\n", argv[0], std::strerror(spawned));
    return spawned == ENOENT ? 127 : 126;
  }
  child = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "quorlin-record: cannot wait for %s: %s\n", argv[0], std::strerror(errno));
      return 126;
    }
  }
  child = -1;
  if (WIFSIGNALED(status)) {
    if (recording_made)
      note_death(recording, WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
