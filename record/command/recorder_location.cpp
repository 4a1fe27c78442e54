// Finds the recorder library from this program's own location, so that the
// build tree, an installed package and an unpacked tarball all work.
#include "recorder_location.h"

#include <climits>
#include <vector>

#include <unistd.h>

namespace {

std::string own_folder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return ".";
  const std::string exe(path, static_cast<std::size_t>(length));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// The build tree first, then the installed layout (QUORLIN_RECORDER_FROM_BIN
// is the library folder relative to the program's).
std::vector<std::string> places() {
  const std::string folder = own_folder();
  return {folder, folder + "/" + QUORLIN_RECORDER_FROM_BIN};
}

}  // namespace

std::string find_recorder_library() {
  for (const std::string &place : places()) {
    const std::string path = place + "/" + QUORLIN_RECORDER_NAME;
    if (access(path.c_str(), R_OK) == 0)
      return path;
  }
  return "";
}

std::string recorder_library_places() {
  const std::vector<std::string> folders = places();
  return std::string(QUORLIN_RECORDER_NAME) + " beside " + folders[0] + " or in " + folders[1];
}
