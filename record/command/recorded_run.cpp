// Runs a command with the recorder in front, as its child, the way a shell
// runs a job: the child leads a process group of its own, which gets the
// terminal when this process has it, so that the terminal's signals reach
// the command once and this process passes on only what was sent to it.
#include "recorded_run.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recording_parts.h"

extern char **environ;

namespace {

volatile pid_t child = -1;

// The signals a user sends that the command is to get as if sent to it.
// SIGCHLD is this process's own, and so are the command's stops, which
// the wait follows; the faults a program makes itself are not sent by
// users.
const int passed_on[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH, SIGPIPE, SIGTSTP};

// A stop sent before the command runs waits until it does: stopped before
// its exec, the command would hold this process in its start.
volatile sig_atomic_t command_runs = 0;
volatile sig_atomic_t stop_waits = 0;

sigset_t passed_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : passed_on)
    sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    sigaddset(&set, signal);
  return set;
}

// A signal from the terminal or to a whole group goes to the command's
// group, as it would have reached all of it; one sent to this process alone
// goes to the command alone.
void pass_on(int signal, siginfo_t *info, void *) {
  const pid_t to = child;
  if (to <= 0)
    return;
  if (signal == SIGTSTP && command_runs == 0) {
    stop_waits = 1;
    return;
  }
  const int saved = errno;
  kill(info->si_code > 0 ? -to : to, signal);
  errno = saved;
}

void install_passing_on() {
  struct sigaction action {};
  action.sa_sigaction = pass_on;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : passed_on)
    sigaction(signal, &action, nullptr);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    sigaction(signal, &action, nullptr);
}

// LD_PRELOAD splits its list at blanks and colons: a recorder in a folder
// whose name holds one is preloaded through a link in a folder of its own,
// which goes with this object.
class PreloadName {
public:
  explicit PreloadName(const std::string &library) {
    if (library.find_first_of(" \t:") == std::string::npos) {
      path_ = library;
      return;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/quorlin-record-XXXXXX";
    if (folder.find_first_of(" \t:") != std::string::npos)
      folder = "/tmp/quorlin-record-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
      error_ = errno;
      return;
    }
    const std::string link = folder + "/libquorlin-record.so";
    if (symlink(library.c_str(), link.c_str()) != 0) {
      error_ = errno;
      rmdir(folder.c_str());
      return;
    }
    folder_ = folder;
    path_ = link;
  }
  ~PreloadName() {
    if (!folder_.empty()) {
      unlink(path_.c_str());
      rmdir(folder_.c_str());
    }
  }
  PreloadName(const PreloadName &) = delete;
  PreloadName &operator=(const PreloadName &) = delete;

  // The name to preload, or "" when no link could be made.
  const std::string &path() const { return path_; }
  int error() const { return error_; }

private:
  std::string path_;
  std::string folder_;
  int error_ = 0;
};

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

// The parts an earlier recording left, which the new one would number on from.
void remove_parts(const std::string &recording) {
  for (std::uint32_t part = 2; unlink(part_path(recording, part).c_str()) == 0; ++part) {
  }
  unlink(recording.c_str());
}

bool is_elf(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char magic[4] = {};
  const bool elf = read(fd, magic, 4) == 4 && std::memcmp(magic, "\177ELF", 4) == 0;
  close(fd);
  return elf;
}

// Where execvp would look for the command: its name when it has a slash,
// else each folder of PATH. Made before the fork, for the child allocates
// nothing.
std::vector<std::string> places_to_try(const char *name) {
  std::vector<std::string> tries;
  if (std::strchr(name, '/') != nullptr) {
    tries.emplace_back(name);
    return tries;
  }
  const char *path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    tries.push_back((folder.empty() ? "." : folder) + "/" + name);
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  return tries;
}

// execvp over the places, except that a program of another machine is not
// handed to the shell (which would say "not found" of it): it cannot be
// executed. `shell` is /bin/sh's argument list with room for the script's
// path at 1. Sets errno to the failure that counts.
void execute(const std::vector<std::string> &tries, char **argv, char **shell, char **envp) {
  int failure = ENOENT;
  for (const std::string &path : tries) {
    execve(path.c_str(), argv, envp);
    if (errno == ENOEXEC && !is_elf(path.c_str())) {
      // A script without #!: the shell runs it, as execvp would.
      shell[1] = const_cast<char *>(path.c_str());
      execve(shell[0], shell, envp);
    }
    if (errno != ENOENT && errno != ENOTDIR)
      failure = errno;
    if (failure != ENOENT)
      break;
  }
  errno = failure;
}

