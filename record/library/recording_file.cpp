// The recording file: opened late, written through, and given up at its
// first failure without troubling the program.
#include "recording_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum class FileState { unopened, open, stopped };

volatile FileState state = FileState::unopened;
int file = -1;
// A failure met by a signal handler, told by the next record().
volatile std::sig_atomic_t handler_failure = 0;
// Set once the last statements are being written: a signal that comes while
// the process ends would otherwise land after them.
volatile std::sig_atomic_t closed_to_handlers = 0;

const char *file_name() {
  const char *name = std::getenv("QUORLIN_RECORD");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

void tell_failure(const char *doing, int error) {
  RecordLine message;
  message.text("quorlin-record: cannot ").text(doing).text(" ").text(file_name()).text(": ").text(std::strerror(error));
  message.finish();
  const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
}

// Writes the whole line, or fails with errno set.
bool write_whole(const RecordLine &line) {
  const char *data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(file, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      if (written == 0)
        errno = ENOSPC;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

void give_up() {
  state = FileState::stopped;
  if (file >= 0)
    close(file);
  file = -1;
}

// Moves the file to a high descriptor number, so that the descriptors the
// program and its library open get the numbers they would have got without
// the recorder (and a closed standard descriptor stays closed).
int out_of_the_way(int opened) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur <= 64)
    return opened;
  const int moved = fcntl(opened, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur - 8));
  if (moved < 0)
    return opened;
  close(opened);
  return moved;
}

// A child made by fork without exec would write into its parent's recording.
void stop_in_child() {
  state = FileState::stopped;
  file = -1;
}

// The header: what ran, and when, as comments.
void write_header() {
  RecordLine line;
  line.text("# quorlin-record: ");
  const int command = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (command >= 0) {
    char words[512];
    const ssize_t got = read(command, words, sizeof words - 1);
    close(command);
    for (ssize_t i = 0; i + 1 < got; ++i) {
      if (words[i] == '\0')
        words[i] = ' ';
    }
    words[got > 0 ? got : 0] = '\0';
    line.text(words);
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  line.text(", started ").text(when);
  line.finish();
  // A recording marks its last line whole by its newline, replays frames
  // by the program's calls, and holds every code-13 answer itself.
  bool written = write_whole(line);
  const char *const statements[] = {"recording", "mode scripted", "library empty-after-ready 0"};
  for (const char *statement : statements) {
    RecordLine next;
    next.text(statement).finish();
    written = written && write_whole(next);
  }
  if (!written) {
    tell_failure("write", errno);
    give_up();
  }
}

}  // namespace

bool recording_ready() {
  if (state == FileState::unopened) {
    state = FileState::stopped;
    const char *name = file_name();
    if (name == nullptr)
      return false;
    const int saved = errno;
    file = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (file >= 0)
      file = out_of_the_way(file);
    if (file < 0) {
      tell_failure("create", errno);
    } else {
      state = FileState::open;
      pthread_atfork(nullptr, nullptr, stop_in_child);
      write_header();
    }
    errno = saved;
  }
  return state == FileState::open;
}

bool recording_open() { return state == FileState::open; }

bool recording_tried() { return state != FileState::unopened; }

void record(RecordLine &line) {
  if (state != FileState::open)
    return;
  const int saved = errno;
  if (handler_failure != 0) {
    tell_failure("write", handler_failure);
    give_up();
  } else {
    line.finish();
    if (!write_whole(line)) {
      tell_failure("write", errno);
      give_up();
    }
  }
  errno = saved;
}

void record_from_handler(RecordLine &line) {
  if (state != FileState::open || handler_failure != 0 || closed_to_handlers != 0)
    return;
  const int saved = errno;
  line.finish();
  if (!write_whole(line))
    handler_failure = errno;
  errno = saved;
}

void close_to_handlers() { closed_to_handlers = 1; }

void stop_recording() {
  if (state == FileState::open)
    give_up();
  state = FileState::stopped;
}
