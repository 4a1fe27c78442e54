// Reading a scenario file, with the guarantees a path from the environment needs.
#include "scenario.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcam {

namespace {

constexpr off_t max_scenario_bytes = 16 * 1024 * 1024;

// Closes the file on every way out: memory can run out while it is read.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile() {
    if (fd >= 0)
      close(fd);
  }
  const int fd;
};

}  // namespace

// GLib's loaders do not keep these guarantees, so the file is read here:
// g_file_get_contents opens the path without O_NONBLOCK (a FIFO without a
// writer blocks it for ever), reads any other kind of file to its end with no
// limit (/dev/zero until memory is gone) and reports through g_malloc, which
// aborts when memory runs out; g_mapped_file_new_from_fd would take the
// descriptor opened here, but a file cut short while mapped kills the process
// with SIGBUS, and it too allocates with g_malloc.
//
// Only a regular file is read, and only up to a size no scenario needs: a
// directory, a FIFO or a device would otherwise read as an empty scenario,
// block in open for ever, or fill memory. O_NONBLOCK keeps open from waiting
// for a FIFO's writer; the checks look at what was opened, not at the path.
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error, ScenarioObserver *observer) {
  error.clear();
  const OpenFile file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
    return false;
  }
  std::string text;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
  } else if (info.st_size > max_scenario_bytes) {
    error = path + ": larger than 16 MiB";
  } else {
    // The file may grow between fstat and the last read: stop one byte past the limit.
    char chunk[65536];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0) {
        error = path + ": cannot read scenario file: " + std::strerror(errno);
        break;
      }
      if (got == 0)
        break;
      text.append(chunk, static_cast<std::size_t>(got));
      if (text.size() > static_cast<std::size_t>(max_scenario_bytes)) {
        error = path + ": larger than 16 MiB";
        break;
      }
    }
  }
  if (!error.empty())
    return false;
  return parse_scenario(text, path, out, error, observer);
}

LoadedScenario load_scenario(const char *path) {
  static constexpr char out_of_memory[] = ": cannot load scenario file: out of memory";
  // Everything the answer for a lack of memory needs is allocated first, so
  // giving it allocates nothing.
  LoadedScenario unusable;
  unusable.scenario.origin = path;
  unusable.error.reserve(std::strlen(path) + sizeof out_of_memory);
  try {
    LoadedScenario loaded;
    if (load_scenario_file(path, loaded.scenario, loaded.error))
      return loaded;
    unusable.error = std::move(loaded.error);
  } catch (const std::bad_alloc &) {
    unusable.error.assign(path).append(out_of_memory);
  }
  return unusable;
}

}  // namespace vcam