const char *signal_name(int signal) {
  struct Named {
    int signal;
    const char *name;
  };
  static const Named names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
      {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
      {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
  };
  for (const Named &named : names) {
    if (named.signal == signal)
      return named.name;
  }
  return nullptr;
}

// After the command: the room a part did not write is given back, and a
// part of the command's own process that a signal cut short says so.
void finish_parts(const std::string &recording, pid_t pid, int status) {
  const std::string process = "process ";
  const std::string of_pid = " pid " + std::to_string(pid) + "\n";
  std::uint32_t last_of_child = 0;
  std::uint32_t part = 1;
  for (;; ++part) {
    const std::string name = part_path(recording, part);
    const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      break;
    struct stat about {};
    std::string text;
    if (fstat(fd, &about) == 0 && about.st_size > 0) {
      text.resize(static_cast<std::size_t>(about.st_size));
      const ssize_t got = pread(fd, text.data(), text.size(), 0);
      text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      std::size_t length = text.size();
      while (length > 0 && text[length - 1] == '\0')
        --length;
      if (length < text.size() && ftruncate(fd, static_cast<off_t>(length)) == 0)
        text.resize(length);
    }
    close(fd);
    const std::size_t at = text.find("\n" + process + std::to_string(part) + of_pid);
    if (at != std::string::npos && text.find("\nend\n") == std::string::npos)
      last_of_child = part;
  }
  if (part == 1) {
    // A command that never called the library leaves an empty file.
    const int fd = open(recording.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
      close(fd);
  }
  if (last_of_child == 0 || !WIFSIGNALED(status))
    return;
  const std::string name = part_path(recording, last_of_child);
  const int fd = open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return;
  // A last line cut short stays the last thing written.
  struct stat about {};
  char last = '\0';
  if (fstat(fd, &about) == 0 && about.st_size > 0 && pread(fd, &last, 1, about.st_size - 1) == 1 && last == '\n') {
    const int signal = WTERMSIG(status);
    const char *name_of = signal_name(signal);
    const std::string line =
        "killed " + std::to_string(signal) + (name_of != nullptr ? std::string(" ") + name_of : "") + "\n";
    const ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
  }
  close(fd);
}

int terminal() {
  const int fd = STDIN_FILENO;
  return isatty(fd) && tcgetpgrp(fd) == getpgrp() ? fd : -1;
}

// Gives the terminal to the group, with SIGTTOU held: this process may be in
// the background by then.
void hand_terminal(int tty, pid_t group) {
  if (tty < 0)
    return;
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(tty, group);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Hands the terminal from one group to another only when the first holds
// it: a job the shell continued in the background (bg) leaves the terminal
// to the shell, as the command alone would have.
void pass_terminal(int tty, pid_t from, pid_t to) {
  if (tty >= 0 && tcgetpgrp(tty) == from)
    hand_terminal(tty, to);
}

}  // namespace

void hold_passed_signals(sigset_t &before) {
  const sigset_t set = passed_set();
  sigprocmask(SIG_BLOCK, &set, &before);
}

int run_recorded(const std::string &library, const std::string &given, char **argv, const sigset_t &before) {
  // A relative name means the folder this command was started in, whatever
  // folder the command moves to.
  std::string recording = given;
  if (!recording.empty() && recording[0] != '/') {
    std::vector<char> folder(4096);
    const char *named = nullptr;
    while ((named = getcwd(folder.data(), folder.size())) == nullptr && errno == ERANGE)
      folder.resize(folder.size() * 2);
    // A folder that is gone has no name: the name stays relative to it, and
    // so cannot be created, as it could not be by the command alone.
    if (named != nullptr)
      recording = std::string(folder.data()) + "/" + recording;
  }
  remove_parts(recording);
  // Said before the run: a command that never calls the library would
  // otherwise never hear of it. The command then runs without the recorder.
  const int probe = open(recording.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool recordable = probe >= 0;
  if (recordable) {
    close(probe);
    unlink(recording.c_str());
  } else {
    std::fprintf(stderr, "quorlin-record: cannot create %s: %s\n", given.c_str(), std::strerror(errno));
  }
  std::optional<PreloadName> preload;
  if (recordable) {
    preload.emplace(library);
    if (preload->path().empty()) {
      std::fprintf(stderr, "quorlin-record: cannot link %s under a name without blanks or colons: %s\n",
                   library.c_str(), std::strerror(preload->error()));
      recordable = false;
    }
  }
  std::vector<std::string> env;
  if (recordable) {
    env = recorded_environment(preload->path(), recording);
  } else {
    for (char **entry = environ; *entry != nullptr; ++entry)
      env.emplace_back(*entry);
  }
  std::vector<char *> envp;
  for (const std::string &entry : env)
    envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);

  const std::vector<std::string> tries = places_to_try(argv[0]);
  std::vector<char *> shell{const_cast<char *>("/bin/sh"), nullptr};
  for (char **arg = argv + 1; *arg != nullptr; ++arg)
    shell.push_back(*arg);
  shell.push_back(nullptr);

  // The report says why the command could not be executed. The gate opens
  // once this process has passed on what was sent to it before the command
  // existed: the command then gets that before its first instruction, as it
  // would have got it alone before its exec.
  int report[2];
  int gate[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "quorlin-record: cannot run %s: %s\n", argv[0], std::strerror(errno));
    return 126;
  }
  if (pipe2(gate, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "quorlin-record: cannot run %s: %s\n", argv[0], std::strerror(errno));
    close(report[0]);
    close(report[1]);
    return 126;
  }
  const int tty = terminal();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "quorlin-record: cannot run %s: %s\n", argv[0], std::strerror(errno));
    for (int fd : {report[0], report[1], gate[0], gate[1]})
      close(fd);
    return 126;
  }
  if (pid == 0) {
    setpgid(0, 0);
    hand_terminal(tty, getpid());
    // Ends with this process, however this process ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(126);
    close(gate[1]);
    char go = 0;
    while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execute(tries, argv, shell.data(), envp.data());
    const int failure = errno;
    const ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(failure == ENOENT ? 127 : 126);
  }
  setpgid(pid, pid);
  hand_terminal(tty, pid);
  child = pid;
  close(report[1]);
  close(gate[0]);
  install_passing_on();
  // Ignored here only: a write to the terminal from the background is fine.
  signal(SIGTTOU, SIG_IGN);
  // What was held is passed on as the mask is restored, before the gate opens.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  const ssize_t opened = write(gate[1], "", 1);
  (void)opened;
  close(gate[1]);
  int failure = 0;
  ssize_t got = -1;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == 0) {
    sigset_t stop;
    sigset_t held;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &held);
    command_runs = 1;
    if (stop_waits != 0)
      kill(pid, SIGTSTP);
    sigprocmask(SIG_SETMASK, &held, nullptr);
  }

  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR)
      continue;
    if (waited < 0) {
      std::fprintf(stderr, "quorlin-record: cannot wait for %s: %s\n", argv[0], std::strerror(errno));
      status = 126 << 8;
      break;
    }
    if (!WIFSTOPPED(status))
      break;
    // The command stopped (Ctrl-Z): so does this one, for the shell to see;
    // when continued, it continues the command, in the foreground when the
    // shell gave this one the terminal (fg), else in the background (bg).
    pass_terminal(tty, pid, getpgrp());
    kill(getpid(), SIGSTOP);
    pass_terminal(tty, getpgrp(), pid);
    kill(-pid, SIGCONT);
  }
  child = -1;
  pass_terminal(tty, pid, getpgrp());
  if (got == static_cast<ssize_t>(sizeof failure)) {
    std::fprintf(stderr, "quorlin-record: cannot execute %s: %s\n", argv[0], std::strerror(failure));
    return failure == ENOENT ? 127 : 126;
  }
  // The command has ended: whatever befalls the recording now, its status
  // is passed on.
  if (recordable) {
    try {
      finish_parts(recording, pid, status);
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "quorlin-record: out of memory: %s is left as the command left it\n", given.c_str());
    }
  }
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
