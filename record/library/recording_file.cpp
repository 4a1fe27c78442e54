// The recording file: claimed at the first call, mapped, and written by
// reserving room with one atomic addition and copying the statement in.
//
// The program's fate stays its own: the file's descriptor sits where the
// program cannot reach (at its descriptor limit, raised for that one dup),
// or, where that cannot be, the file gets fixed room and no descriptor is
// kept; the file grows only by fallocate within the file size limit, so no
// SIGXFSZ and no SIGBUS (a full disk refuses the room, it does not fault a
// write); nothing waits for a lock.
#include "recording_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recorder_state.h"
#include "run_context.h"

int recording_state = recording_unopened;

namespace {

int file = -1;  // -1: fixed room, no descriptor kept
char *base = nullptr;
std::size_t mapped = 0;  // address space of the mapping
std::size_t cursor = 0;  // the next byte to reserve
std::size_t room = 0;    // bytes of the file allocated
int stop_told = 0;
int steps_refused = 0;
// Where the statement that says the recording stopped ends (0: none).
std::size_t text_end = 0;
int closed_to_handlers = 0;
int part = 0;
std::uint64_t origin_ns = 0;
// Of a child forked after calls: the part and the calls it follows.
int forked_from = 0;
std::uint64_t forked_after = 0;

constexpr std::size_t grow_step = std::size_t{1} << 20;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; C libraries before 2.35 lack the name
#endif
// Kept allocated beyond every statement written, for the one that says
// where the recording stopped.
constexpr std::size_t slack = 128;
constexpr std::size_t fixed_room = std::size_t{8} << 20;
constexpr rlim_t generous_limit = 4096;
constexpr std::size_t largest_mapping = std::size_t{1} << 30;

char path[PATH_MAX + 16];

std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void tell(const char *what, const char *detail) {
  RecordLine message;
  message.text("quorlin-record: ").text(what).text(" ").text(path);
  if (detail != nullptr)
    message.text(": ").text(detail);
  message.finish();
  const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
}

}  // namespace

void tell_left_out(const char *what) {
  RecordLine message;
  message.text("quorlin-record: no memory left for recording into ").text(path).text(": ").text(what).text(
      " are left out from here on");
  message.finish();
  const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
}

namespace {

// Claims the first free name of FILE, FILE.2, FILE.3, ...: a part per process.
int claim_part(const char *name) {
  const std::size_t length = std::strlen(name);
  if (length + 12 > sizeof path) {
    std::memcpy(path, name, sizeof path - 1);
    path[sizeof path - 1] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int n = 1; n < 1000000; ++n) {
    std::memcpy(path, name, length);
    path[length] = '\0';
    if (n > 1) {
      RecordLine suffix;
      suffix.text(".").number(static_cast<std::uint64_t>(n));
      std::memcpy(path + length, suffix.data(), suffix.size());
      path[length + suffix.size()] = '\0';
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      part = n;
      return fd;
    }
    // Only a file another process recorded into moves this one to the next
    // name; a folder or a device there is a recording that cannot be made.
    struct stat there {};
    if (errno != EEXIST) {
      std::memcpy(path, name, length + 1);
      return -1;
    }
    if (stat(path, &there) == 0 && !S_ISREG(there.st_mode)) {
      std::memcpy(path, name, length + 1);
      errno = S_ISDIR(there.st_mode) ? EISDIR : 0;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Moves the descriptor to the number the program's descriptor limit keeps
// from it. False when the limit cannot be raised for that: the caller then
// gives the file fixed room and keeps no descriptor.
bool out_of_reach(int &fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(INT_MAX))
    return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= limit.rlim_cur) {
    // A limit that cannot be raised: under a generous one the last number
    // is out of any program's way in practice; under a tight one, no
    // descriptor is kept at all.
    if (limit.rlim_cur < generous_limit)
      return false;
    const int last = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur - 1));
    if (last < 0)
      return false;
    close(fd);
    fd = last;
    return true;
  }
  rlimit raised = limit;
  ++raised.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return false;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur));
  setrlimit(RLIMIT_NOFILE, &limit);
  if (moved < 0)
    return false;
  close(fd);
  fd = moved;
  return true;
}

// The file's size may not pass the program's file size limit.
std::size_t size_allowed() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return mapped;
  return limit.rlim_cur < mapped ? static_cast<std::size_t>(limit.rlim_cur) : mapped;
}

