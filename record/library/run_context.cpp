// What a recording says of the run at its start, for a bug report: the
// program and its arguments, the platform library actually loaded, the
// kernel and machine, and the time. Replay checks these statements' form
// only.
#include "run_context.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "record_line.h"
#include "recording_file.h"

namespace {

constexpr const char platform_library[] = "libzylstream.so.1";

void write_statement(RecordLine &line) { record(line); }

void write_started(std::uint64_t monotonic) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&now.tv_sec, &utc) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  RecordLine line;
  line.text("started ").text(when).text(".");
  RecordLine fraction;
  fraction.seconds(static_cast<std::uint64_t>(now.tv_nsec));
  line.text(fraction.c_str() + 2).text("Z monotonic ").seconds(monotonic);
  write_statement(line);
}

// The command line, each argument quoted as needed; read in pieces, so
// that no length cuts it.
void write_arguments() {
  RecordLine line;
  line.text("arguments");
  RecordLine argument;
  const int command = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (command < 0)
    return;
  char piece[512];
  for (;;) {
    const ssize_t got = read(command, piece, sizeof piece);
    if (got <= 0)
      break;
    for (ssize_t i = 0; i < got; ++i) {
      if (piece[i] != '\0') {
        argument.raw(piece[i]);
        continue;
      }
      line.text(" ").quoted_word(argument.data(), argument.size());
      argument.clear();
    }
  }
  close(command);
  write_statement(line);
}

void write_program() {
  char target[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  if (length <= 0)
    return;
  RecordLine line;
  line.text("program ").quoted_word(target, static_cast<std::size_t>(length));
  write_statement(line);
}

struct LoadedLibrary {
  const char *path = nullptr;
  const unsigned char *build_id = nullptr;
  std::size_t build_id_size = 0;
};

int find_platform(dl_phdr_info *info, std::size_t, void *data) {
  const char *name = info->dlpi_name;
  const std::size_t length = name != nullptr ? std::strlen(name) : 0;
  const std::size_t wanted = sizeof platform_library - 1;
  if (length < wanted || std::strcmp(name + length - wanted, platform_library) != 0)
    return 0;
  if (length > wanted && name[length - wanted - 1] != '/')
    return 0;
  LoadedLibrary &found = *static_cast<LoadedLibrary *>(data);
  found.path = name;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE)
      continue;
    const unsigned char *note = reinterpret_cast<const unsigned char *>(info->dlpi_addr + header.p_vaddr);
    const unsigned char *end = note + header.p_memsz;
    while (note + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr) *head = reinterpret_cast<const ElfW(Nhdr) *>(note);
      const unsigned char *name_at = note + sizeof(ElfW(Nhdr));
      const unsigned char *desc = name_at + ((head->n_namesz + 3) & ~3u);
      if (head->n_type == NT_GNU_BUILD_ID && head->n_namesz == 4 && std::memcmp(name_at, "GNU", 4) == 0) {
        found.build_id = desc;
        found.build_id_size = head->n_descsz;
        return 1;
      }
      note = desc + ((head->n_descsz + 3) & ~3u);
    }
  }
  return 1;
}

// A 64-bit FNV-1a hash of the file, for a library without a build id.
bool hash_file(const char *path, std::uint64_t &hash) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  hash = 14695981039346656037u;
  unsigned char piece[4096];
  ssize_t got = 0;
  while ((got = read(fd, piece, sizeof piece)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      hash ^= piece[i];
      hash *= 1099511628211u;
    }
  }
  close(fd);
  return got == 0;
}

void write_platform() {
  LoadedLibrary found;
  dl_iterate_phdr(find_platform, &found);
  RecordLine line;
  if (found.path == nullptr) {
    line.text("# no ").text(platform_library).text(" is loaded yet");
    write_statement(line);
    return;
  }
  char resolved[PATH_MAX];
  const char *path = realpath(found.path, resolved) != nullptr ? resolved : found.path;
  static const char hex[] = "0123456789abcdef";
  line.text("platform ").quoted_word(path);
  if (found.build_id != nullptr) {
    line.text(" build-id ");
    for (std::size_t i = 0; i < found.build_id_size; ++i) {
      const char digits[3] = {hex[found.build_id[i] >> 4], hex[found.build_id[i] & 15], '\0'};
      line.text(digits);
    }
  } else {
    std::uint64_t hash = 0;
    if (hash_file(path, hash)) {
      line.text(" fnv1a-64 ");
      for (int shift = 60; shift >= 0; shift -= 4) {
        const char digit[2] = {hex[(hash >> shift) & 15], '\0'};
        line.text(digit);
      }
    }
  }
  write_statement(line);
}

void write_machine() {
  utsname about{};
  if (uname(&about) != 0)
    return;
  RecordLine kernel;
  kernel.text("kernel ").quoted_word(about.sysname).text(" ").quoted_word(about.release).text(" ").quoted_word(about.version);
  write_statement(kernel);
  RecordLine machine;
  machine.text("machine ").quoted_word(about.machine);
  write_statement(machine);
}

void write_plain(const char *text) {
  RecordLine line;
  line.text(text);
  write_statement(line);
}

}  // namespace

void write_run_start(const RunStart &start) {
  // A recording marks its last line whole by its newline, replays frames by
  // the program's calls, and holds every code-13 answer itself.
  write_plain("recording");
  write_started(start.monotonic_ns);
  RecordLine process;
  process.text("process ").number(static_cast<std::uint64_t>(start.part)).text(" pid ");
  process.number(static_cast<std::uint64_t>(getpid()));
  write_statement(process);
  if (start.forked_from != 0) {
    RecordLine forked;
    forked.text("forked from ").number(static_cast<std::uint64_t>(start.forked_from)).text(" c");
    forked.number(start.forked_after);
    write_statement(forked);
  }
  write_program();
  write_arguments();
  write_platform();
  write_machine();
  write_plain("mode scripted");
  write_plain("library empty-after-ready 0");
}