// Gives the file room up to `wanted` bytes; the reason when it cannot.
// The new room's pages are made in one go, as a write would make them (or,
// on a kernel before 5.14, as each is first written): a statement's first
// copy into a page only allocated would cost a fault several times as dear.
// A file that keeps no descriptor gets its fixed room at once, its pages as
// they are written: most of it is never reached, and its end is never cut.
const char *allocate(int fd, std::size_t wanted, bool populate = true) {
  const std::size_t allowed = size_allowed();
  if (wanted > allowed)
    return allowed < mapped ? "the file size limit" : "out of room";
  const std::size_t have = __atomic_load_n(&room, __ATOMIC_ACQUIRE);
  if (wanted <= have)
    return nullptr;
  if (fallocate(fd, 0, static_cast<off_t>(have), static_cast<off_t>(wanted - have)) != 0) {
    // A file system without fallocate gets its size set; its blocks come as
    // the pages are written.
    if (errno != EOPNOTSUPP || ftruncate(fd, static_cast<off_t>(wanted)) != 0)
      return errno == ENOSPC ? "no space left on the device" : "the file refused more room";
  }
  // Only the file's room is readable: a page past its end would fault for
  // whatever reads the whole address space (a debugger's or a leak
  // checker's scan of the program), one page at a time.
  if (mprotect(base, wanted, PROT_READ | PROT_WRITE) != 0)
    return "the mapping refused more room";
  if (populate)
    madvise(base + have, wanted - have, MADV_POPULATE_WRITE);
  std::size_t seen = have;
  while (seen < wanted && !__atomic_compare_exchange_n(&room, &seen, wanted, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
  }
  return nullptr;
}

// Says once, on standard error and in the file, why and after which call
// the recording stopped. The statement takes the place of the one that did
// not fit, reserved at `at` for `size` bytes (the zeros of a place left
// empty would end the recording before it): the file holds room for it
// there, the slack kept beyond every statement written.
void stop_at(std::size_t at, std::size_t size, const char *reason) {
  __atomic_store_n(&recording_state, recording_stopped, __ATOMIC_RELEASE);
  if (__atomic_exchange_n(&stop_told, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  RecordLine line;
  line.text("stopped c").number(calls_begun()).text(" ").text(reason).finish();
  const std::size_t more = line.size() > size ? line.size() - size : 0;
  const bool joined = more == 0 || __atomic_fetch_add(&cursor, more, __ATOMIC_ACQ_REL) == at + size;
  if (joined && at + line.size() <= __atomic_load_n(&room, __ATOMIC_ACQUIRE)) {
    std::memcpy(base + at, line.data(), line.size());
    text_end = at + line.size();
  }
  tell("stopped recording into", reason);
}

// Gives the file room for the statement reserved at `at`, or says where the
// recording stopped; false then.
bool make_room(std::size_t at, std::size_t size, std::size_t needed) {
  if (file < 0) {
    stop_at(at, size, "out of room");
    return false;
  }
  if (__atomic_load_n(&steps_refused, __ATOMIC_ACQUIRE) == 0) {
    const char *refused =
        needed <= mapped ? allocate(file, (needed + grow_step - 1) / grow_step * grow_step) : "out of room";
    if (refused != nullptr)
      __atomic_store_n(&steps_refused, 1, __ATOMIC_RELEASE);
  }
  // Refused a whole step, the file may still take what this statement needs.
  if (needed > __atomic_load_n(&room, __ATOMIC_ACQUIRE)) {
    const char *refused = needed <= mapped ? allocate(file, needed) : "out of room";
    if (refused != nullptr) {
      stop_at(at, size, refused);
      return false;
    }
  }
  return true;
}

void put(RecordLine &line) {
  if (__atomic_load_n(&recording_state, __ATOMIC_ACQUIRE) != recording_opened)
    return;
  line.finish();
  const std::size_t size = line.size();
  const std::size_t at = __atomic_fetch_add(&cursor, size, __ATOMIC_ACQ_REL);
  const std::size_t needed = at + size + slack;
  if (needed > __atomic_load_n(&room, __ATOMIC_ACQUIRE)) {
    // Only making room calls the system: errno stays the program's.
    const int saved = errno;
    const bool made = make_room(at, size, needed);
    errno = saved;
    if (!made)
      return;
  }
  std::memcpy(base + at, line.data(), size);
  if (!line.whole()) {
    RecordLine note;
    note.text("# the statement before was cut: no memory for its length");
    put(note);
  }
}

// A child forked after the first call writes a part of its own, which says
// where it began; it leaves its parent's file and mapping alone.
void in_child() {
  if (recording_state == recording_opened) {
    forked_from = part;
    forked_after = calls_begun();
    if (file >= 0)
      close(file);
    munmap(base, mapped);
  }
  file = -1;
  base = nullptr;
  cursor = 0;
  room = 0;
  stop_told = 0;
  steps_refused = 0;
  text_end = 0;
  recording_state = forked_from != 0 ? recording_unopened : recording_state;
}

bool open_part() {
  const char *name = std::getenv("QUORLIN_RECORD");
  if (name == nullptr || *name == '\0')
    return false;
  int fd = claim_part(name);
  if (fd < 0) {
    tell("cannot create", errno != 0 ? std::strerror(errno) : "not a regular file");
    return false;
  }
  const bool kept = out_of_reach(fd);
  mapped = largest_mapping;
  rlimit space{};
  // The mapping's address space counts towards the program's limit: a
  // sixteenth of it at most.
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && space.rlim_cur / 16 < mapped)
    mapped = static_cast<std::size_t>(space.rlim_cur / 16) & ~std::size_t{4095};
  if (!kept && mapped > fixed_room)
    mapped = fixed_room;
  void *pages = mapped > slack ? mmap(nullptr, mapped, PROT_NONE, MAP_SHARED | MAP_NORESERVE, fd, 0)
                               : MAP_FAILED;
  if (pages == MAP_FAILED) {
    tell("cannot map", std::strerror(errno));
    close(fd);
    return false;
  }
  base = static_cast<char *>(pages);
  // Larger pages where the kernel keeps them for the file system's cache:
  // each page the kernel adds to a growing recording costs more than the
  // statements a set written into it. A kernel without them says no.
  madvise(base, mapped, MADV_HUGEPAGE);
  const char *refused = allocate(fd, kept && grow_step < mapped ? grow_step : mapped, kept);
  // A nearly full disk still takes the statements that fit, one by one.
  if (refused != nullptr && kept) {
    steps_refused = 1;
    refused = nullptr;
  }
  if (refused != nullptr) {
    // Not even the first room: say so in what room there is, if any.
    tell("cannot record into", refused);
    munmap(base, mapped);
    close(fd);
    return false;
  }
  if (kept) {
    file = fd;
  } else {
    close(fd);
    file = -1;
  }
  origin_ns = monotonic_ns();
  __atomic_store_n(&recording_state, recording_opened, __ATOMIC_RELEASE);
  RunStart start;
  start.part = part;
  start.forked_from = forked_from;
  start.forked_after = forked_after;
  start.monotonic_ns = origin_ns;
  write_run_start(start);
  if (!kept) {
    RecordLine line;
    line.text("# no descriptor beyond the program's limit: the recording has ")
        .number(mapped >> 20)
        .text(" MiB of room");
    record(line);
  }
  return true;
}

}  // namespace

bool open_recording() {
  if (recording_state == recording_unopened) {
    static bool fork_handler = false;
    if (!fork_handler) {
      fork_handler = true;
      pthread_atfork(nullptr, nullptr, in_child);
    }
    recording_state = recording_stopped;
    const int saved = errno;
    open_part();
    errno = saved;
  }
  return __atomic_load_n(&recording_state, __ATOMIC_ACQUIRE) == recording_opened;
}

void record(RecordLine &line) { put(line); }

void record_from_handler(RecordLine &line) {
  if (__atomic_load_n(&closed_to_handlers, __ATOMIC_ACQUIRE) != 0)
    return;
  record(line);
}

std::uint64_t recording_time() { return monotonic_ns() - origin_ns; }

void close_to_handlers() { __atomic_store_n(&closed_to_handlers, 1, __ATOMIC_RELEASE); }

void stop_recording() {
  if (__atomic_exchange_n(&recording_state, recording_stopped, __ATOMIC_ACQ_REL) == recording_unopened)
    return;
  if (file >= 0) {
    const std::size_t written = text_end != 0 ? text_end : __atomic_load_n(&cursor, __ATOMIC_ACQUIRE);
    const std::size_t allocated = __atomic_load_n(&room, __ATOMIC_ACQUIRE);
    const int saved = errno;
    if (ftruncate(file, static_cast<off_t>(written < allocated ? written : allocated)) != 0) {
      // The zeros left stand for room not written: readers stop there.
    }
    close(file);
    errno = saved;
    file = -1;
  }
}
